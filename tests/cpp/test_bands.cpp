// The band runner on its own: a small Jacobi stage whose every row reads its
// neighbours' rows of the previous step, run in any number of bands, from
// several threads at once, abandoned half-way, and in a forked child.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include "check.hpp"
#include "threads/bands.hpp"
#include "threads/host_budget.hpp"

using namespace qelto;

namespace {

// Rows 1..rows-2 are updated from the rows above and below; the first and
// last rows stay. Any band split must give the same bits.
struct Smoothing {
    int rows, cols;
    std::vector<double> grid[2];

    Smoothing(int r, int c) : rows(r), cols(c) {
        for (auto& g : grid) g.assign(static_cast<std::size_t>(r) * c, 0.0);
        for (int i = 0; i < r; ++i)
            for (int j = 0; j < c; ++j) grid[0][i * c + j] = grid[1][i * c + j] = std::sin(i * 0.7 + j * 1.3) * (i % 3);
    }
    void operator()(int, int begin, int end, int step) {
        const double* in = grid[step % 2].data();
        double* out = grid[(step + 1) % 2].data();
        for (int i = begin; i < end; ++i)
            for (int j = 0; j < cols; ++j) {
                const double up = in[(i - 1) * cols + j], mid = in[i * cols + j], down = in[(i + 1) * cols + j];
                out[i * cols + j] = std::sqrt(std::fabs(((up + mid) + (down + 1.0)) * ((up * up) + 0.5))) * 0.5;
            }
    }
    threads::BandWork work() const { return {1, rows - 1, 1e9}; }
    const std::vector<double>& result(int steps) const { return grid[steps % 2]; }
};

bool same(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && check::same_bits(a.data(), b.data(), static_cast<long>(a.size()));
}

// Steps of the stage in exactly `bands` bands, or as the runner decides for 0.
std::vector<double> smoothed(int rows, int cols, int steps, int bands) {
    Smoothing stage(rows, cols);
    threads::ExactBands exact(std::max(bands, 1));
    if (bands == 0) threads::set_exact_bands(0);
    threads::run_in_bands(stage.work(), threads::band_limit(stage.work()), steps, StopCheck(), stage);
    return stage.result(steps);
}

void same_for_every_band_count() {
    // Awkward sizes: fewer rows than bands, one interior row, a step count
    // that crosses several chunk ends and one that is odd.
    const int shapes[][3] = {{3, 5, 7}, {4, 1, 2}, {9, 3, 101}, {37, 11, 257}, {64, 17, 60}};
    for (const auto& shape : shapes) {
        const std::vector<double> alone = smoothed(shape[0], shape[1], shape[2], 1);
        for (int bands : {2, 3, 5, 8, 15}) {
            const std::vector<double> split = smoothed(shape[0], shape[1], shape[2], bands);
            CHECK(same(alone, split));
        }
    }
}

// A stop check that throws at its n-th call.
struct StopAt {
    int calls = 0, at;
    static void poll(void* self) {
        auto* s = static_cast<StopAt*>(self);
        if (++s->calls == s->at) throw std::runtime_error("stopped");
    }
};

void abandoned_run_leaves_the_pool_usable() {
    for (int at : {1, 2, 50, 150}) {
        Smoothing stage(40, 9);
        threads::ExactBands exact(6);
        StopAt stop{0, at};
        bool thrown = false;
        try {
            threads::run_in_bands(stage.work(), 6, 1000, StopCheck(&StopAt::poll, &stop), stage);
        } catch (const std::runtime_error&) {
            thrown = true;
        }
        CHECK(thrown);
        CHECK(stop.calls == at);
    }
    // Every worker came back: the next run gets them and gives the same bits.
    CHECK(same(smoothed(40, 9, 30, 6), smoothed(40, 9, 30, 1)));
}

void many_callers_at_once() {
    const std::vector<double> expected = smoothed(50, 13, 230, 1);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 6; ++t) {
        callers.emplace_back([&, t] {
            for (int k = 0; k < 5; ++k) {
                Smoothing stage(50, 13);
                // Half of them share the process's budget, half force their bands.
                if (t % 2 == 0) {
                    threads::run_in_bands(stage.work(), threads::band_limit(stage.work()), 230, StopCheck(), stage);
                } else {
                    threads::ExactBands exact(1 + t);
                    threads::run_in_bands(stage.work(), threads::band_limit(stage.work()), 230, StopCheck(), stage);
                }
                if (!same(stage.result(230), expected)) ++mismatches;
            }
        });
    }
    for (auto& c : callers) c.join();
    CHECK(mismatches.load() == 0);
}

void cap_of_one_starts_no_thread() {
    // Runs first, in a fresh process: nothing has started a worker yet.
    threads::CallCap cap(1);
    Smoothing stage(200, 300);
    const int limit = threads::band_limit(stage.work());
    CHECK(limit == 1);
    threads::run_in_bands(stage.work(), limit, 20, StopCheck(), stage);
    CHECK(threads::pool_workers() == 0);
}

void work_and_cap_bound_the_bands() {
    threads::CallCap cap(4);
    const int two = std::min(2, threads::affinity_cpus());
    CHECK(threads::band_limit({1, 100, 1e9}) == std::min(4, threads::affinity_cpus()));
    CHECK(threads::band_limit({1, 3, 1e9}) == two);  // two rows
    // A step worth less than handing it over between threads runs alone, and
    // so does a pass worth less than a wake-up; each twice over feeds two.
    const double exchange = threads::exchange_cost_ns(), wake = threads::wake_cost_ns();
    CHECK(threads::band_limit({1, 100, exchange}) == 1);
    CHECK(threads::band_limit({1, 100, wake, 1, true}) == 1);
    CHECK(threads::band_limit({1, 100, 40.0 * exchange + 1000.0}) >= two);
    CHECK(threads::band_limit({1, 100, 4.0 * wake, 1, true}) == two);
}

// A run of one band wakes no thread: a stage too small for two never pays
// for waking one, whatever the cap.
void a_small_stage_runs_on_the_caller() {
    threads::CallCap cap(8);
    const int before = threads::pool_workers();
    Smoothing stage(6, 3);
    threads::BandWork work{1, 5, 0.5 * threads::exchange_cost_ns()};
    threads::run_in_bands(work, threads::band_limit(work), 500, StopCheck(), stage);
    CHECK(threads::pool_workers() == before);
    CHECK(same(stage.result(500), smoothed(6, 3, 500, 1)));
}

// A call that could run more bands holds its own CPU of the budget even on
// one band, so other processes see it at once; one capped at one band
// touches the budget not at all. Either gives everything back at its end.
void a_call_on_one_band_holds_its_own_cpu() {
    const int cpus = threads::affinity_cpus();
    if (cpus < 2) return;
    threads::pretend_others_busy(cpus - 1);  // one free CPU: one band
    const struct {
        int cap;
        int left_to_others;
    } cases[] = {{cpus, cpus - 1}, {1, cpus}};
    for (const auto& c : cases) {
        int left = -1;
        {
            threads::CallCap cap(c.cap);
            Smoothing stage(200, 300);
            auto step = [&](int band, int begin, int end, int s) {
                if (s == 5) {
                    threads::HeldCpus other;
                    left = other.adjust(cpus);
                }
                stage(band, begin, end, s);
            };
            threads::run_in_bands(stage.work(), threads::band_limit(stage.work()), 10, StopCheck(), step);
        }
        CHECK(left == c.left_to_others);
        threads::HeldCpus after;
        CHECK(after.adjust(cpus) == cpus);
    }
    threads::pretend_others_busy(0);
}

void forked_child_runs_its_own_pool() {
    smoothed(30, 7, 40, 4);  // the parent's pool has workers now
    const std::vector<double> expected = smoothed(30, 7, 140, 1);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        _exit(same(smoothed(30, 7, 140, 4), expected) ? 0 : 3);
    }
    int status = 0;
    CHECK(child > 0 && waitpid(child, &status, 0) == child);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Runs f in a forked child; true when it returned true there.
template <class F>
bool in_child(F f) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) _exit(f() ? 0 : 3);
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The host budget: two calls of one process never hold one CPU, what one
// gives back the other can take, and a forked child can neither take what
// its parent holds nor give it back, even when it calls and ends its calls.
void budget_is_shared_within_and_across_processes() {
    const int cpus = threads::affinity_cpus();
    threads::HeldCpus first, second;
    CHECK(first.adjust(cpus) == cpus);
    CHECK(second.adjust(cpus) == 0);
    CHECK(first.adjust(1) == 1);
    CHECK(second.adjust(cpus) == cpus - 1);
    second.release_all();
    const int held = first.count();
    CHECK(in_child([&] {
        threads::HeldCpus mine;
        const bool parent_keeps_its_cpu = mine.adjust(cpus) == cpus - held;
        mine.release_all();
        // The thread that forked held CPUs of its parent's; dropping them here
        // must leave the parent's locks alone.
        first.release_all();
        smoothed(30, 7, 40, 0);
        return parent_keeps_its_cpu;
    }));
    CHECK(in_child([&] {
        threads::HeldCpus mine;
        return mine.adjust(cpus) == cpus - held;  // what the parent held, it holds still
    }));
    first.release_all();
    CHECK(second.adjust(cpus) == cpus);
    CHECK(threads::host_budget_problem().empty());
}

}  // namespace

int main() {
    // A budget of this program's own, away from any other qelto process's.
    char folder[] = "/tmp/qelto-test-bands-XXXXXX";
    CHECK(mkdtemp(folder) != nullptr);
    setenv("XDG_RUNTIME_DIR", folder, 1);
    // Other programs' load as these checks mean it, whatever the host's.
    threads::pretend_others_busy(0);
    cap_of_one_starts_no_thread();
    work_and_cap_bound_the_bands();
    a_small_stage_runs_on_the_caller();
    same_for_every_band_count();
    abandoned_run_leaves_the_pool_usable();
    many_callers_at_once();
    forked_child_runs_its_own_pool();
    budget_is_shared_within_and_across_processes();
    a_call_on_one_band_holds_its_own_cpu();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return check::finish("test_bands");
}
