// A minimal check for the C++ test programs: a failed check prints where and
// what, and the program exits non-zero at the end.
#pragma once

#include <cstdio>
#include <cstring>

namespace qelto::check {

inline int failures = 0;

inline void fail(const char* file, int line, const char* what) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    ++failures;
}

// Bitwise equality of two arrays of n values.
template <class T>
bool same_bits(const T* a, const T* b, long n) {
    return std::memcmp(a, b, sizeof(T) * static_cast<std::size_t>(n)) == 0;
}

inline int finish(const char* program) {
    if (failures == 0) {
        std::printf("%s: all checks passed\n", program);
        return 0;
    }
    std::fprintf(stderr, "%s: %d checks failed\n", program, failures);
    return 1;
}

}  // namespace qelto::check

#define CHECK(condition)                                                    \
    do {                                                                    \
        if (!(condition)) qelto::check::fail(__FILE__, __LINE__, #condition); \
    } while (0)
