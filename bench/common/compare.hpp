#pragma once
// Our figure beside a peer's for the same work: the two run alternately (ours first in even rounds,
// the peer first in odd ones) in one process run, so a burst of load from another program on a
// shared machine lands on both; each side's figure is the median of its rounds, printed with the
// range, the run count and the ratio ours / peer.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace quillamar::bench {

inline double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Side {
  std::string name;
  std::vector<double> runs;
  double median() const { return median_of(runs); }
  double lo() const { return runs.empty() ? 0 : *std::min_element(runs.begin(), runs.end()); }
  double hi() const { return runs.empty() ? 0 : *std::max_element(runs.begin(), runs.end()); }
};

struct Comparison {
  std::string what, unit;
  Side ours, peer;
  // One line per side and one for the ratio, e.g.
  //   get_messages miss (2,000 messages), ms per call, 5 runs each:
  //     ours     chat store (JSON file)       0.812  [0.790 .. 0.901]
  //     peer     SQLite, indexed SELECT       0.655  [0.640 .. 0.700]
  //     ratio ours / peer 1.24
  void print(int decimals = 3) const {
    std::printf("%s, %s, %zu runs each, interleaved:\n", what.c_str(), unit.c_str(), ours.runs.size());
    for (const Side* s : {&ours, &peer}) {
      std::printf("  %-5s %-40s %12.*f  [%.*f .. %.*f]\n", s == &ours ? "ours" : "peer", s->name.c_str(), decimals,
                  s->median(), decimals, s->lo(), decimals, s->hi());
    }
    const double p = peer.median();
    std::printf("  ratio ours / peer %.2f\n", p > 0 ? ours.median() / p : 0.0);
  }
};

// Runs `ours()` and `peer()` `runs` times each, alternating; each call answers one figure.
template <class Ours, class Peer>
Comparison compare(std::string what, std::string unit, int runs, std::string ours_name, Ours&& ours,
                   std::string peer_name, Peer&& peer) {
  Comparison c{std::move(what), std::move(unit), {std::move(ours_name), {}}, {std::move(peer_name), {}}};
  for (int r = 0; r < runs; ++r) {
    if (r % 2 == 0) {
      c.ours.runs.push_back(ours());
      c.peer.runs.push_back(peer());
    } else {
      c.peer.runs.push_back(peer());
      c.ours.runs.push_back(ours());
    }
  }
  return c;
}

// The run count: the first argument when it is a positive number, else `fallback`.
inline int runs_from_args(int argc, char** argv, int fallback) {
  if (argc > 1) {
    const int n = std::atoi(argv[1]);
    if (n > 0) return n;
  }
  return fallback;
}

}  // namespace quillamar::bench
