#pragma once
// Readable gtest output for Result<Json> comparisons: compare show(a) with show(b). An ordered
// value shows its keys in its own order, so comparing shows also compares key order.
#include <string>

#include "base/command.hpp"
#include "base/result.hpp"

namespace quillamar::testing {

inline std::string show(const Json& v) { return "value " + v.dump(); }
// A JSON text answer (see json_text_answer) shows as the value it stands for.
inline std::string show(const OrderedJson& v) { return "value " + json_text_value(v).dump(); }
inline std::string show(const std::unexpected<std::string>& e) { return "error " + e.error(); }
template <class J>
std::string show(const std::expected<J, std::string>& r) {
  return r ? show(*r) : "error " + r.error();
}

}  // namespace quillamar::testing
