/* Stands in for kalvento during the drain benchmark: prints MIB MiB (its first argument,
   default 1024) of text lines as fast as it can, then exits. */
#include "output_pattern.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

enum { kChunk = 1 << 20 };

int main(int argc, char** argv) {
    const long mib = argc > 1 ? strtol(argv[1], NULL, 10) : 1024;
    static char chunk[kChunk];
    /* One chunk, written again and again: the writer must not be the slower side. */
    benchOutputFill(chunk, kChunk, 0);
    for (long i = 0; i < mib; ++i) {
        size_t done = 0;
        while (done < kChunk) {
            const ssize_t wrote = write(STDOUT_FILENO, chunk + done, kChunk - done);
            if (wrote < 0) {
                if (errno == EINTR)
                    continue;
                return 1;
            }
            done += (size_t)wrote;
        }
    }
    return 0;
}
