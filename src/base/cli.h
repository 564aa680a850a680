// "--name VALUE" options of the operator tools: each option at most once,
// with the same usage texts in every tool.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vy {

struct CliFlag {
  std::string_view name;
  std::optional<std::string>* value;
  // A secret's text is wiped from the argument vector once copied, so it
  // does not linger in /proc/PID/cmdline for the tool's whole run.
  bool secret = false;
};

// Fills `flags` from `args`. Errors: "unknown argument X", "repeated
// argument X", "missing value for X".
std::expected<void, std::string> parse_cli_flags(std::span<char*> args, std::span<const CliFlag> flags);

// True when `args` holds "--help" or "-h" anywhere.
bool cli_asks_help(std::span<char* const> args);

// True when `args` holds "--version" anywhere.
bool cli_asks_version(std::span<char* const> args);

// What every executable's --version prints: "<tool> <project version>\n".
std::string cli_version_line(std::string_view tool);

}  // namespace vy
