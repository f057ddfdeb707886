#include "base/runtime.hpp"

#include <algorithm>
#include <thread>

namespace quillamar {
namespace {

// Every process-wide pool in one object. Kept as separate function statics, a pool made after the
// runtime would be destroyed first at exit while runtime workers still post to it. Here every pool is
// stopped, then every pool is joined, and only then are they destroyed.
struct Pools {
  boost::asio::thread_pool workers{std::max(2u, std::thread::hardware_concurrency())};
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
