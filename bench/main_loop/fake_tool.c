/* Stands in for kalvento during the main-loop benchmark: prints
   KALVENTO_BENCH_MIB MiB (default 100) in 1 MiB chunks with KALVENTO_BENCH_PAUSE_MS
   (default 30) between them, and appends its start and end on the monotonic clock, in
   microseconds, to KALVENTO_BENCH_TOOL_LOG if set. Its arguments are ignored. */
#include "output_pattern.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

enum { kChunk = 1 << 20 };

static long long nowMicros(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

static long envNumber(const char* name, long fallback) {
    const char* text = getenv(name);
    return text && *text ? strtol(text, NULL, 10) : fallback;
}

static int writeAll(const char* data, size_t size) {
    while (size > 0) {
        ssize_t done = write(STDOUT_FILENO, data, size);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        data += done;
        size -= (size_t)done;
    }
    return 0;
}

int main(void) {
    const long long start = nowMicros();
    const long mib = envNumber("KALVENTO_BENCH_MIB", 100);
    const long pause_ms = envNumber("KALVENTO_BENCH_PAUSE_MS", 30);
    static char chunk[kChunk];
    const struct timespec pause = {pause_ms / 1000, (pause_ms % 1000) * 1000000L};

    for (long i = 0; i < mib; ++i) {
        if (i > 0)
            nanosleep(&pause, NULL);
        benchOutputFill(chunk, kChunk, (unsigned long long)i * kChunk);
        if (writeAll(chunk, kChunk) != 0)
            return 1;
    }

    const char* log = getenv("KALVENTO_BENCH_TOOL_LOG");
    if (log && *log) {
        FILE* out = fopen(log, "a");
        if (out) {
            fprintf(out, "%lld %lld\n", start, nowMicros());
            fclose(out);
        }
    }
    return 0;
}
