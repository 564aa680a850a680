// Pulls values out of response lines in tests.
#pragma once

#include <string>
#include <string_view>

namespace vy::testing {

// The raw JSON text of the first member named `name` (depth-first), or "".
std::string json_member(std::string_view json, std::string_view name);
// The same member read as a string value, without its quotes.
std::string json_string_member(std::string_view json, std::string_view name);

}  // namespace vy::testing
