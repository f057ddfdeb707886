// The cost of dispatching a synchronous no-op command in-process, beside the nearest peer work:
//   name lookup: find_command over every registered name (and a miss) against a hash map of the
//                same names (std::unordered_map<std::string, ...>, found by string_view);
//   dispatch:    dispatch_command (lookup, reading no arguments, body, answer) against a bare Asio
//                loop running one posted handler that gives the same answer.
//   core_dispatch_bench [runs, default 5]
#include <chrono>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "../common/compare.hpp"
#include "lib/command_table.hpp"

using namespace quillamar;
using Clock = std::chrono::steady_clock;

template <class F>
double ns_per_op(size_t n, F&& f) {
  auto t0 = Clock::now();
  for (size_t i = 0; i < n; ++i) f(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / double(n);
}

struct Hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

int main(int argc, char** argv) {
  const int runs = bench::runs_from_args(argc, argv, 5);
  std::vector<std::string> names;
  for (const auto& e : command_table()) names.emplace_back(e.name);
  names.emplace_back("no_such_command");  // a miss costs a length jump and a few compares
  std::unordered_map<std::string, const CommandEntry*, Hash, std::equal_to<>> by_name;
  for (const auto& e : command_table()) by_name.emplace(std::string(e.name), &e);

  volatile size_t found = 0;
  const size_t n = 4'000'000;
  auto lookup = bench::compare(
      "name lookup over all " + std::to_string(command_table().size()) + " names and a miss", "ns per lookup", runs,
      "find_command", [&] {
        return ns_per_op(n, [&](size_t i) { found = found + (find_command(names[i % names.size()]) != nullptr); });
      },
      "std::unordered_map find", [&] {
        return ns_per_op(n, [&](size_t i) {
          found = found + (by_name.find(std::string_view(names[i % names.size()])) != by_name.end());
        });
      });

  auto payload = std::make_shared<const Json>(Json::object());
  size_t ours_answers = 0, peer_answers = 0;
  Invocation proto{"voice_get_mute", payload, nullptr};  // short enough to stay in the string's own buffer
  const size_t m = 1'000'000;
  boost::asio::io_context io;
  auto dispatch = bench::compare(
      "dispatch of a synchronous no-op command, answered", "ns per call", runs, "dispatch_command voice_get_mute",
      [&] {
        return ns_per_op(m, [&](size_t) { dispatch_command(proto, [&](Result<Json>) { ++ours_answers; }); });
      },
      "bare Asio loop: post + restart + poll_one", [&] {
        return ns_per_op(m, [&](size_t) {
          boost::asio::post(io, [&] {
            CommandResult r = OrderedJson(false);
            peer_answers += r.has_value();
          });
          io.restart();  // a loop that ran out of work stays stopped until restarted
          io.poll_one();
        });
      });

  std::printf("commands registered: %zu\n", command_table().size());
  lookup.print(1);
  dispatch.print(1);
  const size_t want = m * static_cast<size_t>(runs);
  if (ours_answers == want && peer_answers == want) return 0;
  std::fprintf(stderr, "answers: ours %zu, peer %zu, calls %zu each\n", ours_answers, peer_answers, want);
  return 1;
}
