#pragma once
// Shared by the chat-store and file command entries: answering null.
#include "base/command.hpp"

namespace quillamar {

inline CommandResult answer_null(const Result<void>& r) {
  if (!r) return fail(r.error());
  return OrderedJson(nullptr);
}

}  // namespace quillamar
