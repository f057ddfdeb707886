// Prints timings of the message cache: get_messages on a hit and on a miss (2,000 messages), and
// the start-up preload of 50 channels x 2,000 messages. Runs in a private temporary profile.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "lib/chat_store.hpp"
#include "base/fs_atomic.hpp"

using namespace quillamar;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

static double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

int main() {
  std::string tmpl = (fs::temp_directory_path() / "store-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(tmpl.data());
  ::setenv("XDG_CONFIG_HOME", root.c_str(), 1);

  constexpr int kChannels = 50, kMessages = 2000;
  MessageList list;
  for (int i = 0; i < kMessages; ++i)
    list.push_back({"author" + std::to_string(i % 7), "message text number " + std::to_string(i) + " with some words",
                    1'700'000'000'000ull + static_cast<uint64_t>(i), i % 10 == 0 ? std::optional<std::string>("img.png") : std::nullopt,
                    std::nullopt});
  const std::string text = pretty_text(to_ordered(list));
  ChannelsData channels;
  for (int c = 0; c < kChannels; ++c) {
    const std::string id = "c" + std::to_string(c);
    channels.channels["srv"].push_back({id, id, "text"});
    (void)write_file_atomic(*channel_messages_path("srv", id), text);
  }
  (void)write_file_atomic(*store_file_path("channels.json"), pretty_text(to_ordered(channels)));
  std::printf("message file: %zu bytes, %d messages\n", text.size(), kMessages);

  auto t = Clock::now();
  preload_message_cache(nullptr);
  std::printf("preload %d channels x %d messages: %.1f ms\n", kChannels, kMessages, ms_since(t));

  constexpr int kHits = 200;
  t = Clock::now();
  size_t n = 0;
  for (int i = 0; i < kHits; ++i) n += get_messages("srv", "c" + std::to_string(i % kChannels))->size();
  std::printf("get_messages hit: %.3f ms per call (%zu messages copied)\n", ms_since(t) / kHits, n / kHits);

  constexpr int kMisses = 20;
  double miss_total = 0;
  for (int i = 0; i < kMisses; ++i) {
    message_cache_clear();
    t = Clock::now();
    n = get_messages("srv", "c" + std::to_string(i % kChannels))->size();
    miss_total += ms_since(t);
  }
  std::printf("get_messages miss: %.3f ms per call (%zu messages read)\n", miss_total / kMisses, n);

  fs::remove_all(root);
  return 0;
}
