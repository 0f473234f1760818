// Tight loops of independent divisions and square roots, vectorised like the
// kernels, for measuring what this machine's divide and square-root unit
// sustains. Each of the n values is its own dependency chain; n is chosen
// large enough to keep the unit busy.
#include <cmath>

#include "vector/kernels.hpp"
#include "vector/path_namespace.hpp"

namespace qelto::vector::QELTO_VECTOR_PATH {

void divide_loop(double* values, int n, long rounds, double c) {
    double* QELTO_RESTRICT x = values;
    for (long r = 0; r < rounds; ++r) {
        for (int j = 0; j < n; ++j) x[j] = c / x[j];  // alternates between x and c / x
    }
}

void divide_float_loop(float* values, int n, long rounds, float c) {
    float* QELTO_RESTRICT x = values;
    for (long r = 0; r < rounds; ++r) {
        for (int j = 0; j < n; ++j) x[j] = c / x[j];
    }
}

void sqrt_loop(double* values, int n, long rounds, double c) {
    double* QELTO_RESTRICT x = values;
    for (long r = 0; r < rounds; ++r) {
        for (int j = 0; j < n; ++j) x[j] = std::sqrt(x[j] + c);  // settles on an irrational fixed point
    }
}

}  // namespace qelto::vector::QELTO_VECTOR_PATH
