/*
 * Pins the texts and numbers that IceError shows to callers. A table pairs each error with its
 * expected display text, debug text and cause, and one loop compares all three. The checks after
 * it fix name lookup and the numeric values of two kinds.
 */
#include "util/ice_error.hpp"

#include <gtest/gtest.h>

namespace glacis {
namespace {

TEST(IceErrorTexts, DisplayDebugAndCause) {
  struct Case {
    IceError e;
    std::string display, debug;
    // The cause follows no single rule: parse_int("x") gives the bare text, io("x") gives "io
    // error: x" with its prefix, and other("x") gives none although it carries a text.
    std::optional<std::string> cause;
  } cases[] = {
      {IceErrorKind::ErrUnknownType, "Unknown type", "ErrUnknownType", std::nullopt},
      {IceErrorKind::ErrWriting, "error writing to", "ErrWriting", std::nullopt},
      {IceErrorKind::ErrClosed, "the agent is closed", "ErrClosed", std::nullopt},
      {IceErrorKind::ErrUrlParse, "relative URL without a base", "ErrUrlParse", std::nullopt},
      {IceErrorKind::ErrCandidateIpNotFound, "Candidate IP could not be found", "ErrCandidateIpNotFound", std::nullopt},
      {IceErrorKind::ErrInvalidMulticastDnshostName,
       "invalid mDNS host name, must end with .local and can only contain a single '.'", "ErrInvalidMulticastDnshostName", std::nullopt},
      {IceError::parse_int("invalid digit found in string"), "parse int: invalid digit found in string",
       "ParseInt(\"invalid digit found in string\")", "invalid digit found in string"},
      {IceError::parse_ip("bad"), "parse addr: bad", "ParseIp(\"bad\")", "bad"},
      {IceError::io("broken pipe"), "io error: broken pipe", "Io(\"broken pipe\")", "io error: broken pipe"},
      {IceError::util("send failed"), "send failed", "Util(\"send failed\")", "send failed"},
      {IceError::other("x"), "x", "Other(\"x\")", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.display);
    EXPECT_EQ(c.e.debug(), c.debug);
    EXPECT_EQ(c.e.cause(), c.cause) << c.debug;
  }
  EXPECT_EQ(ice_error_name(IceErrorKind::ErrAttributeTooShortIceCandidate), "ErrAttributeTooShortIceCandidate");
  // Adding or removing a kind before these two in the enum shifts the implicit numbers after it
  // and fails here.
  EXPECT_EQ(static_cast<int>(IceErrorKind::Other), 64);
  EXPECT_EQ(static_cast<int>(IceErrorKind::ParseInt), 56);
  EXPECT_EQ(ice_error_name(IceErrorKind::ErrCandidateIpNotFound), "ErrCandidateIpNotFound");
}

}  // namespace
}  // namespace glacis
