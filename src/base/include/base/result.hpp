#pragma once
// The one result type of the application: a value or an error text that the page shows as it stands.
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace quillamar {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

template <class T>
using Result = std::expected<T, std::string>;

// Shorthand for returning an error text: `return fail("Reikia prisijungti");`
inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace quillamar
