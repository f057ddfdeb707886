// libFuzzer target: the candidate line parser; whatever it accepts must print as a line that parses
// back to the same candidate.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "candidate/candidate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto c = glacis::parse_candidate_line(line);
  if (!c) {
    (void)c.error().display();
    return 0;
  }
  (void)(*c)->display();
  const auto text = (*c)->format_candidate_line();
  auto again = glacis::parse_candidate_line(text);
  if (!again || !(*again)->same_as(**c) || (*again)->priority() != (*c)->priority() ||
      (*again)->foundation() != (*c)->foundation())
    __builtin_trap();
  return 0;
}
