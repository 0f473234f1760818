// Opens the namespace of the vector path this object file is compiled for.
// The build defines QELTO_VECTOR_PATH to baseline, avx2 or avx512.
#pragma once

#include "vector/kernels.hpp"

#ifndef QELTO_VECTOR_PATH
#error "compile the row loops once per vector path, with QELTO_VECTOR_PATH set"
#endif

#if defined(_MSC_VER) && !defined(__clang__)
#define QELTO_RESTRICT __restrict
#else
#define QELTO_RESTRICT __restrict__
#endif

// Placed before a row loop whose outputs never overlap its inputs, so the
// compiler vectorises it without run-time overlap checks (too many of them
// make it give up).
#if defined(__clang__)
#define QELTO_INDEPENDENT_ITERATIONS _Pragma("clang loop vectorize(assume_safety)")
#elif defined(__GNUC__)
#define QELTO_INDEPENDENT_ITERATIONS _Pragma("GCC ivdep")
#else
#define QELTO_INDEPENDENT_ITERATIONS
#endif

namespace qelto::vector::QELTO_VECTOR_PATH {

// This path's copies of the kernels, each defined in its row file.
void curvature_flow_step(const CurvatureFlowStep& s);
void estimate_flow_iteration(const EstimateFlowIteration& s);
void integer_curvature_flow_step(const IntegerCurvatureFlowStep& s);
void evolve_contour_step(const EvolveContourStep& s);
void reinitialize_window_step(const ReinitializeWindowStep& s);
void divide_loop(double* x, int n, long rounds, double c);
void sqrt_loop(double* x, int n, long rounds, double c);
void divide_float_loop(float* x, int n, long rounds, float c);

// Division by d, or multiplication by its reciprocal where the two are equal
// for every x (d a power of two).
template <bool Exact, class T>
inline T over(T x, T d, T inv_d) {
    if constexpr (Exact) {
        return x * inv_d;
    } else {
        (void)inv_d;
        return x / d;
    }
}

inline double square(double x) { return x * x; }

// std::swap would bring <utility>'s templates, which live outside this path's
// namespace, into the row files.
template <class T>
inline void swap_values(T& a, T& b) {
    T t = a;
    a = b;
    b = t;
}

// Doubles per vector register on this path.
#if defined(__AVX512F__)
constexpr int lanes = 8;
#elif defined(__AVX__)
constexpr int lanes = 4;
#else
constexpr int lanes = 2;
#endif

// The faces around one image row: east at index j between columns j and
// j + 1, south to the row below.
struct RowFaces {
    double* east_root;
    double* east_flux;
    double* south_root;
    double* south_flux;
};

// Hands out scratch rows of up to `cols` values a cache line further apart
// than the image rows: at 512 columns, 4 KiB apart, loads would wait on the
// stores to unrelated addresses of another row (4K aliasing).
class ScratchRows {
public:
    ScratchRows(double* scratch, int cols) : next_(scratch), pitch_(cols + 8L) {}
    double* take() {
        double* row = next_;
        next_ += pitch_;
        return row;
    }
    RowFaces take_faces() { return RowFaces{take(), take(), take(), take()}; }

private:
    double* next_;
    long pitch_;
};

// Calls rows(from, to) so that together the calls cover [begin, end) and each
// covers a whole number of `width` pixels where the range is wider than that:
// a first block at begin, then the rest from where it leaves a multiple. The
// overlap is computed twice with the same result, which costs less than the
// compiler's remainder loops (a narrower vector loop, then scalar code whose
// square roots and divisions cost as much as a vector's). width is the
// pixels per iteration of the vectorised loop. For loops whose outputs do not
// overlap their inputs.
template <int width, class Rows>
inline void in_whole_vectors(int begin, int end, Rows rows) {
    const int rest = (end - begin) % width;
    if (end - begin > width && rest != 0) {
        rows(begin, begin + width);
        begin += rest;
    }
    rows(begin, end);
}

}  // namespace qelto::vector::QELTO_VECTOR_PATH
