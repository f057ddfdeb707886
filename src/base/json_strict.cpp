/*
 * Parses JSON text while recording each object key that repeats within its object, which the
 * finished document can no longer show. A parser callback keeps one frame per open container, and
 * from that stack come both the nesting limit and the path of a duplicate. The value-only
 * functions drop the duplicate list and the error text.
 */
#include "base/json_strict.hpp"

#include <set>

namespace quillamar {
namespace {

struct Frame {
  std::string name;  // the key (or "[]") under which this container sits
  bool is_object = false;
  std::set<std::string> keys;
  std::string last_key;
};

struct TooDeep {};

// The reader for either DOM (Json, or OrderedJson that keeps the keys in the order they came).
template <class Doc, class Out>
Result<Out> parse_strict(std::string_view text, size_t max_depth) {
  Out out;
  std::vector<Frame> stack;
  // A limit of 0 means none. With a limit of 2, "[[[" throws at the third bracket, when two frames
  // are open, before deeper input is read.
  auto open = [&](bool is_object) {
    if (max_depth != 0 && stack.size() + 1 > max_depth) throw TooDeep{};
    Frame f;
    f.is_object = is_object;
    if (!stack.empty()) f.name = stack.back().is_object ? stack.back().last_key : "[]";
    stack.push_back(std::move(f));
  };
  typename Doc::parser_callback_t cb = [&](int, typename Doc::parse_event_t ev, Doc& parsed) {
    switch (ev) {
      case Doc::parse_event_t::object_start: open(true); break;
      case Doc::parse_event_t::array_start: open(false); break;
      case Doc::parse_event_t::object_end:
      case Doc::parse_event_t::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case Doc::parse_event_t::key: {
        auto& top = stack.back();
        top.last_key = parsed.template get<std::string>();
        if (!top.keys.insert(top.last_key).second) {
          DuplicateKey d;
          // Frame 0 is the root and has no name, so the path starts at 1. For
          // {"a":[{"b":1,"b":2}]} it is "a", "[]" and the key is "b".
          for (size_t i = 1; i < stack.size(); ++i) d.path.push_back(stack[i].name);
          d.key = top.last_key;
          out.duplicates.push_back(std::move(d));
        }
        break;
      }
      case Doc::parse_event_t::value: break;
    }
    return true;
  };
  try {
    out.value = Doc::parse(text.begin(), text.end(), cb);
  } catch (const TooDeep&) {
    return fail("JSON nested more than " + std::to_string(max_depth) + " levels deep");
  } catch (const typename Doc::exception& e) {
    return fail(e.what());
  }
  return out;
}

}  // namespace

Result<StrictJson> parse_json_strict(std::string_view text, size_t max_depth) {
  return parse_strict<Json, StrictJson>(text, max_depth);
}

Result<StrictOrderedJson> parse_ordered_json_strict(std::string_view text, size_t max_depth) {
  return parse_strict<OrderedJson, StrictOrderedJson>(text, max_depth);
}

// Failure gives a discarded value, which stays distinct from a parsed null.
Json parse_json_value(std::string_view text, size_t max_depth) {
  auto doc = parse_json_strict(text, max_depth);
  return doc ? std::move(doc->value) : Json(Json::value_t::discarded);
}

OrderedJson parse_ordered_json_value(std::string_view text, size_t max_depth) {
  auto doc = parse_ordered_json_strict(text, max_depth);
  return doc ? std::move(doc->value) : OrderedJson(OrderedJson::value_t::discarded);
}

// Array elements share the name "[]", so a match does not tell which element held the duplicate.
bool has_duplicate_at(const std::vector<DuplicateKey>& dups, const std::vector<std::string>& path, std::string_view key) {
  for (const auto& d : dups)
    if (d.key == key && d.path == path) return true;
  return false;
}

}  // namespace quillamar
