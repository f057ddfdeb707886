/*
 * Pins down how chat records are read from and written to JSON text. The read tests feed small
 * texts to the typed readers and compare either the exact error message with its position or the
 * resulting records. The write tests build records, turn them into ordered JSON and compare the
 * output with Python's json module and with fixed strings. Compact text links the two sides of the
 * Python comparison: it is the input Python parses and re-indents, while pretty_text formats the
 * same document directly.
 */
#include "lib/chat_records.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

namespace quillamar {
namespace {

using ReadFn = std::function<std::string(std::string_view)>;

// The readers return different record types, so their results cannot share one table. Wrapping
// each in a lambda that keeps only the outcome as a string removes T from the signature; T is
// deduced from the function pointer passed in.
template <class T>
ReadFn error_of(Result<T> (*read)(std::string_view)) {
  return [read](std::string_view text) {
    auto r = read(text);
    // "<ok>" equals none of the expected messages, so a text that is accepted by mistake fails its
    // comparison and the output shows why.
    return r ? std::string("<ok>") : r.error();
  };
}

// One row of the error table: the label printed on failure, the input, the wrapped reader and the
// full message it must give.
struct ErrorCase {
  const char* what;
  std::string text;
  ReadFn read;
  std::string expected;
};

TEST(ChatRecordsRead, ErrorTextsAndPositions) {
  const auto nick = error_of(read_nickname_data);
  const auto servers = error_of(read_servers_data);
  const auto messages = error_of(read_message_list);
  const auto channels = error_of(read_channels_data);
  const auto invite = error_of(read_invite_data);
  // Columns count from 1 and point at the last character consumed. In {"nickname":5} the brace is
  // column 1, the quoted key 2 to 11, the colon 12 and the 5 is 13, where the type error is
  // reported. A duplicate key is reported at the end of the second key, column 26, before its
  // value is read. Empty text has consumed nothing, hence column 0.
  const std::vector<ErrorCase> cases = {
      {"empty text", "", nick, "EOF while parsing a value at line 1 column 0"},
      {"missing field", "{}", nick, "missing field `nickname` at line 1 column 2"},
      {"byte-order mark", "\xEF\xBB\xBF{\"nickname\":\"a\"}", nick, "expected value at line 1 column 1"},
      {"trailing characters", "{\"nickname\":\"a\"} x", nick, "trailing characters at line 1 column 18"},
      {"wrong type", "{\"nickname\":5}", nick, "invalid type: integer `5`, expected a string at line 1 column 13"},
      {"wrong type on line 2", "{\n  \"nickname\": 5\n}", nick,
       "invalid type: integer `5`, expected a string at line 2 column 15"},
      {"null text", "{\"nickname\":null}", nick, "invalid type: null, expected a string at line 1 column 16"},
      {"duplicate field", "{\"nickname\":\"a\",\"nickname\":\"b\"}", nick, "duplicate field `nickname` at line 1 column 26"},
      {"record as string", "\"x\"", nick, "invalid type: string \"x\", expected struct NicknameData at line 1 column 3"},
      {"array form too short", "{\"servers\":[[\"a\",\"b\"]]}", servers,
       "invalid length 2, expected struct Server with 3 elements at line 1 column 21"},
      {"array form too long", "[[\"a\",\"b\",1,null,null,9]]", messages, "trailing characters at line 1 column 23"},
      {"array form trailing comma", "[[\"a\",\"b\",1,null,null,]]", messages, "trailing comma at line 1 column 23"},
      {"negative timestamp", "[{\"author\":\"a\",\"text\":\"b\",\"timestamp\":-1}]", messages,
       "invalid value: integer `-1`, expected u64 at line 1 column 40"},
      {"fractional timestamp", "[{\"author\":\"a\",\"text\":\"b\",\"timestamp\":1.5}]", messages,
       "invalid type: floating point `1.5`, expected u64 at line 1 column 41"},
      {"text timestamp", "[{\"author\":\"a\",\"text\":\"b\",\"timestamp\":\"x\"}]", messages,
       "invalid type: string \"x\", expected u64 at line 1 column 41"},
      {"list expected", "{\"servers\":{}}", servers, "invalid type: map, expected a sequence at line 1 column 11"},
      {"map expected", "{\"channels\":[]}", channels, "invalid type: sequence, expected a map at line 1 column 12"},
      {"ends inside a list", "[", messages, "EOF while parsing a list at line 1 column 1"},
      {"ends inside a string", "{\"nickname\":\"ab", nick, "EOF while parsing a string at line 1 column 15"},
      {"bad escape", "{\"nickname\":\"\\q\"}", nick, "invalid escape at line 1 column 15"},
      {"key not a string", "{1:2}", nick, "key must be a string at line 1 column 2"},
      {"invite without channels", "{\"server\":{\"id\":\"s\",\"name\":\"n\"}}", invite,
       "missing field `channels` at line 1 column 32"},
      {"bad skipped value", "{\"nickname\":\"a\",\"x\":[1,}", nick, "expected value at line 1 column 24"},
  };
  // EXPECT rather than ASSERT, so one wrong message does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.what;
}

TEST(ChatRecordsRead, AcceptedForms) {
  // Unknown keys of any shape are skipped, nulls leave optional fields absent, array forms read,
  // a repeated map key keeps its last value.
  auto s = read_servers_data(
      " {\"extra\":{\"deep\":[[[{\"a\":[]}]]]},\"servers\":[{\"name\":\"N\",\"id\":\"1\",\"icon\":null},[\"2\",\"M\",\"i\"]]}\r\n");
  // The dereferences below need a value, so a failed read has to end the test here.
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(s->servers.size(), 2u);
  // The input gives name before id, so keys are matched by name and not by position.
  EXPECT_EQ(s->servers[0], (Server{"1", "N", std::nullopt}));
  // In array form the position decides the field: id, name, then icon.
  EXPECT_EQ(s->servers[1], (Server{"2", "M", "i"}));

  // 18446744073709551615 is the largest value of an unsigned 64-bit integer, so it must pass
  // without overflow or rounding. The array has three elements, which also shows that the two
  // optional fields at the end may be left out.
  auto m = read_message_list("[[\"a\",\"b\",18446744073709551615],{\"author\":\"\\u00e9\\ud83d\\ude00\",\"text\":\"t\","
                             "\"timestamp\":0,\"image\":\"x\",\"image_filename\":null}]");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ((*m)[0], (ChatMessage{"a", "b", 18446744073709551615ull, std::nullopt, std::nullopt}));
  EXPECT_EQ((*m)[1], (ChatMessage{"\xC3\xA9\xF0\x9F\x98\x80", "t", 0, "x", std::nullopt}));

  auto c = read_channels_data("{\"channels\":{\"s\":[{\"id\":\"1\",\"name\":\"a\",\"channel_type\":\"x\"}],\"s\":[]}}");
  ASSERT_TRUE(c) << c.error();
  // The second "s" holds an empty list, so the channel given under the first one must be gone, not
  // merged.
  EXPECT_TRUE(c->channels.at("s").empty());

  // Repeated key in a record is refused even when the first value was null.
  EXPECT_FALSE(read_servers_data("{\"servers\":[{\"id\":\"1\",\"name\":\"n\",\"icon\":null,\"icon\":\"x\"}]}"));
}

// Python's json module as the reference pretty printer: one run for all documents, outputs
// separated by NUL bytes.
std::vector<std::string> python_pretty(const std::vector<std::string>& compact) {
  // The process id in the folder name keeps test processes running at the same time from sharing
  // files.
  const auto dir = std::filesystem::temp_directory_path() / ("chat_records_py_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string files;
  for (size_t i = 0; i < compact.size(); ++i) {
    const auto f = dir / (std::to_string(i) + ".json");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // Python opens the file.
    std::ofstream(f, std::ios::binary) << compact[i];
    files += " " + f.string();
  }
  // The program needs a real newline because a Python for statement cannot follow a semicolon on
  // the same line. ensure_ascii=False leaves non-ASCII text as it is. A NUL can serve as separator
  // because json.dumps escapes control characters inside strings.
  const std::string cmd =
      "python3 -c 'import json,sys\nfor f in sys.argv[1:]: sys.stdout.write(json.dumps(json.load(open(f, "
      "encoding=\"utf-8\")), indent=2, ensure_ascii=False) + chr(0))'" + files;
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  // pclose has waited for Python to end by now, so nothing still reads these files.
  std::filesystem::remove_all(dir);
  // Only pieces ended by a NUL count. If Python is absent or stops early, the result is shorter
  // than the input, which the caller detects by comparing sizes.
  std::vector<std::string> parts;
  for (size_t start = 0, end; (end = out.find('\0', start)) != std::string::npos; start = end + 1)
    parts.push_back(out.substr(start, end - start));
  return parts;
}

TEST(ChatRecordsWrite, PrettyFormMatchesPythonJson) {
  ChannelsData ch;
  ch.channels["18bcfe568000"] = {{"18bcfe568001", "Pokalbiu kanalas", "text"}, {"2", "Balso \"ė\" \\ /", "voice"}};
  ch.channels["empty"] = {};
  // The documents cover empty lists at the top and inside a record, optional fields present and
  // absent, quotes, backslashes, control characters with and without a short escape, and text
  // outside ASCII.
  const std::vector<OrderedJson> docs = {
      to_ordered(ServersData{}),
      to_ordered(ServersData{{{"1", "a", std::nullopt}, {"2", "b", "icon.png"}}}),
      to_ordered(ch),
      to_ordered(MessageList{}),
      to_ordered(MessageList{{"a", "tab\there\nnl\x01\x1f\r\b\f", 1700000000000, "img", "f.png"}}),
      to_ordered(NicknameData{"Žaidėjas 😀"}),
  };
  std::vector<std::string> compact;
  for (const auto& d : docs) compact.push_back(compact_text(d));
  const auto reference = python_pretty(compact);
  // Must hold before the loop, which indexes reference by the positions of docs.
  ASSERT_EQ(reference.size(), docs.size());
  for (size_t i = 0; i < docs.size(); ++i) EXPECT_EQ(pretty_text(docs[i]), reference[i]) << compact[i];
  // These fixed strings state the layout without Python: two spaces per level, and empty lists
  // kept on one line.
  EXPECT_EQ(pretty_text(to_ordered(ServersData{})), "{\n  \"servers\": []\n}");
  EXPECT_EQ(pretty_text(to_ordered(MessageList{})), "[]");
  EXPECT_EQ(pretty_text(to_ordered(ServersData{{{"i", "n", std::nullopt}}})),
            "{\n  \"servers\": [\n    {\n      \"id\": \"i\",\n      \"name\": \"n\"\n    }\n  ]\n}");
}

TEST(ChatRecordsWrite, CompactAndValueForms) {
  // Ordered output keeps the record's own field order, with channel_type last.
  EXPECT_EQ(compact_text(to_ordered(Channel{"1", "n", "voice"})), R"({"id":"1","name":"n","channel_type":"voice"})");
  // An absent optional leaves out its key instead of writing null, and image_filename is written
  // even when image is absent.
  EXPECT_EQ(compact_text(to_ordered(ChatMessage{"a", "t", 5, std::nullopt, "f"})),
            R"({"author":"a","text":"t","timestamp":5,"image_filename":"f"})");
  // to_value gives the same fields with keys in alphabetical order, so channel_type comes first
  // here.
  EXPECT_EQ(to_value(Channel{"1", "n", "voice"}).dump(), R"({"channel_type":"voice","id":"1","name":"n"})");
  EXPECT_EQ(to_value(Server{"1", "n", "i"}).dump(), R"({"icon":"i","id":"1","name":"n"})");
  EXPECT_EQ(to_value(Server{"1", "n", std::nullopt}).dump(), R"({"id":"1","name":"n"})");
  // What is written reads back as the same records.
  MessageList list{{"a", "b\n\"", 7, std::nullopt, "x"}, {"c", "", 0, "i", std::nullopt}};
  // The round trip covers an escaped newline and quote, an empty text, a zero timestamp and each
  // optional field both set and absent.
  auto back = read_message_list(pretty_text(to_ordered(list)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, list);
}

}  // namespace
}  // namespace quillamar
