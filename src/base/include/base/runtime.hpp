#pragma once
// The process-wide async runtime: a pool of worker threads running Boost.Asio awaitables.
// Asynchronous commands, signaling, voice loops, ICE and WebRTC tasks and async HTTP run here.
// Tasks start through spawn() (base/spawn.hpp). GCC 12: never make a capturing lambda a
// coroutine; pass coroutine arguments by value.
//
// Who runs what: the workers run awaitables and keep turning; a long wait goes to the pool meant
// for it (joins and synchronous HTTP exchanges to http_pool(), dialogs waiting on the user to
// dialog_pool()), and nothing on the media thread may block at all. The pools are the process's,
// made on first use and stopped once by shut_down_runtime(); a task belongs to whoever spawned it,
// which stops it through a flag or a cancellation slot and waits for it before going itself.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace quillamar {

boost::asio::thread_pool& runtime();
inline boost::asio::any_io_executor runtime_executor() { return runtime().get_executor(); }

// One thread for the media of calls and voice channels: the decode task of every remote track, and
// the peer connections those tracks come from (their ICE agents, DTLS and SRTP). A packet then goes
// from its socket through SRTP to its decoder on this one thread: a handler posted from here to
// here is queued without waking anyone, where on the shared pool each hop woke another thread,
// and those wake-ups cost more than the decoding itself. Nothing that blocks may run here; in
// particular nothing here may wait for a decode task to end.
//
// Paced, the thread takes what is ready at most once per quantum: after a batch it sleeps out the
// rest of the quantum that the batch began, and then handles everything that came meanwhile in
// one go. A voice channel's members send unsynchronised 20 ms packets, so unpaced the thread
// woke for nearly every packet of every member; a wake-up (and going back to sleep) cost more
// than the packet's whole way from the socket to the decoder. Work that comes while the thread is
// idle is still handled at once; the rest waits at most one quantum.
class MediaThread {
 public:
  static constexpr std::chrono::milliseconds kPaceQuantum{20};

  MediaThread();
  ~MediaThread();
  MediaThread(const MediaThread&) = delete;
  MediaThread& operator=(const MediaThread&) = delete;

  boost::asio::io_context::executor_type get_executor() { return ctx_.get_executor(); }

  // Paced while at least one returned guard lives. A guard may outlive the thread (at exit).
  class PaceGuard {
   public:
    explicit PaceGuard(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) { count_->fetch_add(1); }
    ~PaceGuard() { count_->fetch_sub(1); }
    PaceGuard(const PaceGuard&) = delete;
    PaceGuard& operator=(const PaceGuard&) = delete;

   private:
    std::shared_ptr<std::atomic<int>> count_;
  };
  std::unique_ptr<PaceGuard> pace() { return std::make_unique<PaceGuard>(paced_); }
  bool paced() const { return paced_->load() > 0; }
  // Batches handled so far (each began with one wake-up of the thread).
  uint64_t batches() const { return batches_.load(); }

  // Ends the thread after the batch under way; join() waits for it.
  void stop();
  void join();

 private:
  void run();

  boost::asio::io_context ctx_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::shared_ptr<std::atomic<int>> paced_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<uint64_t> batches_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

MediaThread& playback_pool();
// A strand on the playback thread, for one peer connection of a call or of a voice channel.
inline boost::asio::strand<boost::asio::any_io_executor> media_strand() {
  return boost::asio::strand<boost::asio::any_io_executor>(playback_pool().get_executor());
}

// Pools for work that blocks its thread, kept off the runtime workers: synchronous HTTP exchanges
// (4 threads) and native dialogs waiting on the user (2 threads). They end together with the
// runtime at exit: all pools are stopped and joined before any of them is destroyed.
boost::asio::thread_pool& http_pool();
boost::asio::thread_pool& dialog_pool();

// The end of the process's background work: stops every pool, then joins every pool. Work still
// queued is dropped. Called once, from the main thread, when nothing will post any more.
void shut_down_runtime();

// Names the calling thread (up to 15 bytes are kept) for profilers and per-thread CPU figures;
// a thread otherwise carries the name of whichever thread started it.
void name_current_thread(const char* name);

// Runs an awaitable to completion from synchronous code (used where sync code needs an async lock).
// Must not be called from a runtime worker thread.
template <class T>
T block_on(boost::asio::awaitable<T> aw);

}  // namespace quillamar

#include <future>
#include <boost/asio/use_future.hpp>

template <class T>
T quillamar::block_on(boost::asio::awaitable<T> aw) {
  auto fut = boost::asio::co_spawn(runtime_executor(), std::move(aw), boost::asio::use_future);
  return fut.get();
}
