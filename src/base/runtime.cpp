#include "base/runtime.hpp"

namespace quillamar {
namespace {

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
  boost::asio::thread_pool playback{1};

  ~Pools() {
    for (auto* p : {&workers, &http, &dialogs, &playback}) p->stop();
    for (auto* p : {&workers, &http, &dialogs, &playback}) p->join();
  }
};

Pools& pools() {
  static Pools p;
  return p;
}

}  // namespace

boost::asio::thread_pool& runtime() { return pools().workers; }
boost::asio::thread_pool& http_pool() { return pools().http; }
boost::asio::thread_pool& dialog_pool() { return pools().dialogs; }
boost::asio::thread_pool& playback_pool() { return pools().playback; }

}  // namespace quillamar
