/*
 * Asks the CPU which vector paths it can run and hands out the kernel table of a requested path.
 * The answers are kept in function-local statics, which both the widest choice and the table
 * lookup go through, so an unsupported path throws before its table is reached. The reciprocal
 * test at the end is separate arithmetic and shares no state with this.
 */
#include "vector/paths.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "vector/kernels.hpp"

namespace qelto {

namespace {

bool cpu_has(VectorPath path) {
    switch (path) {
        case VectorPath::baseline:
            return true;
#if defined(QELTO_X86_VECTOR_PATHS) && (defined(__GNUC__) || defined(__clang__))
        case VectorPath::avx2:
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2");
        case VectorPath::avx512:
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
#endif
        // A path whose case is compiled out above lands here and counts as unsupported.
        default:
            return false;
    }
}

}  // namespace

const char* vector_path_name(VectorPath path) {
    switch (path) {
        case VectorPath::baseline: return "baseline";
        case VectorPath::avx2: return "avx2";
        case VectorPath::avx512: return "avx512";
    }
    return "?";
}

std::vector<VectorPath> all_vector_paths() { return {VectorPath::baseline, VectorPath::avx2, VectorPath::avx512}; }

bool vector_path_supported(VectorPath path) {
    // Indexed by the enumerator's value, so the entries must keep the enum's order. Initialised
    // once, even when several threads call first.
    static const bool supported[3] = {cpu_has(VectorPath::baseline), cpu_has(VectorPath::avx2),
                                      cpu_has(VectorPath::avx512)};
    return supported[static_cast<int>(path)];
}

VectorPath widest_vector_path() {
    static const VectorPath widest = vector_path_supported(VectorPath::avx512) ? VectorPath::avx512
                                     : vector_path_supported(VectorPath::avx2) ? VectorPath::avx2
                                                                               : VectorPath::baseline;
    return widest;
}

namespace vector {

const Kernels& kernels_for(VectorPath path) {
    if (!vector_path_supported(path)) {
        throw std::invalid_argument(std::string("vector path ") + vector_path_name(path) +
                                    " is not supported on this CPU or in this build");
    }
    switch (path) {
#if defined(QELTO_X86_VECTOR_PATHS)
        case VectorPath::avx2: return avx2::table();
        case VectorPath::avx512: return avx512::table();
#endif
        default: return baseline::table();
    }
}

bool exact_reciprocal(double d, double* reciprocal) {
    int exponent = 0;
    // frexp gives a fraction of magnitude in [0.5, 1) with d's sign, so 0.5 means a positive power
    // of two: 8 passes as 0.5 * 2^4, while 6 (0.75), zero and negatives fail, leaving *reciprocal
    // unwritten.
    if (!std::isfinite(d) || std::frexp(d, &exponent) != 0.5) return false;
    const double r = 1.0 / d;
    // A power of two has an exact reciprocal unless it overflows or falls
    // below the smallest subnormal.
    if (!std::isfinite(r) || r == 0.0 || r * d != 1.0) return false;
    *reciprocal = r;
    return true;
}

}  // namespace vector

}  // namespace qelto
