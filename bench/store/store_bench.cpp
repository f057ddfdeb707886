// The message cache of the chat store beside plain SQLite doing the same reads of the same
// messages (50 channels x 2,000 messages, in a private temporary profile):
//   miss:    get_messages after the cache was cleared (one channel read from its file) against a
//            fresh SQLite connection reading the channel's rows by an index into the same records;
//   hit:     get_messages from the cache against a prepared SELECT on an open connection (its pages
//            cached);
//   preload: the start-up preload of all 50 channels against one connection reading them all.
//   store_bench [runs, default 5]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include <sqlite3.h>

#include "../common/compare.hpp"
#include "base/fs_atomic.hpp"
#include "lib/chat_store.hpp"

using namespace quillamar;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Fractional, so an interval shorter than a millisecond does not come out as zero.
static double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

namespace {

constexpr int kChannels = 50, kMessages = 2000;

// Owns one connection. Statements must be finalized before it closes, so every Stmt here is
// declared after its Db and is destroyed first.
struct Db {
  sqlite3* db = nullptr;
  explicit Db(const fs::path& p) {
    if (sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
      throw std::runtime_error("sqlite open: " + std::string(sqlite3_errmsg(db)));
  }
  ~Db() { sqlite3_close(db); }
  void exec(const char* sql) const {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      // SQLite allocates the message, so it is copied and freed before the throw.
      std::string e = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error("sqlite: " + e);
    }
  }
};

// A prepared statement kept for repeated use; callers reset and rebind it for each run. The Db it
// was prepared on must outlive it.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  Stmt(const Db& d, const char* sql) {
    if (sqlite3_prepare_v2(d.db, sql, -1, &s, nullptr) != SQLITE_OK)
      throw std::runtime_error("sqlite prepare: " + std::string(sqlite3_errmsg(d.db)));
  }
  ~Stmt() { sqlite3_finalize(s); }
};

std::string column_text(sqlite3_stmt* s, int i) {
  // The text call comes before the byte count, so the count is that of the UTF-8 form. NULL gives
  // an empty string, so a caller that must tell the two apart checks the column type first.
  const auto* p = sqlite3_column_text(s, i);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s, i))) : std::string();
}

// The rows of one channel, in order, as the same records the store answers.
MessageList read_channel(Stmt& q, const std::string& channel) {
  MessageList out;
  // The statement may still be at the end of an earlier read, and SQLite refuses new bindings
  // until it is reset.
  sqlite3_reset(q.s);
  sqlite3_bind_text(q.s, 1, channel.c_str(), -1, SQLITE_TRANSIENT);
  // An error ends the loop just as the last row does; the short list then shows in the count check
  // at the end of main.
  while (sqlite3_step(q.s) == SQLITE_ROW) {
    ChatMessage m;
    m.author = column_text(q.s, 0);
    m.text = column_text(q.s, 1);
    m.timestamp = static_cast<uint64_t>(sqlite3_column_int64(q.s, 2));
    if (sqlite3_column_type(q.s, 3) != SQLITE_NULL) m.image = column_text(q.s, 3);
    out.push_back(std::move(m));
  }
  return out;
}

// The primary key is (channel, seq), so one channel is a single range already in seq order and
// needs no separate sort.
constexpr const char* kSelect = "SELECT author, text, ts, image FROM messages WHERE channel = ?1 ORDER BY seq";

}  // namespace

int main(int argc, char** argv) {
  const int runs = bench::runs_from_args(argc, argv, 5);
  // mkdtemp writes the final name over the X's, so it needs this mutable string. The store's
  // directory variable is set right after, before the first call that resolves a store path.
  std::string tmpl = (fs::temp_directory_path() / "store-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(tmpl.data());
  ::setenv("XDG_CONFIG_HOME", root.c_str(), 1);
  int rc = 0;
  try {
    MessageList list;
    // Every channel gets this same list. Message 10, for example, is by author3 (10 % 7) and has
    // an image, as does every tenth one.
    for (int i = 0; i < kMessages; ++i)
      list.push_back({"author" + std::to_string(i % 7), "message text number " + std::to_string(i) + " with some words",
                      1'700'000'000'000ull + static_cast<uint64_t>(i),
                      i % 10 == 0 ? std::optional<std::string>("img.png") : std::nullopt, std::nullopt});
    const std::string text = pretty_text(to_ordered(list));
    ChannelsData channels;
    for (int c = 0; c < kChannels; ++c) {
      const std::string id = "c" + std::to_string(c);
      // The store knows a channel as server "srv" and id "c7"; the SQLite rows hold the same
      // channel under the single key "srv:c7".
      channels.channels["srv"].push_back({id, id, "text"});
      (void)write_file_atomic(*channel_messages_path("srv", id), text);
    }
    (void)write_file_atomic(*store_file_path("channels.json"), pretty_text(to_ordered(channels)));

    // The same messages in one SQLite file: one table, an index on (channel, seq).
    const fs::path db_path = root / "messages.sqlite";
    {
      // The inner scope closes this connection before the file size is read below; closing the
      // last connection moves the WAL contents into the main file.
      Db d(db_path);
      d.exec("PRAGMA journal_mode=WAL; CREATE TABLE messages(channel TEXT NOT NULL, seq INTEGER NOT NULL, author TEXT, "
             "text TEXT, ts INTEGER, image TEXT, PRIMARY KEY(channel, seq)) WITHOUT ROWID;");
      // One transaction for all 100,000 rows; otherwise each insert would commit by itself.
      d.exec("BEGIN");
      Stmt ins(d, "INSERT INTO messages VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
      for (int c = 0; c < kChannels; ++c) {
        const std::string id = std::string("srv:c") + std::to_string(c);
        for (int i = 0; i < kMessages; ++i) {
          const auto& m = list[static_cast<size_t>(i)];
          sqlite3_reset(ins.s);
          sqlite3_bind_text(ins.s, 1, id.c_str(), -1, SQLITE_TRANSIENT);
          sqlite3_bind_int(ins.s, 2, i);
          sqlite3_bind_text(ins.s, 3, m.author.c_str(), -1, SQLITE_TRANSIENT);
          sqlite3_bind_text(ins.s, 4, m.text.c_str(), -1, SQLITE_TRANSIENT);
          sqlite3_bind_int64(ins.s, 5, static_cast<sqlite3_int64>(m.timestamp));
          // A reset keeps the old bindings, so a missing image is bound as NULL explicitly.
          // Without that, message 1 would carry the image of message 0.
          if (m.image) sqlite3_bind_text(ins.s, 6, m.image->c_str(), -1, SQLITE_TRANSIENT);
          else sqlite3_bind_null(ins.s, 6);
          if (sqlite3_step(ins.s) != SQLITE_DONE) throw std::runtime_error("sqlite insert failed");
        }
      }
      d.exec("COMMIT");
    }
    std::printf("message file: %zu bytes, %d messages; SQLite file: %ju bytes for all %d channels\n", text.size(),
                kMessages, static_cast<uintmax_t>(fs::file_size(db_path)), kChannels);

    // Messages read by each side, summed over all timed runs and compared at the end.
    size_t ours_n = 0, peer_n = 0;
    auto preload = bench::compare(
        "preload of " + std::to_string(kChannels) + " channels x " + std::to_string(kMessages) + " messages", "ms",
        runs, "preload_message_cache (JSON files)",
        [&] {
          // Cleared before the clock starts, so only the load is timed. The preload hands back no
          // messages to count, so ours_n stays unchanged here while peer_n grows.
          message_cache_clear();
          auto t = Clock::now();
          preload_message_cache(nullptr);
          return ms_since(t);
        },
        "SQLite: open + SELECT every channel", [&] {
          auto t = Clock::now();
          Db d(db_path);
          Stmt q(d, kSelect);
          for (int c = 0; c < kChannels; ++c) peer_n += read_channel(q, std::string("srv:c") + std::to_string(c)).size();
          return ms_since(t);
        });

    constexpr int kMisses = 20;
    auto miss = bench::compare(
        "read of one channel not in memory (" + std::to_string(kMessages) + " messages)", "ms per read", runs,
        "get_messages after message_cache_clear",
        [&] {
          // Only the reads are summed, because the clear before each one must stay out of the
          // figure. The SQLite side has no such step and times its whole loop, opening and closing
          // included.
          double total = 0;
          for (int i = 0; i < kMisses; ++i) {
            message_cache_clear();
            auto t = Clock::now();
            ours_n += get_messages("srv", "c" + std::to_string(i % kChannels))->size();
            total += ms_since(t);
          }
          return total / kMisses;
        },
        "SQLite: fresh connection, indexed SELECT", [&] {
          auto t = Clock::now();
          for (int i = 0; i < kMisses; ++i) {
            Db d(db_path);
            Stmt q(d, kSelect);
            peer_n += read_channel(q, std::string("srv:c") + std::to_string(i % kChannels)).size();
          }
          return ms_since(t) / kMisses;
        });

    constexpr int kHits = 200;
    // The miss runs keep emptying the cache, so it is filled again before hits are timed. The
    // SQLite connection and statement are likewise opened outside the timed part.
    preload_message_cache(nullptr);
    Db warm(db_path);
    Stmt warm_q(warm, kSelect);
    auto hit = bench::compare(
        "read of one channel in memory (" + std::to_string(kMessages) + " messages copied)", "ms per read", runs,
        "get_messages from the cache",
        [&] {
          auto t = Clock::now();
          // 200 reads over 50 channels visit each channel four times per run.
          for (int i = 0; i < kHits; ++i) ours_n += get_messages("srv", "c" + std::to_string(i % kChannels))->size();
          return ms_since(t) / kHits;
        },
        "SQLite: open connection, prepared SELECT", [&] {
          auto t = Clock::now();
          for (int i = 0; i < kHits; ++i) peer_n += read_channel(warm_q, std::string("srv:c") + std::to_string(i % kChannels)).size();
          return ms_since(t) / kHits;
        });

    // Printed with one decimal fewer than the per-read figures below.
    preload.print(1);
    miss.print(3);
    hit.print(3);
    // Both sides read every message they were asked for.
    if (ours_n != peer_n - static_cast<size_t>(runs) * kChannels * kMessages) {
      // Reached when the totals disagree after taking out the SQLite preload reads, which have no
      // counterpart in ours_n. With 5 runs, ours is 5 x 220 x 2,000 = 2,200,000 and SQLite's
      // 2,700,000 less 500,000. This relies on compare calling each side exactly `runs` times, so
      // a warm-up call there would break it.
      std::fprintf(stderr, "message counts differ: ours %zu, SQLite %zu\n", ours_n, peer_n);
      rc = 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "store_bench: %s\n", e.what());
    rc = 1;
  }
  // Runs after success and after a caught exception alike. The connections live inside the try
  // block, so they are closed before their files are removed.
  fs::remove_all(root);
  return rc;
}
