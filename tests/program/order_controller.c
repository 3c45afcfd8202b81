/* A lock-step controller in C: starts the relay with pipes on its standard
 * input and output (pipe, fork, exec), writes a frame, waits for its "!",
 * asks the child how much has reached it, and goes on with the next.
 *
 *   order_controller RELAY SOURCE SIZE COUNT [OPTION...] [-- COMMAND...]
 *     --write fwrite|write|sendfile|pieces|halves
 *              fwrite + fflush of each frame (the default); write() over
 *              short counts; sendfile() from a file holding the frames back
 *              to back from odd offsets; each frame in several uneven
 *              write() calls with short sleeps between; or each frame in
 *              two write() calls, the pause between them
 *     --pause MS     the pause between the halves (30 ms unless given)
 *     --declare      puts FFRELAY_CHUNK_BYTES=SIZE in the relay's environment
 *     --spinners N   N threads that spin, never writing
 *     --holder stopped|dstate|spinning|exiting
 *              a process forked after the relay started that holds the
 *              relay's input and never writes: stopped; in uninterruptible
 *              sleep (a vfork parent whose child is stopped); spinning; or
 *              gone after the first frame ("holder-gone PID" is printed and
 *              a line on standard input awaited before the next frame)
 *     --handoff      from the second frame on, a forked writer writes the
 *                    frames, each when told to, while this process reads
 *                    the "!"s
 *     --nice N       runs at that niceness once the relay has started
 *     -- COMMAND...  starts the relay by this command (searched on PATH, as
 *                    a shell would: a wrapper such as timeout, or a shell
 *                    with its command line) instead of as "RELAY sum"
 *
 * Prints the lines order_controller_common.h describes, and "cut N": how
 * many writes were cut short. */
#define _GNU_SOURCE
#include "order_controller_common.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <sys/sendfile.h>
#include <sys/wait.h>

struct options {
    const char* relay;
    const char* write_mode;
    const char* holder;
    char** command;
    int declare, spinners, handoff, niceness, pause_ms;
    size_t size;
    long count;
};

struct relay {
    pid_t pid;
    int input, acks_fd;
    FILE* input_file;
    FILE* acks;
};

static atomic_int finished;
static long cut_short;

static void parse(int argc, char** argv, struct options* options)
{
    memset(options, 0, sizeof *options);
    options->relay = argv[1];
    options->size = strtoull(argv[3], NULL, 10);
    options->count = strtol(argv[4], NULL, 10);
    options->write_mode = "fwrite";
    options->pause_ms = 30;
    for (int i = 5; i < argc; ++i) {
        const char* name = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : "";
        if (strcmp(name, "--") == 0) {
            if (i + 1 >= argc) {
                fprintf(stderr, "controller: no command after --\n");
                exit(2);
            }
            options->command = argv + i + 1;
            break;
        }
        if (strcmp(name, "--declare") == 0) {
            options->declare = 1;
            continue;
        }
        if (strcmp(name, "--handoff") == 0) {
            options->handoff = 1;
            continue;
        }
        ++i;
        if (strcmp(name, "--write") == 0)
            options->write_mode = value;
        else if (strcmp(name, "--holder") == 0)
            options->holder = value;
        else if (strcmp(name, "--spinners") == 0)
            options->spinners = atoi(value);
        else if (strcmp(name, "--nice") == 0)
            options->niceness = atoi(value);
        else if (strcmp(name, "--pause") == 0)
            options->pause_ms = atoi(value);
        else {
            fprintf(stderr, "controller: unknown option %s\n", name);
            exit(2);
        }
    }
}

static struct relay start_relay(const struct options* options)
{
    int input[2], acks[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(acks, O_CLOEXEC) != 0) {
        order_die("pipe");
    }
    char size[32];
    snprintf(size, sizeof size, "%zu", options->size);
    if (options->declare) {
        setenv("FFRELAY_CHUNK_BYTES", size, 1);
    }
    struct relay relay;
    relay.pid = fork();
    if (relay.pid < 0) {
        order_die("fork");
    }
    if (relay.pid == 0) {
        dup2(input[0], STDIN_FILENO);
        dup2(acks[1], STDOUT_FILENO);
        if (options->command != NULL) {
            execvp(options->command[0], options->command);
        } else {
            execl(options->relay, options->relay, "sum", (char*)NULL);
        }
        _exit(127);
    }
    close(input[0]);
    close(acks[1]);
    relay.input = input[1];
    relay.acks_fd = acks[0];
    relay.input_file = fdopen(relay.input, "wb");
    relay.acks = fdopen(relay.acks_fd, "rb");
    /* One byte per fread from the pipe: no "!" may hide in a buffer. */
    setvbuf(relay.acks, NULL, _IONBF, 0);
    return relay;
}

static void* spin(void* unused)
{
    (void)unused;
    while (!atomic_load_explicit(&finished, memory_order_relaxed)) {
    }
    return NULL;
}

static void start_spinners(int count)
{
    for (int i = 0; i < count; ++i) {
        pthread_t thread;
        if (pthread_create(&thread, NULL, spin, NULL) != 0) {
            order_die("pthread_create");
        }
        pthread_detach(thread);
    }
}

/* The holder's own life; it never writes into the relay's input. */
static void hold(const char* kind)
{
    setpgid(0, 0); /* so that its vfork child goes with it at the end */
    if (strcmp(kind, "stopped") == 0) {
        raise(SIGSTOP);
    } else if (strcmp(kind, "dstate") == 0) {
        if (vfork() == 0) {
            raise(SIGSTOP); /* the parent sleeps in vfork until this ends */
            _exit(0);
        }
    } else if (strcmp(kind, "spinning") == 0) {
        for (;;) {
            atomic_signal_fence(memory_order_seq_cst);
        }
    }
    for (;;) {
        pause();
    }
}

static pid_t start_holder(const char* kind)
{
    const pid_t holder = fork();
    if (holder < 0) {
        order_die("fork");
    }
    if (holder == 0) {
        hold(kind);
    }
    setpgid(holder, holder);
    return holder;
}

static void end_holder(pid_t holder)
{
    kill(-holder, SIGKILL);
    kill(holder, SIGKILL);
    waitpid(holder, NULL, 0);
}

/* After the first frame: the holder goes, and the test may give its PID to
 * another process before the next frame is written. */
static void holder_goes(pid_t holder)
{
    char line[16];
    end_holder(holder);
    printf("holder-gone %d\n", (int)holder);
    fflush(stdout);
    if (fgets(line, sizeof line, stdin) == NULL) {
        order_die("waiting for the test");
    }
}

static int frames_file(const unsigned char* source, const struct options* options)
{
    char path[] = "/tmp/order-frames-XXXXXX";
    const int file = mkstemp(path);
    if (file < 0) {
        order_die("mkstemp");
    }
    unlink(path);
    write_all(file, (const unsigned char*)"x", 1, NULL); /* odd offsets */
    for (long i = 0; i < options->count; ++i) {
        write_all(file, source + frame_offset(i), options->size, NULL);
    }
    return file;
}

static void send_frame(int input, int file, off_t offset, size_t size)
{
    while (size > 0) {
        const ssize_t sent = sendfile(input, file, &offset, size);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            order_die("sendfile");
        }
        size -= (size_t)sent;
        cut_short += size > 0;
    }
}

/* Uneven calls (1, 3, 2, 5 parts of 11) with a short sleep between. */
static void write_in_pieces(int input, const unsigned char* frame, size_t size)
{
    static const size_t parts[] = {1, 3, 2, 5};
    size_t done = 0;
    for (size_t i = 0; i < 4; ++i) {
        const size_t piece = i == 3 ? size - done : size * parts[i] / 11;
        write_all(input, frame + done, piece, &cut_short);
        done += piece;
        if (i < 3) {
            sleep_ms(3);
        }
    }
}

/* Two write() calls, the pause between them. */
static void write_in_halves(int input, const unsigned char* frame, size_t size, int pause_ms)
{
    write_all(input, frame, size / 2, &cut_short);
    sleep_ms(pause_ms);
    write_all(input, frame + size / 2, size - size / 2, &cut_short);
}

static void write_frame(struct relay* relay, const struct options* options, const unsigned char* frame, int file,
                        long index)
{
    const char* mode = options->write_mode;
    if (strcmp(mode, "fwrite") == 0) {
        if (fwrite(frame, 1, options->size, relay->input_file) != options->size || fflush(relay->input_file) != 0) {
            order_die("fwrite");
        }
    } else if (strcmp(mode, "write") == 0) {
        write_all(relay->input, frame, options->size, &cut_short);
    } else if (strcmp(mode, "sendfile") == 0) {
        send_frame(relay->input, file, (off_t)(1 + (size_t)index * options->size), options->size);
    } else if (strcmp(mode, "pieces") == 0) {
        write_in_pieces(relay->input, frame, options->size);
    } else if (strcmp(mode, "halves") == 0) {
        write_in_halves(relay->input, frame, options->size, options->pause_ms);
    } else {
        fprintf(stderr, "controller: unknown way of writing %s\n", mode);
        exit(2);
    }
}

/* The forked writer: writes frames `first`.. each when `go` says so, then
 * waits for a last word and ends, closing the relay's input. */
static void run_writer(struct relay* relay, const struct options* options, const unsigned char* source, long first,
                       int go)
{
    char word;
    for (long i = first; i < options->count; ++i) {
        write_all(relay->input, source + frame_offset(i), options->size, &cut_short);
        if (read(go, &word, 1) != 1) {
            break; /* the last word: the controller has closed its end */
        }
    }
    _exit(0);
}

static pid_t hand_off(struct relay* relay, const struct options* options, const unsigned char* source, int* go)
{
    int words[2];
    if (pipe2(words, O_CLOEXEC) != 0) {
        order_die("pipe");
    }
    fflush(stdout);
    const pid_t writer = fork();
    if (writer < 0) {
        order_die("fork");
    }
    if (writer == 0) {
        close(words[1]);
        run_writer(relay, options, source, 1, words[0]);
    }
    close(words[0]);
    fclose(relay->input_file); /* the writer holds the input now */
    relay->input_file = NULL;
    *go = words[1];
    return writer;
}

/* Waits for frame `index`'s "!", whose writing ended at `written` (us),
 * and reports it; false if none came. */
static int await_ack(struct relay* relay, int asker, long index, int64_t written)
{
    unsigned char ack = 0;
    if (!readable_in_time(relay->acks_fd) || fread(&ack, 1, 1, relay->acks) != 1) {
        printf("missing %ld\n", index);
        return 0;
    }
    if (ack != '!') {
        printf("other %ld %d\n", index, ack);
    }
    const int64_t wait = now_us() - written;
    printf("ack %ld %lld %" PRId64 "\n", index, ask_reached(asker), wait);
    fflush(stdout);
    return 1;
}

int main(int argc, char** argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: order_controller RELAY SOURCE SIZE COUNT [OPTION...]\n");
        return 2;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    struct options options;
    parse(argc, argv, &options);
    size_t length = 0;
    unsigned char* source = load_source(argv[2], &length);
    if (length < options.size + 65536) {
        fprintf(stderr, "controller: the source is too short\n");
        return 2;
    }
    const int file = strcmp(options.write_mode, "sendfile") == 0 ? frames_file(source, &options) : -1;
    struct relay relay = start_relay(&options);
    pid_t holder = options.holder ? start_holder(options.holder) : 0;
    start_spinners(options.spinners);
    errno = 0;
    if (options.niceness != 0 && nice(options.niceness) == -1 && errno != 0) {
        order_die("nice");
    }
    const int asker = connect_to_child();
    pid_t writer = 0;
    int go = -1, complete = 1;
    for (long i = 0; i < options.count && complete; ++i) {
        if (options.handoff && i == 1) {
            writer = hand_off(&relay, &options, source, &go);
        } else if (writer != 0) {
            if (write(go, "w", 1) != 1) {
                order_die("telling the writer");
            }
        } else {
            write_frame(&relay, &options, source + frame_offset(i), file, i);
        }
        complete = await_ack(&relay, asker, i, now_us());
        if (complete && i == 0 && holder != 0 && strcmp(options.holder, "exiting") == 0) {
            holder_goes(holder);
            holder = 0;
        }
    }
    atomic_store(&finished, 1);
    if (holder != 0) {
        end_holder(holder);
    }
    if (!complete) {
        kill(relay.pid, SIGKILL);
    }
    if (writer != 0) {
        close(go); /* the writer ends, and with it the input */
        waitpid(writer, NULL, 0);
    } else {
        fclose(relay.input_file);
    }
    report_rest(relay.acks_fd);
    int status = 0;
    waitpid(relay.pid, &status, 0);
    printf("cut %ld\n", cut_short);
    printf("code %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    free(source);
    return 0;
}
