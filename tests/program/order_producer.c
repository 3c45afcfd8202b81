/* The producer of `producer | ffrelay`: writes frame after frame to its
 * standard output, and after each waits for a byte on a FIFO, which the
 * test writes once it has seen that frame's "!".
 *
 *   order_producer SOURCE SIZE COUNT FIFO */
#include "order_controller_common.h"

#include <fcntl.h>

int main(int argc, char** argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: order_producer SOURCE SIZE COUNT FIFO\n");
        return 2;
    }
    size_t length = 0;
    unsigned char* source = load_source(argv[1], &length);
    const size_t size = strtoull(argv[2], NULL, 10);
    const long count = strtol(argv[3], NULL, 10);
    const int go = open(argv[4], O_RDONLY | O_CLOEXEC);
    if (go < 0) {
        order_die(argv[4]);
    }
    for (long i = 0; i < count; ++i) {
        char word;
        write_all(STDOUT_FILENO, source + frame_offset(i), size, NULL);
        if (read(go, &word, 1) != 1) {
            break; /* the last word, or the test gave up */
        }
    }
    free(source);
    return 0;
}
