/*
 * Reads name and value pairs by exact match against the caller's table and stores each value
 * through its flag's pointer. Parsing stops at the first error, so flags filled before it keep
 * their values. The help and version checks scan the arguments on their own and share no state
 * with the parser.
 */
#include "base/cli.h"

#include <cstring>
#include <initializer_list>

#include "base/secure.h"
#include "base/str.h"

namespace vy {

std::expected<void, std::string> parse_cli_flags(std::span<char*> args, std::span<const CliFlag> flags) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const CliFlag* flag = nullptr;
    for (const CliFlag& f : flags)
      if (f.name == arg) flag = &f;
    if (!flag) return std::unexpected(str_cat("unknown argument ", arg));
    // The optional doubles as the mark for "already seen", so callers pass it empty; a preset
    // default would be reported as a repeat.
    if (flag->value->has_value()) return std::unexpected(str_cat("repeated argument ", arg));
    if (i + 1 >= args.size()) return std::unexpected(str_cat("missing value for ", arg));
    // The next argument is taken whatever it looks like: "--a --b" gives --a the value "--b".
    char* text = args[++i];
    *flag->value = std::string(text);
    if (flag->secret) secure_wipe(text, std::strlen(text));
  }
  return {};
}

namespace {

bool holds_any(std::span<char* const> args, std::initializer_list<std::string_view> names) {
  for (const char* a : args)
    for (std::string_view name : names)
      if (name == a) return true;
  return false;
}

}  // namespace

bool cli_asks_help(std::span<char* const> args) { return holds_any(args, {"--help", "-h"}); }

bool cli_asks_version(std::span<char* const> args) { return holds_any(args, {"--version"}); }

std::string cli_version_line(std::string_view tool) { return str_cat(tool, " " VY_VERSION "\n"); }

}  // namespace vy
