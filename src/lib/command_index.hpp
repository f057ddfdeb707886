#pragma once
// The command table's lookup structure, built at compile time: the rows ordered by name length
// plus, for every length, the range of rows that have it. A lookup jumps to the range of the
// name's length and compares only those names; nothing is built or allocated at run time.
#include <utility>
#include <array>
#include <cstddef>
#include <cstdint>

#include "base/command.hpp"

namespace quillamar {

inline constexpr size_t kMaxCommandNameLength = 63;

template <size_t N>
struct CommandIndex {
  std::array<CommandEntry, N> rows{};
  std::array<uint16_t, kMaxCommandNameLength + 2> start{};  // rows of length L: [start[L], start[L+1])

  constexpr const CommandEntry* find(std::string_view name) const {
    if (name.size() > kMaxCommandNameLength) return nullptr;
    for (size_t i = start[name.size()]; i < start[name.size() + 1]; ++i)
      if (rows[i].name == name) return &rows[i];
    return nullptr;
  }
};

// Fails to compile (a throw in a constant evaluation) on an empty, overlong or repeated name.
// (Whether a row sets exactly one handler cannot be tested here: GCC does not fold the address of
// an external function against null; the table test checks it.)
template <size_t N>
consteval CommandIndex<N> make_command_index(std::array<CommandEntry, N> rows) {
  CommandIndex<N> idx;
  for (const auto& r : rows) {
    if (r.name.empty() || r.name.size() > kMaxCommandNameLength) throw "command name length out of range";
  }
  for (size_t i = 1; i < N; ++i)  // insertion sort by length: stable, and usable at compile time
    for (size_t j = i; j > 0 && rows[j - 1].name.size() > rows[j].name.size(); --j) std::swap(rows[j - 1], rows[j]);
  for (size_t i = 1; i < N; ++i)
    for (size_t j = i; j-- > 0 && rows[j].name.size() == rows[i].name.size();)
      if (rows[j].name == rows[i].name) throw "command name registered twice";
  idx.rows = rows;
  size_t i = 0;
  for (size_t len = 0; len <= kMaxCommandNameLength + 1; ++len) {
    idx.start[len] = static_cast<uint16_t>(i);
    while (i < N && rows[i].name.size() == len) ++i;
  }
  return idx;
}

}  // namespace quillamar
