/*
 * Checks the upload calls against a Standin service, and the pure helpers for MIME types, path
 * segments and server answers directly. A fixture test writes a file into a temporary directory,
 * posts it through the fixture's target, then reads the request the Standin recorded to check its
 * path, headers and form parts. Errors found on this side are expected as a failed Result, while a
 * refusal by the service is expected as a JSON value with ok set to false. Most comparisons of
 * whole results pass both sides through show.
 */
#include "lib/upload.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../../tests/standin/result_print.hpp"
#include "../../tests/standin/standin.hpp"

namespace quillamar {
namespace {

namespace fs = std::filesystem;
using testing::show;
using testing::Standin;

// The process id in the directory name keeps test programs running at the same time apart. Tests
// within one process share that path in turn, so TearDown has to remove it for the next test to
// start empty.
class Upload : public ::testing::Test {
 protected:
  Standin svc;
  fs::path dir = fs::temp_directory_path() / ("upload_test_" + std::to_string(::getpid()));
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
  UploadTarget target() const { return {svc.base(), "standin-token"}; }
  // The stream is a temporary, so the file is flushed and closed before its path is returned.
  // Binary mode keeps the bytes exactly as given.
  std::string make_file(const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  }
  // A sparse file of `size` bytes (zeros), cheap to create at any size.
  std::string sized_file(const std::string& name, uint64_t size) {
    // resize_file needs an existing file, hence the empty one first.
    std::string p = make_file(name, "");
    fs::resize_file(p, size);
    return p;
  }
};

// Case is ignored and just the last extension counts, so x.tar.gz is judged by gz and gets the
// general type. A dot in a directory name, a name that is nothing but ".png" and a trailing dot
// count as having no extension.
TEST(UploadMime, ByExtensionOfThePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b.png", "image/png"},          {"/a/B.JPG", "image/jpeg"},   {"x.jpeg", "image/jpeg"},
      {"x.gif", "image/gif"},             {"x.webp", "image/webp"},     {"x.webm", "video/webm"},
      {"x.mp4", "video/mp4"},             {"x.M4V", "video/mp4"},       {"x.mov", "video/quicktime"},
      {"x.mp3", "audio/mpeg"},            {"x.pdf", "application/pdf"}, {"x.tar.gz", "application/octet-stream"},
      {"/a.png/noext", "application/octet-stream"}, {"/a/.png", "application/octet-stream"},
      {"x.", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(upload_mime_type(path), type) << path;
}

// Encoding works on UTF-8 bytes with upper-case hex: "ą" is the two bytes C4 85 and becomes
// %C4%85. The slash is encoded too, so an id stays one path segment.
TEST(UploadPath, IdsArePercentEncodedSegments) {
  EXPECT_EQ(percent_encode_segment("abc-1_2.x~"), "abc-1_2.x~");
  EXPECT_EQ(percent_encode_segment("a/b?c#d e%"), "a%2Fb%3Fc%23d%20e%25");
  EXPECT_EQ(percent_encode_segment("ą"), "%C4%85");
}

TEST_F(Upload, ChannelMessageCarriesItsPartsInOrder) {
  // The length 6 must be passed: the literal starts with a NUL byte, and without the length the
  // string would be empty.
  std::string path = make_file("photo.JPG", std::string("\x00\xFFjpeg", 6));
  // Both ids hold a character with a meaning in URLs, so the recorded path shows whether they were
  // encoded. The service's answer carries the server id in its plain form again.
  auto r = post_message_with_file(target(), {"s/1", "c?1", "Jonas", "", path, " kitas.png "});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["ok"], true);
  EXPECT_EQ((*r)["server_id"], "s/1");
  Json seen = svc.last_request();
  EXPECT_EQ(seen["path"], "/api/servers/s%2F1/channels/c%3F1/messages");
  EXPECT_EQ(seen["headers"]["authorization"], "Bearer standin-token");
  const Json& parts = seen["parts"];
  // This has to be an ASSERT, because the lines below index parts 0 to 3.
  ASSERT_EQ(parts.size(), 4u);
  const char* names[] = {"author", "text", "image_filename", "file"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(parts[i]["name"], names[i]);
  EXPECT_EQ(parts[0]["text"], "Jonas");
  EXPECT_EQ(parts[1]["text"], "") << "a channel text is sent unchanged, even empty";
  // A name that is more than blanks keeps its outer spaces, both in the text field and as the file
  // part's name.
  EXPECT_EQ(parts[2]["text"], " kitas.png ");
  EXPECT_EQ(parts[3]["filename"], " kitas.png ");
  EXPECT_EQ(parts[3]["contentType"], "image/jpeg") << "the type follows the path";
  EXPECT_EQ(parts[3]["size"], 6);
}

TEST_F(Upload, DirectMessageNamesAndTexts) {
  std::string path = make_file("notes.pdf", "%PDF");
  // Unlike a channel text, an empty or blank direct message text is replaced by the placeholder
  // "(failas)".
  for (const char* text : {"", " \t "}) {
    auto r = post_dm_with_file(target(), {"f 1", text, path, "   "});
    ASSERT_TRUE(r) << r.error();
    Json seen = svc.last_request();
    EXPECT_EQ(seen["path"], "/api/dms/f%201/messages");
    ASSERT_EQ(seen["parts"].size(), 3u);
    EXPECT_EQ(seen["parts"][0]["name"], "text");
    EXPECT_EQ(seen["parts"][0]["text"], "(failas)");
    EXPECT_EQ(seen["parts"][1]["text"], "notes.pdf") << "a blank name falls back to the path's file name";
    EXPECT_EQ(seen["parts"][2]["filename"], "notes.pdf");
    EXPECT_EQ(seen["parts"][2]["contentType"], "application/pdf");
  }
}

// A file of exactly kDmUploadLimit bytes goes through and one byte more is refused. Channel
// messages have their own larger limit and their own error text.
TEST_F(Upload, SizeLimitsAreInclusive) {
  std::string exact = sized_file("exact.bin", kDmUploadLimit);
  auto ok = post_dm_with_file(target(), {"f1", "x", exact, ""});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(svc.last_request()["parts"][2]["size"], kDmUploadLimit);
  // Counted after the accepted upload, so that the two refusals below must leave the number
  // unchanged.
  size_t before = svc.requests().size();
  std::string dm_over = sized_file("over_dm.bin", kDmUploadLimit + 1);
  EXPECT_EQ(show(post_dm_with_file(target(), {"f1", "x", dm_over, ""})), show(fail("Failas per didelis (max 15MB)")));
  std::string ch_over = sized_file("over_ch.bin", kChannelUploadLimit + 1);
  EXPECT_EQ(show(post_message_with_file(target(), {"s", "c", "a", "t", ch_over, ""})), show(fail("Failas per didelis (max 100MB)")));
  EXPECT_EQ(svc.requests().size(), before) << "refused files are never sent";
}

TEST_F(Upload, LocalAndTransportFailures) {
  auto missing = post_dm_with_file(target(), {"f1", "x", (dir / "nope.png").string(), ""});
  EXPECT_EQ(show(missing), show(fail("Nepavyko skaityti: No such file or directory (os error 2)")));
  // The file does not exist, yet the id error is expected, so ids must be checked before the file
  // is read. Percent-encoding leaves dots alone, and a segment of "." or ".." would change which
  // path the URL means.
  for (const char* id : {".", ".."}) {
    EXPECT_EQ(show(post_dm_with_file(target(), {id, "x", (dir / "nope.png").string(), ""})),
              show(fail(std::string("Netinkamas identifikatorius: ") + id)));
    EXPECT_EQ(show(post_message_with_file(target(), {"s", id, "a", "x", (dir / "nope.png").string(), ""})),
              show(fail(std::string("Netinkamas identifikatorius: ") + id)));
  }
  // For a directory just the prefix is compared, leaving the system's own wording open.
  auto folder = post_dm_with_file(target(), {"f1", "x", dir.string(), ""});
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("Nepavyko skaityti: ")) << folder.error();

  std::string path = make_file("a.png", "png");
  // The answer is held back for 5000 ms while the call allows 300 ms, so the call has to end by
  // its own time limit.
  svc.script({{"path", "/api/dms/f1/messages"}, {"stallMs", 5000}});
  auto slow = post_dm_with_file(target(), {"f1", "x", path, ""}, std::chrono::milliseconds(300));
  ASSERT_FALSE(slow);
  // Leaving out the first letter matches both "Timeout" and "timeout".
  EXPECT_NE(slow.error().find("imeout"), std::string::npos) << slow.error();
}

TEST(UploadAnswer, ServiceAnswers) {
  struct Case {
    long status;
    std::string body;
    Result<Json> answer;
  };
  // For an object the status decides ok: 201 turns a body's false into true. An error status uses
  // the body's error text or else builds one from the status, with "klaida" for 599. Arrays and
  // strings pass unchanged, even with 502. In the last two cases the six bytes before the bad one
  // are plain ASCII, hence index 6: E0 is followed by a quote and is invalid, while C4 ends the
  // input and is incomplete.
  const std::vector<Case> cases = {
      {201, R"({"id":"m1","ok":false})", Json{{"id", "m1"}, {"ok", true}}},
      {413, "", Json{{"ok", false}, {"error", "Serveris 413 – Payload Too Large"}}},
      {500, R"({"error":"Pilna"})", Json{{"ok", false}, {"error", "Pilna"}}},
      {599, "not json", Json{{"ok", false}, {"error", "Serveris 599 – klaida"}}},
      {200, "[1]", Json::array({1})},
      {502, "\"down\"", Json("down")},
      {200, "{\"a\":\"\xE0\"}", fail("invalid utf-8 sequence of 1 bytes from index 6")},
      {200, "{\"a\":\"\xC4", fail("incomplete utf-8 byte sequence from index 6")},
  };
  for (const auto& c : cases) EXPECT_EQ(show(upload_answer(c.status, c.body)), show(c.answer)) << c.status << " " << c.body;
}

TEST_F(Upload, ServiceRefusalIsAnAnswer) {
  std::string path = make_file("a.gif", "GIF89a");
  // The scripted 413 serves one request, so the second post below reaches the service's ordinary
  // token check.
  svc.script({{"path", "/api/servers/s/channels/c/messages"}, {"status", 413}, {"times", 1}});
  auto r = post_message_with_file(target(), {"s", "c", "a", "t", path, ""});
  EXPECT_EQ(show(r), show(Json{{"ok", false}, {"error", "Serveris 413 – Payload Too Large"}}));
  auto bad_token = post_message_with_file({svc.base(), "other"}, {"s", "c", "a", "t", path, ""});
  EXPECT_EQ(show(bad_token), show(Json{{"ok", false}, {"error", "Unauthorized"}}));
}

}  // namespace
}  // namespace quillamar
