/*
 * Exercises reading, saving and watching of the preferences file against a real file in a scratch
 * configuration folder. The fixture's put() lays down raw text, and a reader, the load command or
 * the watcher is then asked what it makes of it, so malformed content can be tried without the
 * save command. The save test goes the other way and checks the bytes, mode and identity of the
 * file produced. Where log lines are counted, the LogCapture has to exist before the call that
 * writes them.
 */
#include "audio_prefs/audio_prefs.hpp"

#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "audio_prefs/audio_test_support.hpp"
#include "audio_prefs/label_watcher.hpp"
#include "audio_prefs/text.hpp"
#include "base/fs_atomic.hpp"

using namespace quillamar;
using namespace quillamar::audio_prefs;
namespace fs = std::filesystem;

namespace {
// The temporary stream is closed at the end of the statement, so the text is on file before the
// caller goes on. An existing file is truncated and refilled, which keeps its inode.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
}  // namespace

class AudioPrefsFile : public ::testing::Test {
 protected:
  // Declared before xdg, whose initializer needs the path. Destruction runs the other way: the
  // variable is restored first, then the folder is removed.
  audio_test::TempDir dir;
  audio_test::ScopedEnv xdg{"XDG_CONFIG_HOME", dir.path().string()};
  // Spelled out by hand rather than taken from audio_prefs_path(), so that function can be checked
  // against it.
  fs::path file() const { return dir.path() / "com.quillamar.app" / "audio_prefs.json"; }
  void put(const std::string& text) {
    // The scratch folder starts out empty, so the application folder has to be made before the
    // first write.
    fs::create_directories(file().parent_path());
    write(file(), text);
  }
};

TEST_F(AudioPrefsFile, MissingFileGivesDefaultsAndNull) {
  audio_test::LogCapture logs;
  EXPECT_EQ(audio_prefs_path(), file());
  EXPECT_FLOAT_EQ(read_input_volume(), 1.0f);
  EXPECT_TRUE(read_noise_suppression());
  auto labels = read_device_labels();
  EXPECT_FALSE(labels.input);
  EXPECT_FALSE(labels.output);
  // Three readers have met the missing file by now, yet exactly one captured line may report it.
  // The text starts with level and logger name because LogCapture stores lines in that form.
  EXPECT_EQ(logs.count("info quillamar_lib::audio_prefs [audio_prefs] Failas neperskaitytas " + file().string() + ": "), 1u);
  auto loaded = cmd_load_audio_prefs(Invocation{"load_audio_prefs", std::make_shared<Json>(Json::object()), nullptr});
  ASSERT_TRUE(loaded);
  // A missing file is a successful load of JSON null, not an error.
  EXPECT_TRUE(loaded->is_null());
}

TEST_F(AudioPrefsFile, InputVolumeReader) {
  struct Case { const char* json; float expected; };
  // Numbers are clamped to 0..2, so 3 gives 2 and -1 gives 0; 1e300 lies beyond the range of a
  // float and still has to come out as 2. A string, a null, an array at the top level or a missing
  // closing brace gives the default 1.
  const Case cases[] = {{R"({"inputVolume": 3})", 2.0f},      {R"({"inputVolume": -1})", 0.0f},
                        {R"({"inputVolume": 0.75})", 0.75f},  {R"({"inputVolume": 1e300})", 2.0f},
                        {R"({"inputVolume": "1.5"})", 1.0f},  {R"({"inputVolume": null})", 1.0f},
                        {R"([0.5])", 1.0f},                   {R"({"inputVolume": 0.5)", 1.0f},
                        {R"({"inputVolume": 18446744073709551615})", 2.0f}};
  for (const auto& c : cases) {
    put(c.json);
    EXPECT_FLOAT_EQ(read_input_volume(), c.expected) << c.json;
  }
}

TEST_F(AudioPrefsFile, NoiseSuppressionReader) {
  struct Case { const char* json; bool expected; };
  // Only a real JSON false switches suppression off; the string "false" and the number 0 leave it
  // on.
  const Case cases[] = {{R"({"noiseSuppression": false})", false}, {R"({"noiseSuppression": true})", true},
                        {R"({"noiseSuppression": "false"})", true}, {R"({"noiseSuppression": 0})", true},
                        {R"("text")", true}, {"", true}};
  for (const auto& c : cases) {
    put(c.json);
    EXPECT_EQ(read_noise_suppression(), c.expected) << c.json;
  }
}

TEST_F(AudioPrefsFile, LabelReaderTrimsAndNeedsTwoBytes) {
  struct Case { const char* json; std::optional<std::string> input; };
  const Case cases[] = {
      {R"({"inputDeviceLabel": "  Headset Mic \t"})", "Headset Mic"},
      {R"({"inputDeviceLabel": "A"})", std::nullopt},
      {R"({"inputDeviceLabel": "   "})", std::nullopt},
      {"{\"inputDeviceLabel\": \"\xC4\x85\"}", "\xC4\x85"},  // one Lithuanian letter, two bytes
      {"{\"inputDeviceLabel\": \"\xE2\x80\x83Mic\xC2\xA0\"}", "Mic"},  // Unicode blanks
      {R"({"inputDeviceLabel": 12})", std::nullopt},
  };
  for (const auto& c : cases) {
    put(c.json);
    EXPECT_EQ(read_device_labels().input, c.input) << c.json;
  }
  // Started after the loop above, so the reads made there do not add to the counts below.
  audio_test::LogCapture logs;
  put(R"({"inputDeviceLabel": "Mic \"1\"", "outputDeviceLabel": "x"})");
  read_device_labels();
  // Labels are logged in their debugging form, with inner quotation marks escaped. The output
  // label "x" is a single byte and therefore shows as None.
  EXPECT_EQ(logs.count("[audio_prefs] Nuskaityta " + file().string() + " — input=Some(\"Mic \\\"1\\\"\") output=None"), 1u);
  put("{broken");
  read_device_labels();
  EXPECT_EQ(logs.count("warning quillamar_lib::audio_prefs [audio_prefs] JSON " + file().string() + ": "), 1u);
}

TEST_F(AudioPrefsFile, SaveWritesSortedPrettyJsonAndLoadReadsItBack) {
  // Wraps a value as the "prefs" argument, the shape in which the save command expects it.
  auto inv = [](Json prefs) { return Invocation{"save_audio_prefs", std::make_shared<Json>(Json{{"prefs", prefs}}), nullptr}; };
  auto saved = cmd_save_audio_prefs(inv(Json::parse(R"({"outputVolume": 1, "inputVolume": 0.5, "n": {"b": [], "a": {}}, "w": 2.0, "s": "ą\"\n"})")));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->is_null());
  auto text = read_file(file());
  ASSERT_TRUE(text);
  // Keys are sorted at the nested level too, 1 stays an integer while 2.0 keeps its fraction, "ą"
  // is written as plain UTF-8, and no newline follows the last brace.
  EXPECT_EQ(*text,
            "{\n  \"inputVolume\": 0.5,\n  \"n\": {\n    \"a\": {},\n    \"b\": []\n  },\n  \"outputVolume\": 1,\n"
            "  \"s\": \"ą\\\"\\n\",\n  \"w\": 2.0\n}");
  auto loaded = cmd_load_audio_prefs(Invocation{"load_audio_prefs", std::make_shared<Json>(Json::object()), nullptr});
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["inputVolume"], 0.5);

  // The file is replaced, not rewritten in place: a reader holding the old file keeps reading
  // the whole old content while the new one is written.
  std::ifstream reader(file(), std::ios::binary);
  struct stat before{}, after{};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  // Any JSON value is stored; the readers then fall back to their defaults.
  ASSERT_TRUE(cmd_save_audio_prefs(inv("just text")));
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  // The open reader keeps the old inode in use, so its number cannot be handed to the new file and
  // the comparison is reliable.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(after.st_mode & 0777, 0600u) << "the user's preferences are no one else's to read";
  // Nothing was read from this stream before the second save, so the old text must come from the
  // replaced file itself.
  std::string old_content((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
  EXPECT_EQ(old_content.rfind("{\n  \"inputVolume\": 0.5,", 0), 0u);
  EXPECT_EQ(*cmd_load_audio_prefs(Invocation{"load_audio_prefs", std::make_shared<Json>(Json::object()), nullptr}), "just text");
  EXPECT_FLOAT_EQ(read_input_volume(), 1.0f);

  // A missing argument is rejected by the argument reader and leaves the file alone.
  auto missing = cmd_save_audio_prefs(Invocation{"save_audio_prefs", std::make_shared<Json>(Json::object()), nullptr});
  EXPECT_FALSE(missing);
  // Still the JSON string from the previous save, quotation marks included.
  EXPECT_EQ(*read_file(file()), "\"just text\"");
}

TEST_F(AudioPrefsFile, LoadErrors) {
  put("");
  auto r = cmd_load_audio_prefs(Invocation{"load_audio_prefs", std::make_shared<Json>(Json::object()), nullptr});
  ASSERT_FALSE(r);
  // rfind with position 0 can match only at the start, which makes this a prefix check; the
  // parser's own wording after it is left open.
  EXPECT_EQ(r.error().rfind("JSON klaida: ", 0), 0u) << r.error();
  put("[1, 2]");
  // Load hands back any valid JSON and does not insist on an object.
  EXPECT_EQ(*cmd_load_audio_prefs(Invocation{"load_audio_prefs", std::make_shared<Json>(Json::object()), nullptr}), Json::parse("[1,2]"));
}

TEST_F(AudioPrefsFile, CurrentOutputLabel) {
  const std::optional<std::string> fallback = "Speakers";
  EXPECT_EQ(current_output_label(file(), fallback), fallback);  // no file
  EXPECT_EQ(current_output_label(std::nullopt, fallback), fallback);
  put("{oops");
  EXPECT_EQ(current_output_label(file(), fallback), fallback);  // not usable
  // Tests the outer optional: the file as a whole is unusable, which differs from a usable file
  // without a label.
  EXPECT_FALSE(read_output_label_from_file(file()));
  put(R"({"inputVolume": 1})");
  EXPECT_EQ(current_output_label(file(), fallback), std::nullopt);  // usable, no label: default device
  put(R"({"outputDeviceLabel": " Headset "})");
  EXPECT_EQ(current_output_label(file(), fallback), "Headset");
}

TEST(LabelText, DebugFormAndLowerCase) {
  EXPECT_EQ(debug_label(std::nullopt), "None");
  // The input is a, one backslash, b and a tab; both special characters come out as two-character
  // escapes.
  EXPECT_EQ(debug_label(std::string("a\\b\t")), "Some(\"a\\\\b\\t\")");
  EXPECT_EQ(lower_unicode("ĄŽUOLAS Ёж"), "ąžuolas ёж");
  // Counts characters, not bytes: the two kept here take three bytes.
  EXPECT_EQ(prefix_chars("ąbc", 2), "ąb");
}

// The watcher follows every change of the file, one of the same length written in place included,
// its removal and its return, while it parses the file only when it changed.
TEST_F(AudioPrefsFile, LabelWatcherFollowsEveryVersionOfTheFile) {
  put(R"({"outputDeviceLabel": "Speakers A"})");
  // Being local, the watcher stops and joins its thread before the fixture removes the folder.
  OutputLabelWatcher w(file());
  // The nested optional has three states: outer nullopt for a missing or unusable file, an empty
  // inner value for a usable file without a label, and otherwise the label.
  const auto becomes = [&](std::optional<std::optional<std::string>> want) {
    return audio_test::eventually([&] { return w.latest() == want; });
  };
  EXPECT_TRUE(becomes(std::optional<std::string>("Speakers A")));
  const uint64_t before = w.reads();
  // reads() counts looks at the file, parsed or not, so it grows although nothing changed; the
  // label must survive those looks.
  EXPECT_TRUE(audio_test::eventually([&] { return w.reads() >= before + 2; }));
  EXPECT_EQ(w.latest(), std::optional<std::optional<std::string>>(std::optional<std::string>("Speakers A")));
  // Inode and size stay the same, so the modification time is what reveals this change. A look
  // that falls between truncation and writing may briefly see an unusable file, which the polling
  // in becomes() tolerates.
  put(R"({"outputDeviceLabel": "Speakers B"})");  // the same length, the same file
  EXPECT_TRUE(becomes(std::optional<std::string>("Speakers B")));
  put(R"({"inputDeviceLabel": "Mic"})");
  EXPECT_TRUE(becomes(std::optional<std::string>()));
  fs::remove(file());
  EXPECT_TRUE(becomes(std::nullopt));
  put(R"({"outputDeviceLabel": "Headset"})");
  EXPECT_TRUE(becomes(std::optional<std::string>("Headset")));
}
