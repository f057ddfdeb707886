#pragma once
// Shared by the chat-store and file command entries: reading one argument and answering null.
#include "base/command.hpp"

// Reads argument `key` with args::reader into `var`, or returns the reader's rejection text.
#define QUILLAMAR_ARG(var, reader, key) \
  auto var = args::reader(inv, key);    \
  if (!var) return fail(var.error())

namespace quillamar {

inline Result<Json> answer_null(const Result<void>& r) {
  if (!r) return fail(r.error());
  return Json(nullptr);
}

}  // namespace quillamar
