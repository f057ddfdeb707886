#pragma once
// The agent connection's receive queue: whole packets, oldest first, bounded in bytes (each packet
// costs its length plus a 2-byte length prefix). Writers never wait: a packet that does not fit is
// refused. Readers wait, without a time limit, until a packet arrives or the queue closes; what was
// written before close() is still read. Any thread may write, read or close; a read completes on
// the reader's executor. The packets travel through the one channel type; the byte bound, the end
// after the last packet and the reuse of packet buffers are kept here.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <glacis/util/channel.hpp>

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
  // A packet, or the end (queued once by close(), after every packet, and put back by each reader
  // that takes it, so that every later read finds it too). Only memory bounds the channel: the
  // limit in bytes is checked by write().
  using Item = std::optional<std::vector<std::uint8_t>>;
  util::Channel<Item> packets_{util::channel_home(), util::UNBOUNDED};
  mutable std::mutex m_;  // guards what follows; a send under it never runs a reader inline
  static constexpr std::size_t kSpareBuffers = 16;
  std::vector<std::vector<std::uint8_t>> spare_;  // emptied packets kept for reuse
  std::size_t stored_ = 0;  // sum of (length + 2) of the packets written and not yet read
  std::size_t limit_;
  bool closed_ = false;
};

}  // namespace glacis
