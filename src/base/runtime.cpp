#include "base/runtime.hpp"

#include <algorithm>
#include <thread>

namespace quillamar {

boost::asio::thread_pool& runtime() {
  static boost::asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace quillamar
