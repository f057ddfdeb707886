/*
 * Draws random texts repeatedly and checks length, alphabet, distinctness and UUID layout, then
 * tests a large sample for an even spread. The outputs differ from run to run, so the statistical
 * checks leave margins that make chance failures negligible.
 */
#include "rand/rand.hpp"

#include <map>
#include <set>

#include <gtest/gtest.h>

namespace glacis {
namespace {

bool all_in(std::string_view s, std::string_view alphabet) { return s.find_first_not_of(alphabet) == std::string_view::npos; }

TEST(RandomTexts, LengthsAndAlphabets) {
  std::set<std::string> seen;
  bool id_has_extra = false;
  for (int i = 0; i < 200; ++i) {
    auto u = random_ufrag(), p = random_pwd(), id = random_candidate_id();
    EXPECT_EQ(u.size(), 16u);
    EXPECT_TRUE(all_in(u, RUNES_ALPHA)) << u;
    EXPECT_EQ(p.size(), 32u);
    EXPECT_TRUE(all_in(p, RUNES_ALPHA)) << p;
    ASSERT_EQ(id.size(), 42u);
    EXPECT_EQ(id.substr(0, 10), "candidate:");
    EXPECT_TRUE(all_in(id.substr(10), RUNES_CANDIDATE_ID_FOUNDATION)) << id;
    // 12 of the 64 characters are not letters, so a single id lacks them with a chance of about
    // (52/64)^32, or 0.1%; all 200 lacking them would point to a wrong alphabet.
    id_has_extra |= id.substr(10).find_first_of("0123456789/+") != std::string::npos;
    EXPECT_TRUE(seen.insert(u).second);
  }
  EXPECT_TRUE(id_has_extra);
  // Zero length returns before the alphabet is checked, so an empty alphabet is an error only when
  // characters are needed.
  EXPECT_EQ(random_string(0, ""), "");
  EXPECT_THROW(random_string(1, ""), std::invalid_argument);
  EXPECT_EQ(pick_random_chars(3, "\xe9"), "\xc3\xa9\xc3\xa9\xc3\xa9");  // byte 0xE9 is written as U+00E9
}

TEST(RandomTexts, MdnsNameIsUuidV4) {
  for (int i = 0; i < 100; ++i) {
    auto n = generate_mdns_name();
    ASSERT_EQ(n.size(), 42u) << n;
    EXPECT_EQ(n.substr(36), ".local");
    for (std::size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(n[k], '-') << n;
    EXPECT_EQ(n[14], '4') << n;
    EXPECT_NE(std::string_view("89ab").find(n[19]), std::string_view::npos) << n;
    std::string hex = n.substr(0, 36);
    std::erase(hex, '-');
    EXPECT_TRUE(all_in(hex, "0123456789abcdef")) << n;
  }
}

// Every character equally likely: over 52,000 draws each letter is expected 1,000 times; a biased
// index (e.g. a plain remainder of a byte) would push some letters far outside this band.
TEST(RandomTexts, UniformOverTheAlphabet) {
  std::map<char, int> count;
  for (char c : pick_random_chars(52000, RUNES_ALPHA)) ++count[c];
  ASSERT_EQ(count.size(), 52u);
  for (auto [c, n] : count) {
    // The standard deviation is about 31, so the band reaches more than six deviations either side
    // of 1,000.
    EXPECT_GT(n, 800) << c;
    EXPECT_LT(n, 1200) << c;
  }
  for (int i = 0; i < 1000; ++i) EXPECT_LT(random_below(3), 3u);
}

}  // namespace
}  // namespace glacis
