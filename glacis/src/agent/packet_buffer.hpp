#pragma once
// The agent connection's receive queue: whole packets, oldest first, bounded in bytes (each packet
// costs its length plus a 2-byte length prefix). Writers never wait: a packet that does not fit is
// refused. Readers wait, without a time limit, until a packet arrives or the queue closes.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/async.hpp"

namespace glacis {

class PacketBuffer {
 public:
  explicit PacketBuffer(std::size_t limit_bytes) : limit_(limit_bytes) {}

  // Errors: "packet too big" (65,536 bytes or more), "buffer: closed", "buffer: full".
  std::expected<void, std::string> write(std::span<const std::uint8_t> packet);
  // Takes the oldest packet whole; copies what fits. A longer packet fails with "buffer: short"
  // (its head stays in `dst`, the rest is lost). An empty closed queue fails with "buffer: closed".
  boost::asio::awaitable<std::expected<std::size_t, std::string>> read(std::span<std::uint8_t> dst);
  void close();
  std::size_t stored_bytes() const;

 private:
  mutable std::mutex m_;
  util::AsyncCondition cond_{m_};
  std::deque<std::vector<std::uint8_t>> packets_;
  static constexpr std::size_t kSpareBuffers = 16;
  std::vector<std::vector<std::uint8_t>> spare_;  // emptied packets kept for reuse
  std::size_t stored_ = 0;  // sum of (length + 2)
  std::size_t limit_;
  bool closed_ = false;
};

}  // namespace glacis
