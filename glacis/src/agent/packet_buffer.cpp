#include "agent/packet_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace glacis {

std::expected<void, std::string> PacketBuffer::write(std::span<const std::uint8_t> packet) {
  if (packet.size() >= 65536) return std::unexpected(std::string("packet too big"));
  std::lock_guard lk(m_);
  if (closed_) return std::unexpected(std::string("buffer: closed"));
  if (stored_ + packet.size() + 2 > limit_) return std::unexpected(std::string("buffer: full"));
  // A buffer a reader handed back takes the packet, so a steady stream allocates nothing.
  std::vector<std::uint8_t> v;
  if (!spare_.empty()) {
    v = std::move(spare_.back());
    spare_.pop_back();
  }
  v.assign(packet.begin(), packet.end());
  stored_ += packet.size() + 2;
  util::try_send(packets_, Item(std::move(v)));  // never refused: unbounded, and open until the end
  return {};
}

boost::asio::awaitable<std::expected<std::size_t, std::string>> PacketBuffer::read(std::span<std::uint8_t> dst) {
  std::optional<Item> got = co_await util::receive(packets_);
  if (!got) got = util::try_receive(packets_);  // a cancelled wait still takes what is there now
  std::lock_guard lk(m_);
  if (!got || !*got) {
    if (got) util::try_send(packets_, Item());  // the end stays for every later read
    co_return std::unexpected(std::string("buffer: closed"));
  }
  std::vector<std::uint8_t> p = std::move(**got);
  stored_ -= p.size() + 2;
  std::size_t n = std::min(p.size(), dst.size());
  if (n) std::memcpy(dst.data(), p.data(), n);
  const std::size_t size = p.size();
  if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(p));
  if (size > dst.size()) co_return std::unexpected(std::string("buffer: short"));
  co_return size;
}

void PacketBuffer::close() {
  std::lock_guard lk(m_);
  if (closed_) return;
  closed_ = true;
  util::try_send(packets_, Item());
}

std::size_t PacketBuffer::stored_bytes() const {
  std::lock_guard lk(m_);
  return stored_;
}

}  // namespace glacis
