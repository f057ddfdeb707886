// Fuzz target: one incoming signaling frame through the reader and the router, and every payload
// the router builds written out as the event emit would write it.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "p2p/messages.hpp"

using namespace quillamar::p2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = read_signaling_message(text, size);
  auto* in = std::get_if<IncomingMessage>(&read);
  if (!in) return 0;
  Route r = route_signaling_message(*in);
  auto dump = [](const quillamar::Json& j) { (void)j.dump(-1, ' ', false, quillamar::Json::error_handler_t::replace); };
  if (auto* e = std::get_if<EmitRoute>(&r)) dump(e->payload);
  if (auto* a = std::get_if<AnswerRoute>(&r)) dump(a->answer);
  if (auto* c = std::get_if<CandidateRoute>(&r)) {
    dump(c->candidate);
    if (c->init.sdp_mline_index && *c->init.sdp_mline_index > 65535) __builtin_trap();
  }
  if (auto* f = std::get_if<FileAcceptRoute>(&r)) dump(f->answer);
  return 0;
}
