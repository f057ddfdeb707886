#pragma once
// Long bridge messages kept for the page to fetch over the application's scheme instead of going
// through the web channel, which writes its messages as JSON once more (a message is a JSON text
// already, so every quote of a long answer was escaped and parsed a second time) and copies them
// through its channel: for a history of hundreds of kilobytes that cost more than fetching it.
// A message is taken once, by a random name only the page is told; at most a few wait at a time.
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace quillamar::shell {

inline constexpr std::string_view kAnswerPathPrefix = "/__bridge/message/";

class AnswerStash {
 public:
  // Messages longer than this are stashed.
  static constexpr size_t kMinBytes = 64 * 1024;
  // Kept while the page has not fetched them (a page that reloaded meanwhile never will).
  static constexpr size_t kMaxKept = 8;

  // Keeps the text; answers the name it is fetched by.
  std::string put(std::string text);
  // The text under that name, removed; nullopt when there is none.
  std::optional<std::string> take(std::string_view name);

 private:
  std::mutex mu_;
  std::deque<std::pair<std::string, std::string>> kept_;
};

}  // namespace quillamar::shell
