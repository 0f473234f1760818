// The vector paths a fast kernel can run on, and the choice among them at run
// time from what the CPU reports. Every path computes the same bits; they
// differ only in how many pixels one instruction handles.
#pragma once

#include <vector>

namespace qelto {

enum class VectorPath { baseline, avx2, avx512 };

// "baseline", "avx2", "avx512".
const char* vector_path_name(VectorPath path);
// Every path, supported or not, from the narrowest.
std::vector<VectorPath> all_vector_paths();
// Compiled into this build and usable on this CPU (and operating system).
bool vector_path_supported(VectorPath path);
// The widest supported path; what the public operations use.
VectorPath widest_vector_path();

// Which implementation of a stage runs: the plain scalar formulas (the
// reference every vector path reproduces bit for bit) or a vector path. A
// stage given a path that is not supported throws std::invalid_argument.
struct KernelChoice {
    bool reference = false;
    VectorPath path = VectorPath::baseline;

    static KernelChoice widest() { return on(widest_vector_path()); }
    static KernelChoice reference_formulas() { return {true, VectorPath::baseline}; }
    static KernelChoice on(VectorPath path) { return {false, path}; }
};

}  // namespace qelto
