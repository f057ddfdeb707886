/*
 * Converts RTCP compound packets between wire bytes and typed values. For reading, the buffer is
 * walked from length word to length word, padding is taken off, and each body goes to the reader
 * for its type, while other types are kept as raw bytes. The first error abandons the whole
 * compound, so callers never get a partial list. For writing, every typed packet is appended to
 * one buffer as a header with an empty length, then its body, and finish pads it and fills in the
 * length. No state is kept between calls.
 */
#include "rtcp/packet.hpp"

namespace rtc::rtcp {
namespace {

std::uint16_t rd16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
// Reads big-endian and checks no bounds, so callers must have four bytes available. The casts come
// before the shifts because a byte would otherwise be promoted to signed int, where a shift by 24
// can reach the sign bit.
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

constexpr std::size_t REPORT_BLOCK_SIZE = 24;

ReportBlock read_block(const std::uint8_t* p) {
  ReportBlock r;
  r.ssrc = rd32(p);
  r.fraction_lost = p[4];
  std::uint32_t lost = static_cast<std::uint32_t>(p[5]) << 16 | static_cast<std::uint32_t>(p[6]) << 8 | p[7];
  // Bytes ff ff fe read as 0xFFFFFE; bit 23 is set, so the value becomes 0xFFFFFFFE, which is -2.
  if (lost & 0x800000) lost |= 0xFF000000;  // sign-extend the 24-bit count
  r.cumulative_lost = static_cast<std::int32_t>(lost);
  r.highest_sequence = rd32(p + 8);
  r.jitter = rd32(p + 12);
  r.last_sr = rd32(p + 16);
  r.delay_since_last_sr = rd32(p + 20);
  return r;
}

void write_block(Bytes& b, const ReportBlock& r) {
  wr32(b, r.ssrc);
  // Cumulative loss is clamped to the 24-bit signed range (RFC 3550 §6.4.1).
  std::int32_t lost = r.cumulative_lost;
  // Clamping has to come before the mask below: 0x7FFFFFFF merely cut to 24 bits would be read
  // back as -1.
  if (lost > 0x7FFFFF) lost = 0x7FFFFF;
  if (lost < -0x800000) lost = -0x800000;
  const auto u = static_cast<std::uint32_t>(lost);
  // The fraction and the loss share a word. The mask clears the upper sign bits, which would
  // otherwise overwrite the fraction: 5 and -2 give 0x05FFFFFE.
  wr32(b, static_cast<std::uint32_t>(r.fraction_lost) << 24 | (u & 0xFFFFFF));
  wr32(b, r.highest_sequence);
  wr32(b, r.jitter);
  wr32(b, r.last_sr);
  wr32(b, r.delay_since_last_sr);
}

// count comes from the five-bit header field, so at most 744 bytes are asked for. Bytes after the
// last block are ignored and do not survive a rebuild.
std::expected<std::vector<ReportBlock>, std::string> read_blocks(ByteView body, std::size_t count) {
  if (body.size() < count * REPORT_BLOCK_SIZE) return std::unexpected("RTCP report blocks run past their packet");
  std::vector<ReportBlock> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(read_block(body.data() + i * REPORT_BLOCK_SIZE));
  return out;
}

// Reads count chunks, keeping only the CNAME of each. Offsets are relative to the body, which
// starts on a word boundary, so pos % 4 finds the padding. pos never passes body.size(), which
// keeps the subtractions in the checks from wrapping.
std::expected<Sdes, std::string> read_sdes(ByteView body, std::size_t count) {
  Sdes s;
  std::size_t pos = 0;
  for (std::size_t c = 0; c < count; ++c) {
    if (body.size() - pos < 4) return std::unexpected("RTCP SDES chunk runs past its packet");
    SdesChunk chunk;
    chunk.ssrc = rd32(&body[pos]);
    pos += 4;
    // Items until a null type byte, then padding to the next 32-bit boundary (RFC 3550 §6.5).
    for (;;) {
      if (pos >= body.size()) return std::unexpected("RTCP SDES chunk has no end marker");
      const std::uint8_t type = body[pos];
      if (type == 0) {
        // The marker is consumed before aligning. For the CNAME alice it sits at offset 4 + 2 + 5
        // = 11, so pos becomes 12 and no more padding is read.
        ++pos;
        while (pos % 4) {
          if (pos >= body.size()) return std::unexpected("RTCP SDES chunk padding runs past its packet");
          ++pos;
        }
        break;
      }
      if (body.size() - pos < 2) return std::unexpected("RTCP SDES item header runs past its packet");
      const std::size_t len = body[pos + 1];
      pos += 2;
      if (body.size() - pos < len) return std::unexpected("RTCP SDES item runs past its packet");
      // If a chunk repeats the CNAME item, the later one replaces the earlier.
      if (type == SDES_CNAME) chunk.cname.assign(reinterpret_cast<const char*>(&body[pos]), len);
      pos += len;
    }
    s.chunks.push_back(std::move(chunk));
  }
  return s;
}

std::expected<Bye, std::string> read_bye(ByteView body, std::size_t count) {
  Bye b;
  if (body.size() < count * 4) return std::unexpected("RTCP BYE SSRC list runs past its packet");
  for (std::size_t i = 0; i < count; ++i) b.ssrcs.push_back(rd32(&body[i * 4]));
  const std::size_t pos = count * 4;
  // The reason is optional and exists only if bytes remain after the SSRCs. Its first byte is the
  // length; what follows the text is padding and is ignored.
  if (pos < body.size()) {
    const std::size_t len = body[pos];
    if (body.size() - pos - 1 < len) return std::unexpected("RTCP BYE reason runs past its packet");
    b.reason.assign(reinterpret_cast<const char*>(&body[pos + 1]), len);
  }
  return b;
}

// Writes header + body, padding the body to whole words, and fixes the length word.
void finish(Bytes& out, std::size_t start) {
  while ((out.size() - start) % 4) out.push_back(0);
  // The length word counts 32-bit words less one: a receiver report without blocks is 8 bytes and
  // stores 1. parse_compound adds the one back.
  const std::size_t words = (out.size() - start) / 4 - 1;
  out[start + 2] = static_cast<std::uint8_t>(words >> 8);
  out[start + 3] = static_cast<std::uint8_t>(words);
}

// Sets version 2 with the padding bit clear. count must be at most 31 or it would spill into that
// bit; callers check this first. The two zero bytes are the length that finish overwrites.
void header(Bytes& out, std::size_t count, std::uint8_t type) {
  out.push_back(static_cast<std::uint8_t>(0x80 | count));
  out.push_back(type);
  wr16(out, 0);
}

}  // namespace

std::expected<std::vector<Packet>, std::string> parse_compound(ByteView in) {
  std::vector<Packet> out;
  if (in.empty()) return std::unexpected("RTCP compound packet is empty");
  std::size_t pos = 0;
  while (pos < in.size()) {
    if (in.size() - pos < 4) return std::unexpected("RTCP header runs past the compound packet");
    const std::uint8_t b0 = in[pos];
    if ((b0 >> 6) != 2) return std::unexpected("RTCP version is not 2");
    const std::size_t count = b0 & 0x1F;
    const std::uint8_t type = in[pos + 1];
    // The size includes the header: 0x000c gives (12 + 1) * 4 = 52 bytes. It is at least 4, so the
    // loop always advances.
    const std::size_t size = (static_cast<std::size_t>(rd16(&in[pos + 2])) + 1) * 4;
    if (in.size() - pos < size) return std::unexpected("RTCP length runs past the compound packet");
    ByteView whole = in.subspan(pos, size);
    ByteView body = whole.subspan(4);
    if (b0 & 0x20) {
      // RFC 3550 §6.4.1: only the last packet of a compound may be padded; the count is the last byte.
      if (pos + size != in.size()) return std::unexpected("RTCP padding on a packet that is not last");
      // The count includes its own byte. Limiting it to the body keeps the header from being cut:
      // an 8-byte body ending in 4 leaves 4 bytes.
      const std::size_t n = whole.back();
      if (n == 0 || n > body.size()) return std::unexpected("RTCP padding count is zero or larger than the packet");
      body = body.first(body.size() - n);
    }
    switch (type) {
      case PT_SR: {
        // The fixed part is the SSRC plus 20 bytes of sender info; report blocks start at offset
        // 24.
        if (body.size() < 24) return std::unexpected("RTCP sender report shorter than its sender info");
        SenderReport sr;
        sr.ssrc = rd32(&body[0]);
        // The upper half is widened to 64 bits first, as a 32-bit value cannot be shifted by 32.
        sr.ntp_timestamp = static_cast<std::uint64_t>(rd32(&body[4])) << 32 | rd32(&body[8]);
        sr.rtp_timestamp = rd32(&body[12]);
        sr.packet_count = rd32(&body[16]);
        sr.octet_count = rd32(&body[20]);
        auto blocks = read_blocks(body.subspan(24), count);
        if (!blocks) return std::unexpected(blocks.error());
        sr.reports = std::move(*blocks);
        out.emplace_back(std::move(sr));
        break;
      }
      case PT_RR: {
        if (body.size() < 4) return std::unexpected("RTCP receiver report shorter than its SSRC");
        ReceiverReport rr;
        rr.ssrc = rd32(&body[0]);
        auto blocks = read_blocks(body.subspan(4), count);
        if (!blocks) return std::unexpected(blocks.error());
        rr.reports = std::move(*blocks);
        out.emplace_back(std::move(rr));
        break;
      }
      case PT_SDES: {
        auto s = read_sdes(body, count);
        if (!s) return std::unexpected(s.error());
        out.emplace_back(std::move(*s));
        break;
      }
      case PT_BYE: {
        auto b = read_bye(body, count);
        if (!b) return std::unexpected(b.error());
        out.emplace_back(std::move(*b));
        break;
      }
      default:
        // Takes the whole packet, with header and any padding, so that build_compound can write it
        // back byte for byte.
        out.emplace_back(Unknown{type, Bytes(whole.begin(), whole.end())});
    }
    pos += size;
  }
  return out;
}

// Writes the packets in the given order and returns an error, with no bytes, at the first one the
// format cannot hold. An empty list gives an empty buffer, which parse_compound refuses.
std::expected<Bytes, std::string> build_compound(const std::vector<Packet>& packets) {
  Bytes out;
  for (const auto& p : packets) {
    const std::size_t start = out.size();
    if (const auto* sr = std::get_if<SenderReport>(&p)) {
      if (sr->reports.size() > 31) return std::unexpected("RTCP sender report holds more than 31 report blocks");
      header(out, sr->reports.size(), PT_SR);
      wr32(out, sr->ssrc);
      wr32(out, static_cast<std::uint32_t>(sr->ntp_timestamp >> 32));
      wr32(out, static_cast<std::uint32_t>(sr->ntp_timestamp));
      wr32(out, sr->rtp_timestamp);
      wr32(out, sr->packet_count);
      wr32(out, sr->octet_count);
      for (const auto& r : sr->reports) write_block(out, r);
    } else if (const auto* rr = std::get_if<ReceiverReport>(&p)) {
      if (rr->reports.size() > 31) return std::unexpected("RTCP receiver report holds more than 31 report blocks");
      header(out, rr->reports.size(), PT_RR);
      wr32(out, rr->ssrc);
      for (const auto& r : rr->reports) write_block(out, r);
    } else if (const auto* s = std::get_if<Sdes>(&p)) {
      if (s->chunks.size() > 31) return std::unexpected("RTCP SDES holds more than 31 chunks");
      header(out, s->chunks.size(), PT_SDES);
      for (const auto& c : s->chunks) {
        if (c.cname.size() > 255) return std::unexpected("RTCP SDES CNAME longer than 255 bytes");
        wr32(out, c.ssrc);
        // An empty CNAME writes no item, so the chunk is its SSRC and four null bytes and reads
        // back as empty.
        if (!c.cname.empty()) {
          out.push_back(SDES_CNAME);
          out.push_back(static_cast<std::uint8_t>(c.cname.size()));
          out.insert(out.end(), c.cname.begin(), c.cname.end());
        }
        // The null item ends the chunk; at least one null byte, then to a word boundary.
        out.push_back(0);
        while ((out.size() - start) % 4) out.push_back(0);
      }
    } else if (const auto* b = std::get_if<Bye>(&p)) {
      if (b->ssrcs.size() > 31) return std::unexpected("RTCP BYE holds more than 31 SSRCs");
      if (b->reason.size() > 255) return std::unexpected("RTCP BYE reason longer than 255 bytes");
      header(out, b->ssrcs.size(), PT_BYE);
      for (auto s : b->ssrcs) wr32(out, s);
      // An empty reason writes no length byte. Otherwise finish pads after the text; bye needs
      // none, being 1 + 3 bytes.
      if (!b->reason.empty()) {
        out.push_back(static_cast<std::uint8_t>(b->reason.size()));
        out.insert(out.end(), b->reason.begin(), b->reason.end());
      }
    } else {
      const auto& u = std::get<Unknown>(p);
      // Raw packets bypass finish, so they must already be whole words for the next header to
      // start on a boundary.
      if (u.raw.size() < 4 || u.raw.size() % 4) return std::unexpected("RTCP raw packet is not whole 32-bit words");
      out.insert(out.end(), u.raw.begin(), u.raw.end());
      continue;  // its own length word stands
    }
    finish(out, start);
    if ((out.size() - start) / 4 - 1 > 0xFFFF) return std::unexpected("RTCP packet too long");
  }
  return out;
}

}  // namespace rtc::rtcp
