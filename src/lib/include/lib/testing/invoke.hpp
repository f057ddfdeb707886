#pragma once
// Runs a command through the real dispatcher and waits for its one answer (tests only).
#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "lib/command_table.hpp"
#include "base/shell.hpp"

namespace quillamar::testing {

struct Answer {
  bool handled = false;
  int answers = 0;             // how many times the resolver was called
  CommandResult result = OrderedJson(nullptr);
};

// `payload` null means a raw byte payload. Waits (bounded) for an asynchronous answer.
inline Answer invoke(std::string name, std::optional<Json> payload = Json::object(),
                     std::shared_ptr<Shell> app = nullptr) {
  struct State {
    std::mutex mu;
    int answers = 0;
    std::promise<CommandResult> done;
  };
  auto st = std::make_shared<State>();
  Invocation inv{std::move(name), payload ? std::make_shared<const Json>(*payload) : nullptr, std::move(app)};
  Answer a;
  auto fut = st->done.get_future();
  a.handled = dispatch_command(std::move(inv), [st](CommandResult r) {
    std::lock_guard lk(st->mu);
    if (++st->answers == 1) st->done.set_value(std::move(r));
  });
  if (!a.handled) return a;
  if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    a.result = fail("no answer");
    return a;
  }
  a.result = fut.get();
  std::lock_guard lk(st->mu);
  a.answers = st->answers;
  return a;
}

}  // namespace quillamar::testing
