/*
 * A mutex-guarded queue, oldest first: put appends and evicts from the front past the limit, take
 * scans from the front and erases the entry it hands out.
 */
#include "shell/answer_stash.hpp"

#include "shell/bridge.hpp"

namespace quillamar::shell {

std::string AnswerStash::put(std::string text) {
  // Made before the lock is taken; it throws when no random bytes can be had, and then nothing is
  // stored.
  std::string name = make_bridge_token();
  std::lock_guard lk(mu_);
  kept_.emplace_back(name, std::move(text));
  while (kept_.size() > kMaxKept) kept_.pop_front();
  return name;
}

std::optional<std::string> AnswerStash::take(std::string_view name) {
  std::lock_guard lk(mu_);
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->first == name) {
      std::string text = std::move(it->second);
      kept_.erase(it);
      return text;
    }
  }
  return std::nullopt;
}

}  // namespace quillamar::shell
