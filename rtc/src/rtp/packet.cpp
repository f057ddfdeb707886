/*
 * Reads RTP datagrams into fields and writes packets back to bytes. RtpView::parse does the bounds
 * checks and gives spans into the caller's buffer; RtpPacket::parse runs it first, then copies the
 * parts and decodes the extension elements. Element syntax is read in one place, walk_extensions,
 * which the view runs with an empty callback just to validate and parse_extensions runs to
 * collect. RtpPacket::build goes the other way and picks the extension form itself, while
 * write_header fills a fixed header in place without allocating.
 */
#include "rtp/packet.hpp"

#include <algorithm>
#include <optional>

namespace rtc::rtp {
namespace {

// Big-endian reads with no length check: the caller must already know that two bytes, or four for
// rd32, are there.
std::uint16_t rd16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t rd32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
void wr16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void wr32(Bytes& b, std::uint32_t v) {
  wr16(b, static_cast<std::uint16_t>(v >> 16));
  wr16(b, static_cast<std::uint16_t>(v));
}

}  // namespace

namespace {

// Walks the RFC 8285 elements of an extension block, handing each to `on`; other profiles have no
// elements. The error text is that of the first element that runs past the block.
template <class On>
std::optional<std::string> walk_extensions(std::uint16_t profile, ByteView data, On&& on) {
  const bool one = profile == ONE_BYTE_PROFILE;
  // The mask drops the low four bits, so 0x1000 through 0x100F all count as the two-byte form.
  const bool two = (profile & TWO_BYTE_PROFILE_MASK) == TWO_BYTE_PROFILE;
  if (!one && !two) return std::nullopt;
  std::size_t i = 0;
  while (i < data.size()) {
    const std::uint8_t b = data[i];
    if (b == 0) {  // padding between elements (RFC 8285 §4.2, §4.3)
      ++i;
      continue;
    }
    std::uint8_t id;
    std::size_t len;
    if (one) {
      id = b >> 4;
      // RFC 8285 §4.2: id 15 is reserved and ends the block; the rest is not read.
      if (id == 15) break;
      // The low nibble holds the length minus one: 0x32 is id 3 with three bytes, and an empty
      // element cannot be expressed.
      len = static_cast<std::size_t>(b & 0x0F) + 1;
      ++i;
    } else {
      // Both the id and its length byte must be inside the block before data[i + 1] is read.
      if (i + 1 >= data.size()) return std::string("RTP two-byte extension header truncated");
      id = b;
      len = data[i + 1];
      i += 2;
    }
    // Both branches leave i at or below data.size(), so the subtraction cannot wrap. A one-byte
    // header 0x13 asks for four bytes; with three left it is refused.
    if (len > data.size() - i) return std::string("RTP header extension element runs past its block");
    on(id, data.subspan(i, len));
    i += len;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<HeaderExtension>, std::string> parse_extensions(std::uint16_t profile, ByteView data) {
  std::vector<HeaderExtension> out;
  // The walker hands out spans into the block; copying them here lets the result outlive `data`.
  auto err = walk_extensions(profile, data, [&](std::uint8_t id, ByteView e) { out.push_back({id, Bytes(e.begin(), e.end())}); });
  if (err) return std::unexpected(std::move(*err));
  return out;
}

std::expected<RtpView, std::string> RtpView::parse(ByteView in) {
  if (in.size() < FIXED_HEADER_SIZE) return std::unexpected("RTP packet shorter than its fixed header");
  const std::uint8_t b0 = in[0];
  if ((b0 >> 6) != 2) return std::unexpected("RTP version is not 2");
  RtpView v;
  const bool padded = (b0 & 0x20) != 0;
  v.has_extension = (b0 & 0x10) != 0;
  const std::size_t cc = b0 & 0x0F;
  v.marker = (in[1] & 0x80) != 0;
  v.payload_type = in[1] & 0x7F;
  v.sequence = rd16(&in[2]);
  v.timestamp = rd32(&in[4]);
  v.ssrc = rd32(&in[8]);
  std::size_t pos = FIXED_HEADER_SIZE;
  // pos never exceeds in.size() at this point or in the checks below, so the remaining length is
  // found by subtraction without wrapping.
  if (in.size() - pos < cc * 4) return std::unexpected("RTP CSRC list runs past the packet");
  v.csrcs = in.subspan(pos, cc * 4);
  pos += cc * 4;
  if (v.has_extension) {
    if (in.size() - pos < 4) return std::unexpected("RTP extension header runs past the packet");
    v.extension_profile = rd16(&in[pos]);
    // The length counts 32-bit words after the four-byte extension header, so 2 means eight bytes
    // and 0 is a valid empty block.
    const std::size_t words = rd16(&in[pos + 2]);
    pos += 4;
    if (in.size() - pos < words * 4) return std::unexpected("RTP extension block runs past the packet");
    v.extension_data = in.subspan(pos, words * 4);
    pos += words * 4;
    // The elements are walked only for the error, which keeps this reading as strict as
    // RtpPacket::parse.
    if (auto err = walk_extensions(v.extension_profile, v.extension_data, [](std::uint8_t, ByteView) {}))
      return std::unexpected(std::move(*err));
  }
  std::size_t end = in.size();
  if (padded) {
    // RFC 3550 §5.1: the last byte counts the padding, itself included.
    const std::size_t n = in[in.size() - 1];
    // The count is held against the bytes after the headers, so padding cannot reach back into
    // them. With nothing after the headers, the byte just read belongs to a header and any count
    // is refused. A count equal to the rest leaves an empty payload.
    if (n == 0 || n > end - pos) return std::unexpected("RTP padding count is zero or larger than the payload");
    v.padding = static_cast<std::uint8_t>(n);
    end -= n;
  }
  v.payload = in.subspan(pos, end - pos);
  return v;
}

std::expected<RtpPacket, std::string> RtpPacket::parse(ByteView in) {
  auto v = RtpView::parse(in);
  if (!v) return std::unexpected(std::move(v.error()));
  RtpPacket p;
  p.marker = v->marker;
  p.payload_type = v->payload_type;
  p.sequence = v->sequence;
  p.timestamp = v->timestamp;
  p.ssrc = v->ssrc;
  // The view's CSRC span is a whole number of four-byte entries, so each rd32 stays inside it.
  for (std::size_t k = 0; k < v->csrcs.size(); k += 4) p.csrcs.push_back(rd32(&v->csrcs[k]));
  p.has_extension = v->has_extension;
  if (p.has_extension) {
    p.extension_profile = v->extension_profile;
    p.extension_data.assign(v->extension_data.begin(), v->extension_data.end());
    // The view has already walked this block without error; this second walk is the one that
    // stores the elements.
    auto ext = parse_extensions(p.extension_profile, p.extension_data);
    if (!ext) return std::unexpected(ext.error());
    p.extensions = std::move(*ext);
  }
  p.padding = v->padding;
  p.payload.assign(v->payload.begin(), v->payload.end());
  return p;
}

std::size_t write_header(std::span<std::uint8_t> out, bool marker, std::uint8_t payload_type, std::uint16_t sequence,
                         std::uint32_t timestamp, std::uint32_t ssrc) {
  if (out.size() < FIXED_HEADER_SIZE) return 0;
  out[0] = 0x80;
  // The mask keeps a payload type above 127 from setting the marker bit. Type 111 with the marker
  // gives 0xEF.
  out[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0) | (payload_type & 0x7F));
  out[2] = static_cast<std::uint8_t>(sequence >> 8);
  out[3] = static_cast<std::uint8_t>(sequence);
  // Both words go out most significant byte first: k = 0 shifts by 24, k = 3 by 0.
  for (int k = 0; k < 4; ++k) {
    out[4 + k] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * k));
    out[8 + k] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * k));
  }
  return FIXED_HEADER_SIZE;
}

std::expected<Bytes, std::string> RtpPacket::build() const {
  if (csrcs.size() > 15) return std::unexpected("RTP packet holds more than 15 CSRCs");
  if (payload_type > 127) return std::unexpected("RTP payload type above 127");
  std::uint16_t profile = extension_profile;
  Bytes ext;
  if (!extensions.empty()) {
    // One profile word covers the whole block, so a single element that does not fit the one-byte
    // form moves all of them to the two-byte form.
    const bool one = std::all_of(extensions.begin(), extensions.end(), [](const HeaderExtension& e) {
      return e.id >= 1 && e.id <= 14 && !e.data.empty() && e.data.size() <= 16;
    });
    profile = one ? ONE_BYTE_PROFILE : TWO_BYTE_PROFILE;
    for (const auto& e : extensions) {
      if (e.id == 0) return std::unexpected("RTP header extension id 0 is reserved");
      if (one) {
        ext.push_back(static_cast<std::uint8_t>(e.id << 4 | (e.data.size() - 1)));
      } else {
        if (e.data.size() > 255) return std::unexpected("RTP header extension element longer than 255 bytes");
        ext.push_back(e.id);
        ext.push_back(static_cast<std::uint8_t>(e.data.size()));
      }
      ext.insert(ext.end(), e.data.begin(), e.data.end());
    }
    while (ext.size() % 4) ext.push_back(0);
  } else if (has_extension) {
    // The wire length is given in words, so a block of three bytes could not be described.
    if (extension_data.size() % 4) return std::unexpected("RTP extension block is not whole 32-bit words");
    ext = extension_data;
  }
  // Filling `extensions` is enough to set the X bit; has_extension matters when only the raw block
  // is to be written.
  const bool with_ext = has_extension || !extensions.empty();
  if (ext.size() / 4 > 0xFFFF) return std::unexpected("RTP extension block too long");
  Bytes out;
  out.reserve(FIXED_HEADER_SIZE + csrcs.size() * 4 + (with_ext ? 4 + ext.size() : 0) + payload.size() + padding);
  // CSRC count goes into the low four bits; the limit of 15 checked above keeps it from spilling
  // into the X bit.
  out.push_back(static_cast<std::uint8_t>(0x80 | (padding ? 0x20 : 0) | (with_ext ? 0x10 : 0) | csrcs.size()));
  out.push_back(static_cast<std::uint8_t>((marker ? 0x80 : 0) | payload_type));
  wr16(out, sequence);
  wr32(out, timestamp);
  wr32(out, ssrc);
  for (auto c : csrcs) wr32(out, c);
  if (with_ext) {
    wr16(out, profile);
    wr16(out, static_cast<std::uint16_t>(ext.size() / 4));
    out.insert(out.end(), ext.begin(), ext.end());
  }
  out.insert(out.end(), payload.begin(), payload.end());
  if (padding) {
    // Padding of 3 writes 00 00 03, and padding of 1 writes only the count byte.
    out.insert(out.end(), padding - 1u, 0);
    out.push_back(padding);
  }
  return out;
}

// Gives the first element with this id, or nullptr. The pointer goes into `extensions` and is
// invalid once that vector changes.
const HeaderExtension* RtpPacket::extension(std::uint8_t id) const {
  for (const auto& e : extensions)
    if (e.id == id) return &e;
  return nullptr;
}

bool is_rtcp(ByteView in) {
  if (in.size() < 2) return false;
  // The marker bit is part of the compared byte: type 111 with the marker is 239 and stays RTP,
  // while type 72 with the marker is 200 and counts as RTCP.
  return in[1] >= 192 && in[1] <= 223;
}

}  // namespace rtc::rtp
