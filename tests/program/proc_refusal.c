/* A library preloaded into the relay alone (LD_PRELOAD in its environment)
 * that refuses, with EACCES, to open another process's /proc files of the
 * names it is given: what a relay sees under the kernel's ptrace
 * restriction (the `syscall` file of a process it may not trace) or where
 * a process's I/O counts (`io`) can't be read.
 *
 *   PROC_SHIM_REFUSE=syscall,io   the file names refused (either or both)
 *   PROC_SHIM_COUNTS=PATH         a file the library keeps its counts in
 *
 * A name opened relative to a directory descriptor (openat(dirfd,
 * "syscall", ...), as the relay opens its files under /proc/PID/task/TID)
 * is resolved through that descriptor; a file under the process's own
 * /proc directory is let through. Every way glibc offers a dynamically
 * linked program to open a file by name is covered: open and openat, their
 * 64-bit names, the checked __*_2 variants that a build with
 * _FORTIFY_SOURCE calls, and fopen.
 *
 * The counts are three 64-bit numbers and a name, in a shared mapping of
 * the file, so that they are there after any kind of exit (the relay ends
 * with _exit): the processes that loaded the library, the opens of
 * `syscall` refused, those of `io` refused, and the name (comm) of the
 * first process that loaded it. Once loaded, the library takes its own
 * variables and LD_PRELOAD out of the environment, so that the relay's
 * child runs without it. */
#undef _FORTIFY_SOURCE /* the library defines the very calls the checks wrap */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

struct counts {
    uint64_t loads;
    uint64_t refused_syscall;
    uint64_t refused_io;
    char first_loader[16];
};

typedef int (*open_call)(const char*, int, ...);
typedef int (*openat_call)(int, const char*, int, ...);
typedef FILE* (*fopen_call)(const char*, const char*);

static int refuse_syscall;
static int refuse_io;
static struct counts* counts;

/* The next definition of `name` after this library's: the C library's. */
static void* next(const char* name)
{
    void* found = dlsym(RTLD_NEXT, name);
    if (found == NULL) {
        static const char message[] = "proc_refusal: a call of the C library is missing\n";
        if (write(STDERR_FILENO, message, sizeof message - 1) < 0) {
        }
        _exit(127);
    }
    return found;
}

/* ISO C has no cast from an object pointer to a function's. */
#define NEXT(type, name)                    \
    static type real;                       \
    if (real == NULL) {                     \
        void* found = next(name);           \
        memcpy(&real, &found, sizeof real); \
    }

#define NEEDS_MODE(flags) (((flags)&O_CREAT) != 0 || ((flags)&O_TMPFILE) == O_TMPFILE)

/* The file's last name, and the counter its refusal adds to; NULL when the
 * name is not refused. */
static uint64_t* counter_for(const char* path)
{
    const char* slash = strrchr(path, '/');
    const char* name = slash != NULL ? slash + 1 : path;
    static uint64_t uncounted;
    if (refuse_syscall && strcmp(name, "syscall") == 0) {
        return counts != NULL ? &counts->refused_syscall : &uncounted;
    }
    if (refuse_io && strcmp(name, "io") == 0) {
        return counts != NULL ? &counts->refused_io : &uncounted;
    }
    return NULL;
}

/* Where `path` opened relative to `directory` is; false when it can't be
 * told. */
static int resolve(int directory, const char* path, char* full, size_t size)
{
    char base[PATH_MAX];
    if (path[0] == '/') {
        base[0] = '\0';
    } else if (directory == AT_FDCWD) {
        if (getcwd(base, sizeof base) == NULL) {
            return 0;
        }
    } else {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", directory);
        const ssize_t length = readlink(link, base, sizeof base - 1);
        if (length <= 0) {
            return 0;
        }
        base[length] = '\0';
    }
    const int written = snprintf(full, size, path[0] == '/' ? "%s%s" : "%s/%s", base, path);
    return written > 0 && (size_t)written < size;
}

/* Whether the open is refused: a refused name under /proc/PID/ for another
 * process's PID. Counts each refusal. */
static int refused(int directory, const char* path)
{
    uint64_t* counter = path != NULL ? counter_for(path) : NULL;
    char full[PATH_MAX + 64];
    if (counter == NULL || !resolve(directory, path, full, sizeof full) || strncmp(full, "/proc/", 6) != 0) {
        return 0;
    }
    char* end = NULL;
    const long pid = strtol(full + 6, &end, 10);
    if (end == full + 6 || *end != '/' || pid == (long)getpid()) {
        return 0; /* not a process's directory, or our own */
    }
    __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED);
    errno = EACCES;
    return 1;
}

int open(const char* path, int flags, ...)
{
    NEXT(open_call, "open");
    mode_t mode = 0;
    if (NEEDS_MODE(flags)) {
        va_list rest;
        va_start(rest, flags);
        mode = va_arg(rest, mode_t);
        va_end(rest);
    }
    return refused(AT_FDCWD, path) ? -1 : real(path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    NEXT(open_call, "open64");
    mode_t mode = 0;
    if (NEEDS_MODE(flags)) {
        va_list rest;
        va_start(rest, flags);
        mode = va_arg(rest, mode_t);
        va_end(rest);
    }
    return refused(AT_FDCWD, path) ? -1 : real(path, flags, mode);
}

int openat(int directory, const char* path, int flags, ...)
{
    NEXT(openat_call, "openat");
    mode_t mode = 0;
    if (NEEDS_MODE(flags)) {
        va_list rest;
        va_start(rest, flags);
        mode = va_arg(rest, mode_t);
        va_end(rest);
    }
    return refused(directory, path) ? -1 : real(directory, path, flags, mode);
}

int openat64(int directory, const char* path, int flags, ...)
{
    NEXT(openat_call, "openat64");
    mode_t mode = 0;
    if (NEEDS_MODE(flags)) {
        va_list rest;
        va_start(rest, flags);
        mode = va_arg(rest, mode_t);
        va_end(rest);
    }
    return refused(directory, path) ? -1 : real(directory, path, flags, mode);
}

/* The checked variants: called without a mode, which they never need. */
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int directory, const char* path, int flags);
int __openat64_2(int directory, const char* path, int flags);

int __open_2(const char* path, int flags)
{
    NEXT(open_call, "__open_2");
    return refused(AT_FDCWD, path) ? -1 : real(path, flags);
}

int __open64_2(const char* path, int flags)
{
    NEXT(open_call, "__open64_2");
    return refused(AT_FDCWD, path) ? -1 : real(path, flags);
}

int __openat_2(int directory, const char* path, int flags)
{
    NEXT(openat_call, "__openat_2");
    return refused(directory, path) ? -1 : real(directory, path, flags);
}

int __openat64_2(int directory, const char* path, int flags)
{
    NEXT(openat_call, "__openat64_2");
    return refused(directory, path) ? -1 : real(directory, path, flags);
}

FILE* fopen(const char* path, const char* mode)
{
    NEXT(fopen_call, "fopen");
    return refused(AT_FDCWD, path) ? NULL : real(path, mode);
}

FILE* fopen64(const char* path, const char* mode)
{
    NEXT(fopen_call, "fopen64");
    return refused(AT_FDCWD, path) ? NULL : real(path, mode);
}

__attribute__((constructor)) static void start(void)
{
    const char* names = getenv("PROC_SHIM_REFUSE");
    if (names != NULL) {
        char listed[128];
        snprintf(listed, sizeof listed, ",%s,", names);
        refuse_syscall = strstr(listed, ",syscall,") != NULL;
        refuse_io = strstr(listed, ",io,") != NULL;
    }
    const char* path = getenv("PROC_SHIM_COUNTS");
    if (path != NULL) {
        NEXT(open_call, "open");
        const int file = real(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        struct stat status;
        if (file >= 0 && fstat(file, &status) == 0 &&
            (status.st_size >= (off_t)sizeof *counts || ftruncate(file, sizeof *counts) == 0)) {
            void* mapped = mmap(NULL, sizeof *counts, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
            counts = mapped != MAP_FAILED ? (struct counts*)mapped : NULL;
        }
        if (file >= 0) {
            close(file);
        }
        if (counts != NULL && __atomic_fetch_add(&counts->loads, 1, __ATOMIC_RELAXED) == 0) {
            char name[16] = {0};
            prctl(PR_GET_NAME, name, 0, 0, 0);
            memcpy(counts->first_loader, name, sizeof name);
        }
    }
    unsetenv("LD_PRELOAD");
    unsetenv("PROC_SHIM_REFUSE");
    unsetenv("PROC_SHIM_COUNTS");
}
