#include "base/log.hpp"

#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "base/fs_atomic.hpp"
#include "base/unique_fd.hpp"

namespace quillamar {
namespace {

// The one sink every logger of ours has, for its whole life. spdlog does not guard a logger's sink
// list against lines logged through it at the same time, so set_log_sinks never touches that list;
// it swaps this sink's targets under the sink's lock. A line goes out under the same lock: once
// set_log_sinks returns, no line reaches the sinks it replaced.
class RoutingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RoutingSink(std::vector<spdlog::sink_ptr> targets) : targets_(std::move(targets)) {}

  // The replaced sinks are released after the lock, so closing one does not hold up the lines.
  // The new ones take the logger's pattern, as the logger's own sinks would have.
  void set_targets(std::vector<spdlog::sink_ptr> targets) {
    std::lock_guard lk(mutex_);
    for (auto& s : targets) s->set_formatter(formatter_->clone());
    targets_.swap(targets);
  }

 protected:
  // As the logger did for its own sinks: each target filters by its level, formats the line its
  // own way, and one failing target does not keep the line from the others.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    each_target([&](const spdlog::sink_ptr& s) {
      if (s->should_log(msg.level)) s->log(msg);
    });
  }
  void flush_() override {
    each_target([](const spdlog::sink_ptr& s) { s->flush(); });
  }
  // The logger's pattern goes on to the current targets, as it went on to its own sinks before.
  void set_formatter_(std::unique_ptr<spdlog::formatter> f) override {
    for (auto& s : targets_) s->set_formatter(f->clone());
    formatter_ = std::move(f);
  }

 private:
  template <class F>
  void each_target(F f) {
    std::exception_ptr failed;  // the first failure goes on to the logger's error handler
    for (auto& s : targets_) {
      try {
        f(s);
      } catch (...) {
        if (!failed) failed = std::current_exception();
      }
    }
    if (failed) std::rethrow_exception(failed);
  }

  std::vector<spdlog::sink_ptr> targets_;
};

std::mutex g_mu;  // guards the two lists below and the creation of loggers
std::vector<spdlog::sink_ptr>& sinks() {
  static std::vector<spdlog::sink_ptr> s{std::make_shared<spdlog::sinks::stdout_color_sink_mt>()};
  return s;
}
std::vector<std::shared_ptr<RoutingSink>>& routers() {
  static std::vector<std::shared_ptr<RoutingSink>> r;
  return r;
}
}  // namespace

spdlog::sink_ptr private_rotating_file_sink(const std::filesystem::path& dir, const std::string& file_name,
                                            std::size_t max_size, std::size_t max_files) {
  if (auto r = ensure_private_dir(dir); !r) throw spdlog::spdlog_ex("log folder " + dir.string() + ": " + r.error());
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) (void)make_private(e.path());
  spdlog::file_event_handlers handlers;
  // spdlog opens its files with fopen, which would create them 0666 less the umask; creating the
  // file first with 0600 leaves fopen only an existing private file to open.
  handlers.before_open = [](const spdlog::filename_t& name) {
    UniqueFd(::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode));
  };
  return std::make_shared<spdlog::sinks::rotating_file_sink_mt>((dir / file_name).string(), max_size, max_files,
                                                                false, handlers);
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  std::string name(target);
  std::lock_guard lk(g_mu);
  if (auto existing = spdlog::get(name)) return existing;
  auto router = std::make_shared<RoutingSink>(sinks());
  auto lg = std::make_shared<spdlog::logger>(name, router);
  lg->set_level(spdlog::level::trace);
  lg->set_pattern("[%Y-%m-%d][%H:%M:%S.%e][%n][%l] %v");
  spdlog::register_logger(lg);
  routers().push_back(std::move(router));
  return lg;
}

void set_log_sinks(std::vector<spdlog::sink_ptr> new_sinks) {
  std::lock_guard lk(g_mu);
  sinks() = std::move(new_sinks);
  for (auto& r : routers()) r->set_targets(sinks());
}

}  // namespace quillamar
