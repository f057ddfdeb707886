/*
 * Checks the file commands from the bottom up: base64 and data URL parsing, name handling, the
 * functions in files.hpp, then a few commands through the dispatcher. File tests work on real
 * files under a temporary home, so received files land in its Documents and Downloads folders.
 * Dialogs and the opener are replaced by a scripted shell that records what it was asked. Error
 * checks often compare just the prefix, because the rest is detail from a lower layer.
 */
#include "files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "files_test_util.hpp"

#include "base/codec.hpp"
#include "files_commands.hpp"
#include "base/runtime.hpp"
#include "base/testing/fake_shell.hpp"
#include "lib/testing/invoke.hpp"
#include "base/testing/temp_home.hpp"

namespace quillamar {
namespace {

namespace fs = std::filesystem;
using testing::entries_starting;
using testing::put;
using testing::slurp;


// The fake shell with scripted dialogs and opener.
class DialogShell : public testing::FakeShell {
 public:
  // An empty list plays a dialog closed without a choice, as does an unset save_answer.
  std::vector<fs::path> open_answer;
  std::optional<fs::path> save_answer;
  Result<void> open_path_result = {};
  // One entry per dialog shown, so a test can also prove that no dialog came up.
  std::vector<OpenDialogOptions> open_asked;
  std::vector<SaveDialogOptions> save_asked;

  std::vector<fs::path> open_file_dialog(const OpenDialogOptions& o) override {
    // Covers the scripted answer and the record while a dialog call runs; the tests touch these
    // fields directly between calls.
    std::lock_guard lk(m_);
    open_asked.push_back(o);
    return open_answer;
  }
  std::optional<fs::path> save_file_dialog(const SaveDialogOptions& o) override {
    std::lock_guard lk(m_);
    save_asked.push_back(o);
    return save_answer;
  }
  Result<void> open_path(const fs::path&) override { return open_path_result; }

 private:
  std::mutex m_;
};

TEST(FilesCodec, Base64Strict) {
  struct Enc {
    std::string in, out;
  };
  // Inputs of one, two and three bytes give two, one and no padding signs. The last input holds a
  // zero byte, so its length is passed explicitly; a plain literal would end after \xFF.
  for (const auto& c : std::vector<Enc>{{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\xFF\x00\x10", 3), "/wAQ"}})
    EXPECT_EQ(base64_encode(c.in), c.out);
  EXPECT_EQ(*base64_decode("Zm9vYg=="), "foob");
  EXPECT_EQ(*base64_decode(""), "");
  // Padding must be present, final and exact, and whitespace is refused. "Zh==" fails although its
  // shape is right: h is 33, binary 100001, and its low four bits belong to no byte, so they must
  // be zero. "Zm9=" fails likewise on its last two bits.
  for (const char* bad : {"Zg", "Zg=", "Zg==\n", "Zh==", "Zm9=", "Z===", "Zm9v YmFy", "Zm9v====", "=Zg=", "Zg==Zg=="})
    EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(FilesCodec, DataUrls) {
  struct Case {
    std::string in;
    std::string type, bytes, error;
  };
  // An empty error marks a case that must parse. The scheme is matched exactly, without case
  // folding or trimming, and parameters before ";base64" stay part of the type.
  const std::vector<Case> cases = {
      {"data:image/png;base64,AAEC", "image/png", std::string("\0\1\2", 3), ""},
      {"data:text/plain;charset=utf-8;base64,aGk=", "text/plain;charset=utf-8", "hi", ""},
      {"data:;base64,", "", "", ""},
      {"DATA:image/png;base64,AA==", "", "", "Ne data: URL"},
      {" data:image/png;base64,AA==", "", "", "Ne data: URL"},
      {"data:text/plain,hi", "", "", "Neteisingas data: formatas"},
      {"data:image/png;base64,AA=", "", "", "Base64: "},
  };
  for (const auto& c : cases) {
    auto r = parse_data_url(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error();
      EXPECT_EQ(r->first, c.type);
      EXPECT_EQ(r->second, c.bytes);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
      // The prefix alone is not enough here: the decoder's own reason must follow it.
      if (c.error == "Base64: ") {
        EXPECT_GT(r.error().size(), c.error.size());
      }
    }
  }
  // The stray byte and the cut-off two-byte sequence each become one U+FFFD. The literals are
  // split because "\xFFb" would be read as a single, longer hex escape.
  EXPECT_EQ(utf8_lossy("a\xFF" "b\xE2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(FilesNames, ExtensionsAndMediaTypes) {
  struct Case {
    std::string path, type;
  };
  // Extensions match in either case and come from the last component alone: the dot in
  // "dir.png/file" does not count, while the trailing slash in "a/b.docx/" is ignored.
  for (const auto& c : std::vector<Case>{{"C:\\Users\\me\\photo.JPG", "image/jpeg"},
                                         {"/a/archive.tar.gz", "application/octet-stream"},
                                         {"/home/u/.profile", "application/octet-stream"},
                                         {"clip.m4v", "video/mp4"},
                                         {"dir.png/file", "application/octet-stream"},
                                         {"name.", "application/octet-stream"},
                                         {"a/b.docx/", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
                                         {"x/..", "application/octet-stream"},
                                         {"C:pic.webp", "image/webp"},
                                         {"song.FLAC", "audio/flac"}})
    EXPECT_EQ(image_file_mime_type(c.path), c.type) << c.path;
  // A final dot gives an extension that is present but empty, unlike a name without a dot, which
  // gives none.
  EXPECT_EQ(path_extension("name."), "");
  EXPECT_FALSE(path_last_component("a/.."));
  EXPECT_EQ(path_last_component("a\\b/./"), "b");
}

TEST(FilesNames, UniqueSavePathStaysInFolder) {
  testing::TempHome home;
  const fs::path dir = home.root() / "in";
  // These names are occupied beforehand so that the cases below have to move on to a numbered one.
  for (auto name : {"photo.png", "photo_1.png", "received_file", "archive.tar.gz", "name.", ".hidden", "x.txt"})
    put(dir / name, "taken");
  // A folder blocks a name just as a file does, hence "folder_1.bin" below.
  fs::create_directories(dir / "folder.bin");
  struct Case {
    std::string suggested, expected;
  };
  // photo.png and photo_1.png are taken, so the next free name is photo_2.png. The number goes
  // before the last extension (archive.tar_1.gz), and an empty extension loses its dot (name_1). A
  // leading "C:" is dropped as a drive prefix, but a colon inside the last component rejects the
  // whole name. received_file_1 can repeat because choosing a name creates no file.
  const std::vector<Case> cases = {
      {"photo.png", "photo_2.png"},
      {"../../x.txt", "x_1.txt"},
      {"..\\..\\evil.exe", "evil.exe"},
      {"/etc/passwd", "passwd"},
      {"C:evil.txt", "evil.txt"},
      {"dir/C:\\x:stream", "received_file_1"},
      {"x/a:b.txt", "received_file_1"},
      {"file.txt:hidden", "received_file_1"},
      {"", "received_file_1"},
      {"..", "received_file_1"},
      {"sub/..", "received_file_1"},
      {"archive.tar.gz", "archive.tar_1.gz"},
      {"name.", "name_1"},
      {".hidden", ".hidden_1"},
      {"folder.bin", "folder_1.bin"},
      {"CON.txt", "_CON.txt"},
      {"lpt9", "_lpt9"},
      {"com10.txt", "com10.txt"},
      {std::string("a\nb\0c", 5), "received_file_1"},
      {"bad\xFF.txt", "received_file_1"},
      {"Žaidimas.zip", "Žaidimas.zip"},
  };
  for (const auto& c : cases) {
    const fs::path p = unique_save_path(dir, c.suggested);
    // Whatever separators or ".." the suggestion holds, the result must sit directly in the target
    // folder.
    EXPECT_EQ(p.parent_path(), dir) << c.suggested;
    EXPECT_EQ(p.filename().string(), c.expected) << c.suggested;
  }
}

// Gives each test its own temporary home, so names taken in one test do not shift the numbering in
// another.
class FileCommands : public ::testing::Test {
 protected:
  testing::TempHome home_;
  fs::path file(std::string_view name) const { return home_.root() / name; }
  fs::path received() const { return home_.root() / "Documents" / "Quillamar" / "Received"; }
};

TEST_F(FileCommands, SizeAndChunks) {
  EXPECT_EQ(get_file_size(file("missing").string()).error(), "Failas nerastas");
  put(file("empty"), "");
  EXPECT_EQ(*get_file_size(file("empty").string()), 0u);

  std::string big(300'000, 'x');
  // Marks the start of the file, so a chunk read from a wrong offset would not compare equal.
  big[0] = 'A';
  put(file("big"), big);
  EXPECT_EQ(*get_file_size(file("big").string()), 300'000u);
  const std::string p = file("big").string();
  auto whole = read_file_chunk(p, 0, 1'000'000);
  ASSERT_TRUE(whole);
  // The request for 1,000,000 bytes is cut to 262,144. That makes 87,382 groups of three, the last
  // one partial, and four characters each give 349,528.
  EXPECT_EQ(whole->size(), 349'528u);
  EXPECT_EQ(*base64_decode(*whole), big.substr(0, 262'144));
  EXPECT_EQ(*read_file_chunk(p, 299'998, 16'384), base64_encode("xx"));
  // Reading at or past the end is an empty success, which lets a caller loop until nothing comes
  // back.
  EXPECT_EQ(*read_file_chunk(p, 300'000, 10), "");
  EXPECT_EQ(*read_file_chunk(p, 900'000, 10), "");
  EXPECT_EQ(*read_file_chunk(p, 0, 0), "");
  // A directory must fail with the same prefix as a missing file, not read as empty.
  for (const auto& bad : {file("missing"), home_.root()}) {
    auto r = read_file_chunk(bad.string(), 0, 10);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Nepavyko atidaryti: ")) << r.error();
  }
}

TEST_F(FileCommands, ImageFileAsDataUrl) {
  EXPECT_EQ(read_image_file(file("none.png").string()).error(), "Failas nerastas");
  put(file("empty.png"), "");
  EXPECT_EQ(read_image_file(file("empty.png").string())->first, "data:image/png;base64,");
  put(file("photo.JPG"), "\x01\x02");
  auto r = read_image_file(file("photo.JPG").string());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "data:image/jpeg;base64,AQI=");
  EXPECT_EQ(r->second, "photo.JPG");

  // The limit itself is accepted; one byte more is refused before reading.
  const fs::path limit = file("limit.bin");
  put(limit, "");
  // Grows the file to the limit without the test having to build 25 MB of data.
  fs::resize_file(limit, kImageFileLimit);
  auto at_limit = read_image_file(limit.string());
  ASSERT_TRUE(at_limit) << at_limit.error();
  // The limit leaves one byte over when divided by three, so the integer division counts the full
  // groups and the final 4 is the padded group for that byte.
  EXPECT_EQ(at_limit->first.size(), std::string("data:application/octet-stream;base64,").size() + kImageFileLimit / 3 * 4 + 4);
  fs::resize_file(limit, kImageFileLimit + 1);
  EXPECT_EQ(read_image_file(limit.string()).error(), "Failas per didelis (max 25MB)");

  // No shell is passed: this command must work without one.
  Invocation inv{"read_image_file", std::make_shared<const Json>(Json{{"path", file("photo.JPG").string()}}), nullptr};
  EXPECT_EQ(*cmd_read_image_file(inv), Json::array({"data:image/jpeg;base64,AQI=", "photo.JPG"}));
}

TEST_F(FileCommands, PickAndOpen) {
  DialogShell shell;
  // The scripted answer is still empty, so this is a cancelled dialog; it counts as asked, which
  // is why two requests are expected below.
  EXPECT_FALSE(pick_file_for_message(shell));
  shell.open_answer = {"/home/u/ä.png"};
  EXPECT_EQ(pick_file_for_message(shell), "/home/u/ä.png");
  ASSERT_EQ(shell.open_asked.size(), 2u);
  const auto& f = shell.open_asked[0].filters;
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].name, "Nuotraukos ir failai");
  EXPECT_EQ(f[0].extensions.front(), "png");
  EXPECT_EQ(f[0].extensions.back(), "txt");
  EXPECT_EQ(f[0].extensions.size(), 16u);
  EXPECT_EQ(f[1].name, "Visi failai");
  EXPECT_FALSE(shell.open_asked[0].multiple);

  shell.open_path_result = fail("no handler");
  EXPECT_EQ(open_file(shell, "/nope").error(), "Atidaryti: no handler");
}

TEST_F(FileCommands, StreamedReceive) {
  auto first = start_p2p_receive("../../outside/clip.bin");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(fs::path(*first), received() / "clip.bin");
  EXPECT_EQ(fs::file_size(*first), 0u);
  // The first call already created an empty clip.bin, which reserves the name, so a second
  // transfer of the same name gets its own file.
  EXPECT_EQ(fs::path(*start_p2p_receive("clip.bin")), received() / "clip_1.bin");

  ASSERT_TRUE(append_p2p_chunk(*first, base64_encode("ab")));
  // Chunks are written in order up to the first bad one: "cd" and "e" stay in the file, "f" is
  // never reached, and the earlier "ab" is untouched.
  auto r = append_p2p_chunks(*first, {base64_encode("cd"), base64_encode("e"), "not base64!", base64_encode("f"), ""});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Base64: ")) << r.error();
  EXPECT_EQ(slurp(*first), "abcde");
  ASSERT_TRUE(append_p2p_chunks(*first, {}));

  const std::string missing = (received() / "gone.bin").string();
  // The two variants check in a different order: a single chunk is decoded before the file is
  // opened, a list opens the file first. With both a missing file and bad data, they therefore
  // report different errors.
  EXPECT_TRUE(append_p2p_chunk(missing, "AA==").error().starts_with("Atidaryti: "));
  EXPECT_TRUE(append_p2p_chunk(missing, "AA=").error().starts_with("Base64: "));
  EXPECT_TRUE(append_p2p_chunks(missing, {"AA="}).error().starts_with("Atidaryti: "));
  // Appending must not create the file; that is the job of start_p2p_receive.
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(FileCommands, WholeFileSaves) {
  auto a = save_p2p_file_to_quillamar_folder(base64_encode("one"), "doc.txt");
  ASSERT_TRUE(a) << a.error();
  // The foreign folder is dropped, leaving doc.txt, which the first save has taken.
  auto b = save_p2p_file_to_quillamar_folder(base64_encode("two"), "C:\\Users\\x\\doc.txt");
  ASSERT_TRUE(b);
  EXPECT_EQ(fs::path(*b), received() / "doc_1.txt");
  EXPECT_EQ(slurp(*a), "one");
  EXPECT_EQ(slurp(*b), "two");
  EXPECT_TRUE(save_p2p_file_to_quillamar_folder("@@", "x").error().starts_with("Base64: "));

  fs::create_directories(home_.root() / "Downloads");
  put(home_.root() / "Downloads" / "doc.txt", "old");
  auto d = save_p2p_file_to_downloads(base64_encode("new"), "sub/doc.txt");
  ASSERT_TRUE(d);
  EXPECT_EQ(fs::path(*d), home_.root() / "Downloads" / "doc_1.txt");
  EXPECT_EQ(slurp(home_.root() / "Downloads" / "doc.txt"), "old");
}

TEST_F(FileCommands, ReceivedFolderFailures) {
  // A plain file named Documents makes creating the subfolders fail, and the error is reported
  // instead of falling back to Downloads.
  put(home_.root() / "Documents", "a file where the folder should be");
  EXPECT_TRUE(start_p2p_receive("x").error().starts_with("Sukurti aplanką: "));
  ::unsetenv("HOME");
  EXPECT_EQ(start_p2p_receive("x").error(), "Nepavyko rasti aplanko");
  // Empty data is valid base64, so the missing folder is the sole cause of this error.
  EXPECT_EQ(save_p2p_file_to_downloads("", "x").error(), "Nepavyko rasti Atsisiuntimų aplanko");
}

TEST_F(FileCommands, SaveDialogs) {
  auto shell = std::make_shared<DialogShell>();
  // Undecodable data: refused before any dialog.
  EXPECT_TRUE(block_on(save_image(shell, "AA=", "x.png")).error().starts_with("Nepavyko dekoduoti vaizdo: "));
  EXPECT_TRUE(block_on(save_p2p_file(shell, "AA=", "x.bin")).error().starts_with("Base64: "));
  EXPECT_TRUE(shell->save_asked.empty());

  // Cancelled.
  EXPECT_TRUE(block_on(save_image(shell, "AA==", "pic.png")));
  // Cancelling is a good Result holding an empty optional, so both layers are checked.
  auto cancelled = block_on(save_p2p_file(shell, "AA==", "f.bin"));
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  ASSERT_EQ(shell->save_asked.size(), 2u);
  EXPECT_EQ(shell->save_asked[0].default_file_name, "pic.png");
  ASSERT_EQ(shell->save_asked[0].filters.size(), 1u);
  EXPECT_EQ(shell->save_asked[0].filters[0].name, "Vaizdai");
  EXPECT_EQ(shell->save_asked[0].filters[0].extensions, (std::vector<std::string>{"png", "jpeg", "jpg", "gif", "webp"}));
  EXPECT_TRUE(shell->save_asked[1].filters.empty());
  // The main window is focused before anything else is asked of it.
  EXPECT_EQ(shell->main->calls().front(), "set_focus");

  // Chosen: created or replaced.
  shell->save_answer = file("chosen.png");
  // Longer than the new content, so a save that failed to truncate would leave a visible tail.
  put(file("chosen.png"), "old content");
  ASSERT_TRUE(block_on(save_image(shell, base64_encode("img"), "pic.png")));
  EXPECT_EQ(slurp(file("chosen.png")), "img");
  auto saved = block_on(save_p2p_file(shell, base64_encode("data"), "f.bin"));
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ(**saved, file("chosen.png").string());
  EXPECT_EQ(slurp(file("chosen.png")), "data");

  // A missing parent folder is an error; saving does not create it.
  shell->save_answer = home_.root() / "no" / "such" / "dir.png";
  EXPECT_TRUE(block_on(save_image(shell, "AA==", "p.png")).error().starts_with("Nepavyko išsaugoti: "));
}

// Runs commands by name, which also proves that they are registered: handled would be false for an
// unknown name.
TEST_F(FileCommands, ReachableThroughTheDispatcher) {
  auto shell = std::make_shared<DialogShell>();
  auto size = testing::invoke("get_file_size", Json{{"path", file("missing").string()}}, shell);
  ASSERT_TRUE(size.handled);
  EXPECT_EQ(size.result.error(), "Failas nerastas");
  // A negative offset cannot be a u64, so the argument check answers before the path is tried.
  auto chunk = testing::invoke("read_file_chunk", Json{{"path", "x"}, {"offset", -1}, {"length", 1}}, shell);
  ASSERT_TRUE(chunk.handled);
  EXPECT_TRUE(chunk.result.error().starts_with("invalid args `offset` for command `read_file_chunk`")) << chunk.result.error();
  auto image = testing::invoke("save_image", Json{{"imageBase64", "AA=="}, {"defaultName", "p.png"}}, shell);
  ASSERT_TRUE(image.handled);
  // An asynchronous command must answer exactly once. No save path is scripted, so this is the
  // cancelled case, answered with null.
  EXPECT_EQ(image.answers, 1);
  EXPECT_EQ(*image.result, Json(nullptr));
  EXPECT_EQ(shell->save_asked.size(), 1u);
}

}  // namespace
}  // namespace quillamar
