/*
 * Checks the text helpers on table-like cases, with emphasis on multi-byte white space and
 * malformed UTF-8.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace quillamar {
namespace {

TEST(TrimUnicodeWs, BothEndsOnlyWhiteSpaceCodePoints) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\u00a0\u2003x\u3000\u2029", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not White_Space
      {"x\xc2", "x\xc2"},                  // a broken sequence at the end stays
      {"\xe3\x80", "\xe3\x80"},
      {"   ", ""},
      {"", ""},
      {"\u00e9", "\u00e9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim_unicode_ws(in), want) << in;
}

TEST(Utf8, Validity) {
  for (const char* ok : {"", "abc", "\u00e9\u20ac\U0001F600"}) EXPECT_TRUE(is_valid_utf8(ok)) << ok;
  // In order: a cut-off sequence, an overlong slash, a surrogate, U+110000 just past the last code
  // point, and a byte that cannot start a sequence.
  for (const char* bad : {"\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff"})
    EXPECT_FALSE(is_valid_utf8(bad));
}

TEST(TrimTrailingSlashes, EveryTrailingSlashOnly) {
  EXPECT_EQ(trim_trailing_slashes("https://a//"), "https://a");
  // The final space shields the slash, since this function does not trim white space.
  EXPECT_EQ(trim_trailing_slashes(" /a/ "), " /a/ ");
  EXPECT_EQ(trim_trailing_slashes("///"), "");
}

}  // namespace
}  // namespace quillamar
