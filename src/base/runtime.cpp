#include "base/runtime.hpp"

#include <latch>
#include <memory>
#include <string>

#include <boost/asio/post.hpp>

#include "base/log.hpp"

#if defined(__linux__)
#include <pthread.h>
#endif

namespace quillamar {
void name_current_thread(const char* name) {
#if defined(__linux__)
  const std::string cut = std::string(name).substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
#else
  (void)name;
#endif
}

namespace {

// Each of a pool's n threads takes one of n naming tasks: a task holds its thread until all n
// have started, so no thread can take two.
void name_pool(boost::asio::thread_pool& pool, std::size_t n, const char* name) {
  // Shared: a waiter may still be leaving the latch when this function returns.
  auto all = std::make_shared<std::latch>(std::ptrdiff_t(n) + 1);
  for (std::size_t i = 0; i < n; ++i)
    boost::asio::post(pool, [all, name] {
      name_current_thread(name);
      all->arrive_and_wait();
    });
  all->arrive_and_wait();
}

// Every process-wide pool in one object. Kept as separate function statics, a pool made after the
// runtime would be destroyed first at exit while runtime workers still post to it. Here every pool is
// stopped, then every pool is joined, and only then are they destroyed.
struct Pools {
  // Two workers: their work is input and output and short tasks, so a second thread is there for
  // when one is busy, not for throughput; each thread more is one more sleeper that every posted
  // handler may wake (a packet's way through ICE, SRTP and the track costs a wake-up per hop).
  boost::asio::thread_pool workers{2};
  boost::asio::thread_pool http{4};
  boost::asio::thread_pool dialogs{2};
  MediaThread playback;

  Pools() {
    // The log's registries are made before the pools are, so at exit they go after the pools have
    // been stopped and joined: a pool thread may still make a logger or log while the process ends.
    (void)logger("quillamar_lib::runtime");
    name_pool(workers, 2, "qm-worker");
    name_pool(http, 4, "qm-http");
    name_pool(dialogs, 2, "qm-dialog");
  }

  ~Pools() { shut_down(); }

  void shut_down() {
    for (auto* p : {&workers, &http, &dialogs}) p->stop();
    playback.stop();
    for (auto* p : {&workers, &http, &dialogs}) p->join();
    playback.join();
  }
};

Pools& pools() {
  static Pools p;
  return p;
}

}  // namespace

boost::asio::thread_pool& runtime() { return pools().workers; }
void shut_down_runtime() { pools().shut_down(); }
boost::asio::thread_pool& http_pool() { return pools().http; }
boost::asio::thread_pool& dialog_pool() { return pools().dialogs; }
MediaThread& playback_pool() { return pools().playback; }

MediaThread::MediaThread() : work_(boost::asio::make_work_guard(ctx_)) {
  thread_ = std::thread([this] { run(); });
}

MediaThread::~MediaThread() {
  stop();
  join();
}

void MediaThread::run() {
  name_current_thread("qm-media");
  while (!stopping_.load()) {
    if (ctx_.run_one() == 0) break;  // stopped
    const auto began = std::chrono::steady_clock::now();
    batches_.fetch_add(1, std::memory_order_relaxed);
    ctx_.poll();
    if (paced() && !stopping_.load()) std::this_thread::sleep_until(began + kPaceQuantum);
  }
}

void MediaThread::stop() {
  stopping_.store(true);
  work_.reset();
  ctx_.stop();
}

void MediaThread::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace quillamar
