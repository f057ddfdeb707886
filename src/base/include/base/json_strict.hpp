#pragma once
// The one JSON reader for text from outside (the page's bridge messages, signaling, configuration
// and session records): exactly one value, UTF-8 only, with what nlohmann's DOM parser does not
// enforce by itself: a limit on nesting depth and the detection of repeated keys (the DOM keeps
// only the last one).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quillamar {

struct DuplicateKey {
  // The keys leading to the object that holds the repeated key; "[]" stands for an array element.
  std::vector<std::string> path;
  std::string key;
};

struct StrictJson {
  Json value;
  std::vector<DuplicateKey> duplicates;
};

// The same for a document whose keys keep the order they came in (answers handed on to the page).
struct StrictOrderedJson {
  OrderedJson value;
  std::vector<DuplicateKey> duplicates;
};

// Parses exactly one JSON value (white space around it allowed). `max_depth` limits how deeply
// arrays and objects nest (0 = no limit). The error is the reader's own message.
Result<StrictJson> parse_json_strict(std::string_view text, size_t max_depth = 0);
Result<StrictOrderedJson> parse_ordered_json_strict(std::string_view text, size_t max_depth = 0);

// The value alone (a repeated key keeps its last value, as JSON.parse does), or a discarded value
// when the text is not one JSON value: for messages that are dropped whatever made them unreadable.
Json parse_json_value(std::string_view text, size_t max_depth = 0);
OrderedJson parse_ordered_json_value(std::string_view text, size_t max_depth = 0);

// True when a key in `dups` repeats in the object reached by `path`.
bool has_duplicate_at(const std::vector<DuplicateKey>& dups, const std::vector<std::string>& path, std::string_view key);

}  // namespace quillamar
