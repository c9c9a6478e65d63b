/* The fake tool's output, byte by byte, so the benchmark can check what reached stdout
   without keeping a second copy. Lines of 63 letters and a line feed. */
#ifndef KALVENTO_BENCH_OUTPUT_PATTERN_H
#define KALVENTO_BENCH_OUTPUT_PATTERN_H

#include <stddef.h>

#define KALVENTO_BENCH_LINE 64

static inline char benchOutputByte(unsigned long long offset) {
    if (offset % KALVENTO_BENCH_LINE == KALVENTO_BENCH_LINE - 1)
        return '\n';
    return (char)('a' + (offset / KALVENTO_BENCH_LINE) % 26);
}

static inline void benchOutputFill(char* buffer, size_t size, unsigned long long offset) {
    for (size_t i = 0; i < size; ++i)
        buffer[i] = benchOutputByte(offset + i);
}

#endif
