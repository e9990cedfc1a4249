// Measuring a run against its bound on a shared machine: the two alternate (A, B, A, B ...) so
// that both meet the same load, each figure is a median of the repetitions with its spread, and
// the whole comparison runs once with every thread of the benchmark and of the module it talks to
// on one CPU (as `taskset -c 0` does) and once on all CPUs. Every benchmark takes its medians,
// spreads and percentiles from here.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

namespace bench {

// How the threads are placed for one pass. Threads and processes started afterwards inherit it.
enum class Placement { OneCpu, AllCpus };

inline const char* placement_name(Placement placement) {
    return placement == Placement::OneCpu ? "all threads on CPU 0 (taskset -c 0)" : "free (all CPUs)";
}

inline bool place(Placement placement) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (placement == Placement::OneCpu) {
        CPU_SET(0, &set);
    } else {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &set);
    }
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

struct Spread {
    double median = 0;
    double low = 0;   // smallest repetition
    double high = 0;  // largest repetition
};

inline Spread spread_of(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

// The value below which `percent` of the values lie (50: the median); 0 for none.
inline double percentile(std::vector<double> values, int percent) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() * static_cast<size_t>(percent) / 100];
}

inline double median(std::vector<double> values) { return percentile(std::move(values), 50); }

struct Comparison {
    Spread measured;
    Spread bound;
    Spread ratio;  // measured / bound, repetition by repetition
    bool complete = true;
};

// Runs `measured` and `bound` alternately `repetitions` times; each returns its figure (smaller
// is better), or a negative number when it could not complete.
inline Comparison interleave(int repetitions, const std::function<double()>& measured,
                             const std::function<double()>& bound) {
    std::vector<double> a, b, ratios;
    Comparison result;
    for (int i = 0; i < repetitions; ++i) {
        double x = measured();
        double y = bound();
        if (x < 0 || y <= 0) {
            result.complete = false;
            break;
        }
        a.push_back(x);
        b.push_back(y);
        ratios.push_back(x / y);
    }
    result.measured = spread_of(a);
    result.bound = spread_of(b);
    result.ratio = spread_of(ratios);
    return result;
}

inline void print_comparison(const char* what, const char* unit, double scale, const Comparison& c, double goal) {
    if (!c.complete) printf("    %s: a run did not complete; figures cover the runs before it\n", what);
    printf("    %-34s median %9.3f %s  (%.3f .. %.3f)\n", what, c.measured.median * scale, unit,
           c.measured.low * scale, c.measured.high * scale);
    printf("    %-34s median %9.3f %s  (%.3f .. %.3f)\n", "bound: bare socket, same protocol", c.bound.median * scale,
           unit, c.bound.low * scale, c.bound.high * scale);
    printf("    %-34s median x%.2f  (x%.2f .. x%.2f)   goal <= x%.2f\n", "ratio", c.ratio.median, c.ratio.low,
           c.ratio.high, goal);
}

}  // namespace bench
