// libFuzzer target: STUN decoding, every typed reader, integrity and fingerprint checks.
#include <cstddef>
#include <cstdint>

#include "stun/message.hpp"

// Reader results are discarded because an error value is a valid outcome for arbitrary input; a
// run fails only by crashing or reaching a trap.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace glacis::stun;
  const ByteView in(data, size);
  // Taken before decoding so the two verdicts on the same bytes can be compared. The reverse is
  // allowed: a packet may pass the quick test and still have a broken attribute.
  const bool quick = is_stun_message(in);
  auto m = Message::decode(in);
  if (!m) return 0;
  if (!quick) __builtin_trap();  // everything decode accepts passes the demultiplexing test
  (void)m->username();
  (void)m->realm();
  (void)m->nonce();
  (void)m->software();
  (void)m->xor_mapped_address();
  (void)m->xor_address(attr::XOR_RELAYED_ADDRESS);
  (void)m->xor_address(attr::XOR_PEER_ADDRESS);
  (void)m->mapped_address();
  (void)m->priority();
  (void)m->ice_controlling();
  (void)m->ice_controlled();
  (void)m->lifetime();
  (void)m->requested_transport();
  (void)m->channel_number();
  (void)m->data();
  (void)m->error_code();
  (void)m->unknown_comprehension_required();
  (void)m->check_message_integrity(std::string_view("fuzz-password"));
  const auto key = long_term_key("user", "realm", "pass");
  (void)m->check_message_integrity(ByteView(key));
  (void)m->check_fingerprint();
  // Re-encoding what was decoded gives the same bytes.
  Message again(m->type(), m->transaction_id());
  for (const auto& a : m->attributes()) {
    if (!again.add(a.type, ByteView(m->bytes().data() + a.offset, a.length))) return 0;
  }
  // Compares the number of attributes only. Input padding may hold any bytes, while add() writes
  // zeros.
  if (again.attributes().size() != m->attributes().size()) __builtin_trap();
  return 0;
}
