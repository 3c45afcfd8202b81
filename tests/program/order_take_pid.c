/* Starts a process with a given PID (clone3 with set_tid: root only, and
 * race-free where cycling through PIDs is not), which stops itself at once.
 * Prints "taken PID" once it has stopped; ends it when standard input
 * ends.
 *
 *   order_take_pid PID */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static pid_t start_with_pid(pid_t wanted)
{
    pid_t tids[1] = {wanted};
    struct clone_args args;
    memset(&args, 0, sizeof args);
    args.exit_signal = SIGCHLD;
    args.set_tid = (uint64_t)(uintptr_t)tids;
    args.set_tid_size = 1;
    return (pid_t)syscall(SYS_clone3, &args, sizeof args);
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: order_take_pid PID\n");
        return 2;
    }
    const pid_t child = start_with_pid((pid_t)atoi(argv[1]));
    if (child < 0) {
        fprintf(stderr, "order_take_pid: clone3: %s\n", strerror(errno));
        return 1;
    }
    if (child == 0) {
        /* Holds nothing of anyone's: only the standard streams' copies go. */
        for (int fd = 0; fd < 3; ++fd) {
            close(fd);
        }
        raise(SIGSTOP);
        for (;;) {
            pause();
        }
    }
    int status = 0;
    waitpid(child, &status, WUNTRACED);
    printf("taken %d\n", (int)child);
    fflush(stdout);
    char rest[64];
    while (read(STDIN_FILENO, rest, sizeof rest) > 0) {
    }
    kill(child, SIGKILL);
    waitpid(child, NULL, 0);
    return 0;
}
