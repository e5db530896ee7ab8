// Two pieces of work timed in alternating pairs of batches (A B, then B A), so drift and
// background load hit both alike; the figure is the median of the per-pair ratios A / B.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace korin::bench {

struct PairedRatio {
  double median_ratio = 0;
  double a_us = 0;  // median time of one A, in microseconds
  double b_us = 0;
};

inline double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// `pairs` pairs of `batch` calls of each side.
template <class A, class B>
PairedRatio paired_ratio(A&& a, B&& b, int pairs, int batch) {
  using Clock = std::chrono::steady_clock;
  auto timed = [batch](auto& work) {
    const auto t0 = Clock::now();
    for (int i = 0; i < batch; ++i) work();
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / batch;
  };
  std::vector<double> ratios, as, bs;
  for (int p = 0; p < pairs; ++p) {
    double ta = 0, tb = 0;
    if (p % 2 == 0) {
      ta = timed(a);
      tb = timed(b);
    } else {
      tb = timed(b);
      ta = timed(a);
    }
    ratios.push_back(ta / tb);
    as.push_back(ta);
    bs.push_back(tb);
  }
  return {median_of(ratios), median_of(as), median_of(bs)};
}

}  // namespace korin::bench
