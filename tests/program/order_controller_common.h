/* What every native lock-step controller of order_test.py shares: the
 * frames, the "!" awaited within a limit, and the question to the stand-in
 * child of how much of its input has reached it.
 *
 * Frames are slices of one source file, frame i from offset
 * (i * 7919) % 65536, so that a lost, repeated or reordered piece shows in
 * the child's checksum. Controllers print one line per event on standard
 * output:
 *   ack I REACHED [WAIT]
 *                    frame I's "!" came, and REACHED bytes had then reached
 *                    the child; WAIT, where the controller gives it, is the
 *                    microseconds from the end of its writing of frame I
 *                    to the "!" (less than 0 for a "!" before that end)
 *   other I BYTE     something else than "!" came in its place
 *   missing I        no "!" for frame I within the limit
 *   rest N           bytes on the relay's standard output after its input
 *                    was closed
 *   rest-acks K      how many of those were "!" (where the controller
 *                    tells them apart: a shell that started the relay may
 *                    write there too)
 *   rest-text HEX    the others, in hex
 *   code C           the relay's exit code
 * The relay's standard error is the controller's own: the child's report
 * ends up where the test reads it. */
#ifndef ORDER_CONTROLLER_COMMON_H
#define ORDER_CONTROLLER_COMMON_H

#include <errno.h>
#include <inttypes.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

/* Long enough for any "!" on a loaded machine; a hang becomes a failure. */
enum { ACK_LIMIT_MS = 10000 };

static inline void order_die(const char* what)
{
    fprintf(stderr, "controller: %s: %s\n", what, strerror(errno));
    exit(2);
}

static inline size_t frame_offset(long index)
{
    return (size_t)((index * 7919) % 65536);
}

static inline unsigned char* load_source(const char* path, size_t* length)
{
    FILE* file = fopen(path, "rb");
    struct stat status;
    if (file == NULL || fstat(fileno(file), &status) != 0) {
        order_die(path);
    }
    unsigned char* bytes = (unsigned char*)malloc((size_t)status.st_size);
    if (bytes == NULL || fread(bytes, 1, (size_t)status.st_size, file) != (size_t)status.st_size) {
        order_die("reading the source");
    }
    fclose(file);
    *length = (size_t)status.st_size;
    return bytes;
}

static inline void sleep_ms(long ms)
{
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

/* The child listens only once the relay has started it: tries for a while. */
static inline int connect_to_child(void)
{
    const char* path = getenv("STANDIN_REACHED_SOCKET");
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path ? path : "");
    for (int tries = 0; tries < ACK_LIMIT_MS / 10; ++tries) {
        int asker = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (asker < 0) {
            order_die("socket");
        }
        if (connect(asker, (struct sockaddr*)&address, sizeof address) == 0) {
            return asker;
        }
        close(asker);
        sleep_ms(10);
    }
    order_die("connecting to the child");
    return -1;
}

/* How many bytes of its input have reached the child. */
static inline long long ask_reached(int asker)
{
    char line[32];
    size_t have = 0;
    if (write(asker, "?\n", 2) != 2) {
        order_die("asking the child");
    }
    while (have == 0 || line[have - 1] != '\n') {
        const ssize_t got = read(asker, line + have, sizeof line - 1 - have);
        if (got <= 0) {
            order_die("the child's answer");
        }
        have += (size_t)got;
    }
    line[have] = '\0';
    return atoll(line);
}

/* Whether a byte is there to read within the limit. */
static inline int readable_in_time(int fd)
{
    struct pollfd wanted = {fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&wanted, 1, ACK_LIMIT_MS);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

/* Writes all of it, counting the writes that were cut short. */
static inline void write_all(int fd, const unsigned char* bytes, size_t size, long* cut)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t wrote = write(fd, bytes + done, size - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote < 0) {
            order_die("writing a frame");
        }
        done += (size_t)wrote;
        if (done < size && cut != NULL) {
            ++*cut;
        }
    }
}

/* Now, in microseconds of the monotonic clock. */
static inline int64_t now_us(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

/* Reads the relay's standard output after its input has ended, to its end,
 * and prints the "rest", "rest-acks" and "rest-text" lines. */
static inline void report_rest(int fd)
{
    char rest[4096];
    long count = 0;
    long acks = 0;
    char text[2 * 256 + 1] = "";
    size_t shown = 0;
    ssize_t got;
    while (readable_in_time(fd) && (got = read(fd, rest, sizeof rest)) > 0) {
        count += got;
        for (ssize_t i = 0; i < got; ++i) {
            if (rest[i] == '!') {
                ++acks;
            } else if (shown + 2 < sizeof text) {
                snprintf(text + shown, sizeof text - shown, "%02x", (unsigned char)rest[i]);
                shown += 2;
            }
        }
    }
    printf("rest %ld\nrest-acks %ld\n", count, acks);
    if (shown > 0) {
        printf("rest-text %s\n", text);
    }
}

/* The relay's standard output after its input has ended, to its end. */
static inline long read_rest(int fd)
{
    char rest[4096];
    long count = 0;
    ssize_t got;
    while (readable_in_time(fd) && (got = read(fd, rest, sizeof rest)) > 0) {
        count += got;
    }
    return count;
}

#endif
