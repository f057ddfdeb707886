/*
 * Reads typed arguments out of a command's JSON payload, runs the command and delivers its result
 * to the resolver. The argument readers share two lookups, one that tolerates a missing key and
 * one that refuses it, and report failures as error text instead of throwing. run_command calls a
 * synchronous handler in place and spawns an asynchronous one on the runtime executor; on both
 * paths an exception from the handler becomes an error result before the resolver is called. JSON
 * that is already text can travel as a tagged binary value and is parsed only when its value is
 * asked for.
 */
#include "base/command.hpp"

#include <exception>

#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/spawn.hpp"

namespace quillamar {
namespace args {
namespace {

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "the boolean true" : "the boolean false";
    case Json::value_t::string: return "a string";  // the content may be a secret: never echoed
    // Numbers are echoed with their value, so -1 given to u64 reads "found the number -1".
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "the number " + v.dump();
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return "a value of another kind";
  }
}

std::string mismatch(std::string_view expected, const Json& found) {
  return "invalid type: expected " + std::string(expected) + ", found " + describe(found);
}

// The value under `key`; null pointer when the key is absent (or the payload is not an object).
Result<const Json*> lookup(const Invocation& inv, std::string_view key) {
  if (!inv.payload)
    return fail(rejection(inv.name, key,
                          "command " + inv.name + " expected a value for key " + std::string(key) +
                              " but the IPC call used a bytes payload"));
  const Json& p = *inv.payload;
  // Absence is not an error at this level: the optional readers turn the null pointer into an
  // empty result, and lookup_required turns it into a rejection.
  if (!p.is_object()) return nullptr;
  auto it = p.find(key);
  if (it == p.end()) return nullptr;
  // Points into the payload, so it is valid only while the invocation is alive and unchanged.
  return &*it;
}

// On success the pointer is not null, which is why callers dereference it without a test. A key
// holding JSON null counts as present and is left to the caller's type check.
Result<const Json*> lookup_required(const Invocation& inv, std::string_view key) {
  auto v = lookup(inv, key);
  if (v && *v == nullptr)
    return fail(rejection(inv.name, key, "command " + inv.name + " missing required key " + std::string(key)));
  return v;
}

std::unexpected<std::string> wrong_type(const Invocation& inv, std::string_view key, std::string_view expected,
                                        const Json& found) {
  return fail(rejection(inv.name, key, mismatch(expected, found)));
}

constexpr std::string_view kText = "a string";
constexpr std::string_view kBool = "a boolean";

}  // namespace

// For key "id" of command "open" the text starts "invalid args `id` for command `open`: ".
std::string rejection(std::string_view command, std::string_view key, std::string_view detail) {
  std::string s = "invalid args `";
  s.append(key).append("` for command `").append(command).append("`: ").append(detail);
  return s;
}

Result<std::string> text(const Invocation& inv, std::string_view key) {
  auto v = lookup_required(inv, key);
  if (!v) return fail(v.error());
  if (!(*v)->is_string()) return wrong_type(inv, key, kText, **v);
  return (*v)->get<std::string>();
}

Result<bool> boolean(const Invocation& inv, std::string_view key) {
  auto v = lookup_required(inv, key);
  if (!v) return fail(v.error());
  if (!(*v)->is_boolean()) return wrong_type(inv, key, kBool, **v);
  return (*v)->get<bool>();
}

Result<uint64_t> u64(const Invocation& inv, std::string_view key) {
  auto v = lookup_required(inv, key);
  if (!v) return fail(v.error());
  const Json& j = **v;
  // Unsigned is tested first because is_number_integer() is also true for unsigned values, and
  // those above the int64_t range must not be read as signed. The next test accepts non-negative
  // values stored as signed. Floats are refused, even 3.0.
  if (j.is_number_unsigned()) return j.get<uint64_t>();
  if (j.is_number_integer() && j.get<int64_t>() >= 0) return static_cast<uint64_t>(j.get<int64_t>());
  return wrong_type(inv, key, "a non-negative integer that fits in 64 bits", j);
}

Result<std::optional<std::string>> opt_text(const Invocation& inv, std::string_view key) {
  auto v = lookup(inv, key);
  if (!v) return fail(v.error());
  // A missing key and an explicit null mean the same here: no value. A value of the wrong type is
  // still an error, not an empty result.
  if (*v == nullptr || (*v)->is_null()) return std::optional<std::string>{};
  if (!(*v)->is_string()) return wrong_type(inv, key, kText, **v);
  return std::optional<std::string>((*v)->get<std::string>());
}

Result<std::optional<bool>> opt_boolean(const Invocation& inv, std::string_view key) {
  auto v = lookup(inv, key);
  if (!v) return fail(v.error());
  if (*v == nullptr || (*v)->is_null()) return std::optional<bool>{};
  if (!(*v)->is_boolean()) return wrong_type(inv, key, kBool, **v);
  return std::optional<bool>((*v)->get<bool>());
}

Result<std::optional<uint16_t>> opt_u16(const Invocation& inv, std::string_view key) {
  auto v = lookup(inv, key);
  if (!v) return fail(v.error());
  if (*v == nullptr || (*v)->is_null()) return std::optional<uint16_t>{};
  const Json& j = **v;
  if (j.is_number_unsigned() && j.get<uint64_t>() <= 65535) return std::optional<uint16_t>(j.get<uint16_t>());
  // An unsigned value that failed the test above gets here too. 70000 fails the upper bound, and
  // 2^64 - 1 reads as -1 and fails the lower one.
  if (j.is_number_integer() && j.get<int64_t>() >= 0 && j.get<int64_t>() <= 65535)
    return std::optional<uint16_t>(static_cast<uint16_t>(j.get<int64_t>()));
  return wrong_type(inv, key, "an integer from 0 to 65535", j);
}

Result<Json> value(const Invocation& inv, std::string_view key) {
  auto v = lookup_required(inv, key);
  if (!v) return fail(v.error());
  // Returns a copy, which can outlive the invocation. JSON null is accepted as a value.
  return **v;
}

Result<std::vector<std::string>> texts(const Invocation& inv, std::string_view key) {
  auto v = lookup_required(inv, key);
  if (!v) return fail(v.error());
  const Json& j = **v;
  if (!j.is_array()) return wrong_type(inv, key, "a list of strings", j);
  std::vector<std::string> out;
  out.reserve(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    // The first element that is not a string rejects the whole list, and the message gives its
    // index from 0. An empty array is a valid, empty list.
    if (!j[i].is_string())
      return fail(rejection(inv.name, key, mismatch("a string at element " + std::to_string(i), j[i])));
    out.push_back(j[i].get<std::string>());
  }
  return out;
}

}  // namespace args

namespace {

auto bridge_log() { return logger("quillamar_lib::command"); }

// A handler that throws has a programming error; the page still gets exactly one answer.
CommandResult internal_error(const Invocation& inv, const char* what) {
  // The exception text goes to the log only; the page is told just the command name.
  bridge_log()->error("[bridge] command {} failed unexpectedly: {}", inv.name, what);
  return fail("internal error in command " + inv.name);
}

// Called outside the handler's try block, so a resolver that throws is logged here and does not
// lead to a second answer through internal_error.
void answer(const Resolver& resolve, CommandResult r) {
  try {
    resolve(std::move(r));
  } catch (const std::exception& e) {
    bridge_log()->error("[bridge] resolver failed: {}", e.what());
  }
}

// The parameters are taken by value so that the coroutine owns them: run_command may have returned
// long before the handler finishes, and the handler uses inv across its suspensions.
boost::asio::awaitable<void> run_async(AsyncCommand cmd, Invocation inv, Resolver resolve) {
  CommandResult r;
  try {
    r = co_await cmd(inv);
  } catch (const std::exception& e) {
    r = internal_error(inv, e.what());
  } catch (...) {
    r = internal_error(inv, "unknown exception");
  }
  answer(resolve, std::move(r));
}

}  // namespace

void run_command(const CommandEntry& entry, Invocation inv, Resolver resolve) {
  // The synchronous handler wins if an entry has both. It runs on the caller's thread, and the
  // resolver is called before run_command returns. An entry without one must have async set, as it
  // is passed on unchecked.
  if (entry.sync != nullptr) {
    CommandResult r;
    try {
      r = entry.sync(inv);
    } catch (const std::exception& e) {
      r = internal_error(inv, e.what());
    } catch (...) {
      r = internal_error(inv, "unknown exception");
    }
    answer(resolve, std::move(r));
    return;
  }
  spawn(runtime_executor(), run_async(entry.async, std::move(inv), std::move(resolve)), "quillamar_lib::command");
}

// The subtype is what marks the bytes as JSON text; json_text_of looks for it to tell them from
// other binary values.
OrderedJson json_text_answer(std::string_view text) {
  return OrderedJson::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kJsonTextSubtype);
}

const std::vector<std::uint8_t>* json_text_of(const OrderedJson& v) {
  if (!v.is_binary()) return nullptr;
  const auto& bin = v.get_binary();
  if (!bin.has_subtype() || bin.subtype() != kJsonTextSubtype) return nullptr;
  // Borrowed from v; the caller must not keep it longer than v.
  return &bin;
}

OrderedJson json_text_value(const OrderedJson& v) {
  const auto* text = json_text_of(v);
  // A value without the tag is already plain JSON and is returned as a copy.
  if (!text) return v;
  return parse_ordered_json_value(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

}  // namespace quillamar
