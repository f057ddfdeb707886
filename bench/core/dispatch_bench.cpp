// Prints the cost of dispatching a synchronous no-op command in-process: the name lookup alone
// over every registered name, and a whole dispatch (lookup, reading no arguments, body, answer).
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/command_table.hpp"

using namespace quillamar;
using Clock = std::chrono::steady_clock;

template <class F>
double ns_per_op(size_t n, F&& f) {
  auto t0 = Clock::now();
  for (size_t i = 0; i < n; ++i) f(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / double(n);
}

int main() {
  std::vector<std::string> names;
  for (const auto& e : command_table()) names.emplace_back(e.name);
  names.emplace_back("no_such_command");  // a miss costs a length jump and a few compares

  volatile size_t found = 0;
  const size_t n = 20'000'000;
  double lookup = ns_per_op(n, [&](size_t i) { found = found + (find_command(names[i % names.size()]) != nullptr); });

  auto payload = std::make_shared<const Json>(Json::object());
  size_t answers = 0;
  Invocation proto{"voice_get_mute", payload, nullptr};  // short enough to stay in the string's own buffer
  const size_t m = 5'000'000;
  double dispatch = ns_per_op(m, [&](size_t) {
    dispatch_command(proto, [&](Result<Json> r) { answers += r.has_value(); });
  });

  std::printf("commands registered: %zu\n", command_table().size());
  std::printf("find_command (all names + a miss): %.1f ns/lookup\n", lookup);
  std::printf("dispatch_command voice_get_mute (sync no-op, answered): %.1f ns/call (%zu answers)\n", dispatch, answers);
  return answers == m ? 0 : 1;
}
