#pragma once
// Readable gtest output for Result<Json> comparisons: compare show(a) with show(b).
#include <string>

#include "base/result.hpp"

namespace quillamar::testing {

inline std::string show(const Result<Json>& r) { return r ? "value " + r->dump() : "error " + r.error(); }

}  // namespace quillamar::testing
