#include "module/thread_cap.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "threads/bands.hpp"

namespace qelto {

namespace {

// A whole number of at least 1 spelt out in text (spaces around allowed), or 0.
int whole_count(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return 0;
    const char* begin = text.c_str() + first;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    if (end == begin || errno != 0 || value < 1 || value > INT_MAX) return 0;
    while (*end == ' ' || *end == '\t') ++end;
    return *end == '\0' ? static_cast<int>(value) : 0;
}

}  // namespace

int resolve_thread_cap() {
    if (const int set = threads::default_cap(); set > 0) return set;
    if (const char* own = std::getenv("QELTO_NUM_THREADS"); own != nullptr && *own != '\0') {
        const int cap = whole_count(own);
        if (cap == 0) {
            throw std::invalid_argument(std::string("QELTO_NUM_THREADS must be a whole number of at least 1, got '") +
                                        own + "'");
        }
        return cap;
    }
    // OMP_NUM_THREADS may list one count per nesting level; the first is ours.
    // It is meant for other libraries too, so a value we cannot read is left to them.
    if (const char* omp = std::getenv("OMP_NUM_THREADS"); omp != nullptr) {
        const std::string text(omp);
        if (const int cap = whole_count(text.substr(0, text.find(','))); cap > 0) return cap;
    }
    return threads::affinity_cpus();
}

void set_num_threads(int n) {
    if (n < 1) {
        throw std::invalid_argument("set_num_threads: n must be at least 1, got " + std::to_string(n));
    }
    threads::set_default_cap(n);
}

int get_num_threads() { return std::min(resolve_thread_cap(), threads::affinity_cpus()); }

}  // namespace qelto
