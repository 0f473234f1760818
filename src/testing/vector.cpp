// The vector paths: which exist, which this CPU runs, and the throughput of
// the divide and square-root unit on each (for the benchmark).
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "testing/testing.hpp"
#include "threads/bands.hpp"
#include "threads/host_budget.hpp"
#include "vector/kernels.hpp"

namespace qelto::testing {

KernelChoice kernel_choice(const std::string& name) {
    if (name == "reference") return KernelChoice::reference_formulas();
    if (name == "auto") return KernelChoice::widest();
    for (VectorPath path : all_vector_paths()) {
        if (name == vector_path_name(path)) {
            if (!vector_path_supported(path)) {
                throw std::invalid_argument("vector path " + name + " is not supported on this CPU");
            }
            return KernelChoice::on(path);
        }
    }
    throw std::invalid_argument("unknown kernel '" + name + "': reference, auto, baseline, avx2 or avx512");
}

namespace {

// Nanoseconds per operation of loop over n independent chains, rounds times.
template <class T>
double time_per_operation(void (*loop)(T*, int, long, T), T c, long rounds) {
    constexpr int chains = 64;  // 8 to 32 vectors: far more than the unit's latency needs
    std::vector<T> x(chains);
    for (int j = 0; j < chains; ++j) x[j] = static_cast<T>(1.2345 + 0.0123 * j);
    const double elapsed = without_gil([&](const StopCheck&) {
        const auto start = std::chrono::steady_clock::now();
        loop(x.data(), chains, rounds, c);
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    });
    volatile T sink = x[chains - 1];  // keep the loop's result alive
    (void)sink;
    return elapsed / (static_cast<double>(chains) * static_cast<double>(rounds));
}

}  // namespace

void add_vector_paths(py::module_& m) {
    m.def("vector_paths", [] {
        std::vector<std::string> names;
        for (VectorPath path : all_vector_paths()) names.emplace_back(vector_path_name(path));
        return names;
    });
    m.def("supported_vector_paths", [] {
        std::vector<std::string> names;
        for (VectorPath path : all_vector_paths()) {
            if (vector_path_supported(path)) names.emplace_back(vector_path_name(path));
        }
        return names;
    });
    // How many bands the stages this thread runs use: exactly n (as far as there are rows), or
    // decided as in the public calls for 0.
    m.def("set_exact_bands", [](int n) {
        if (n < 0) throw std::invalid_argument("set_exact_bands: n must be >= 0");
        threads::set_exact_bands(n);
    });
    m.def("sync_costs_ns", [] { return py::make_tuple(threads::wake_cost_ns(), threads::exchange_cost_ns()); });
    // Other programs' load as the tests mean it: `cpus` CPUs of the mask busy, or the machine's own for -1.
    m.def("pretend_others_busy", [](int cpus) { threads::pretend_others_busy(cpus); });
    m.def("use_budget_places", [](const std::vector<std::string>& folders) { threads::use_budget_places(folders); });
    m.def("widest_vector_path", [] { return std::string(vector_path_name(widest_vector_path())); });
    m.def(
        "divide_ns",
        [](const std::string& path, long rounds) {
            return time_per_operation(vector::kernels_for(kernel_choice(path).path).divide_loop, 3.0, rounds);
        },
        py::arg("path"), py::arg("rounds") = 200000);
    m.def(
        "sqrt_ns",
        [](const std::string& path, long rounds) {
            return time_per_operation(vector::kernels_for(kernel_choice(path).path).sqrt_loop, 0.5, rounds);
        },
        py::arg("path"), py::arg("rounds") = 200000);
    m.def(
        "divide_float_ns",
        [](const std::string& path, long rounds) {
            return time_per_operation(vector::kernels_for(kernel_choice(path).path).divide_float_loop, 3.0f, rounds);
        },
        py::arg("path"), py::arg("rounds") = 200000);
}

}  // namespace qelto::testing
