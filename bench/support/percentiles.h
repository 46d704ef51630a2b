#pragma once
// The median and 99th percentile of a benchmark's timings, nearest rank.

#include <algorithm>
#include <vector>

namespace benchstats {

struct Stats {
    double p50, p99;
};

// `v` must not be empty.
inline Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

} // namespace benchstats
