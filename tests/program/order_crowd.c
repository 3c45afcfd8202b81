/* A crowd of sleeping processes that each hold open descriptors: what a
 * relay that looks through /proc for the writers of its input has to look
 * through on a busy machine. Prints "ready" once all are up; ends them when
 * standard input ends.
 *
 *   order_crowd PROCESSES DESCRIPTORS */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

static void sleep_holding(int descriptors, int ready)
{
    for (int i = 0; i < descriptors; ++i) {
        if (open("/dev/null", O_RDONLY) < 0) {
            _exit(1);
        }
    }
    if (write(ready, "r", 1) != 1) {
        _exit(1);
    }
    close(ready);
    for (;;) {
        pause();
    }
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: order_crowd PROCESSES DESCRIPTORS\n");
        return 2;
    }
    const int processes = atoi(argv[1]);
    const int descriptors = atoi(argv[2]);
    pid_t* members = calloc((size_t)processes, sizeof *members);
    int ready[2];
    if (members == NULL || pipe(ready) != 0) {
        return 1;
    }
    for (int i = 0; i < processes; ++i) {
        members[i] = fork();
        if (members[i] == 0) {
            close(ready[0]);
            sleep_holding(descriptors, ready[1]);
        }
        if (members[i] < 0) {
            perror("order_crowd: fork");
            return 1;
        }
    }
    close(ready[1]);
    char word;
    int up = 0;
    while (up < processes && read(ready[0], &word, 1) == 1) {
        ++up;
    }
    printf(up == processes ? "ready\n" : "short\n");
    fflush(stdout);
    char rest[64];
    while (read(STDIN_FILENO, rest, sizeof rest) > 0) {
    }
    for (int i = 0; i < processes; ++i) {
        kill(members[i], SIGKILL);
        waitpid(members[i], NULL, 0);
    }
    free(members);
    return 0;
}
