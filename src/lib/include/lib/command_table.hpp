#pragma once
// The application's command table: every command the page may invoke, by exact name.
#include <span>
#include <string_view>

#include "base/command.hpp"

namespace quillamar {

// Matches the name exactly. Unknown: returns false without calling `resolve` (the shell answers
// "Command {} not found"). Synchronous: runs on the calling thread, resolves, returns true.
// Asynchronous: starts a task on the runtime that resolves later, returns true at once.
bool dispatch_command(Invocation inv, Resolver resolve);

// The fixed table (for tests and the catalogue check), ordered by name length.
std::span<const CommandEntry> command_table();

// The entry with exactly this name, or null. Compares only names of the same length.
const CommandEntry* find_command(std::string_view name);

}  // namespace quillamar
