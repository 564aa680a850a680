/*
 * Runs the flag parser and the help and version checks over argument lists built in memory. Argv
 * stands in for the array main() receives, with writable characters, because the parser wipes
 * secret values in place. Each flag names an optional string to fill, and the tests look at both
 * that string and the arguments afterwards.
 */
#include "base/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vy {
namespace {

// The pointers lead into the strings of words_, so words_ must not change once they are taken. A
// copied Argv would still point into the original's strings.
struct Argv {
  explicit Argv(std::vector<std::string> words) : words_(std::move(words)) {
    for (auto& w : words_) ptrs_.push_back(w.data());
  }
  std::span<char*> span() { return ptrs_; }
  std::vector<std::string> words_;
  std::vector<char*> ptrs_;
};

TEST(CliFlags, FillsEachFlagOnceAndNamesTheFaultyArgument) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // "" = accepted
  };
  // Arguments are judged from left to right: in the last case the stray "1" is reported, not the
  // missing value of "--a" after it.
  const Case cases[] = {
      {{}, ""},
      {{"--a", "1", "--key", "00ff"}, ""},
      {{"--a", "1", "--b"}, "unknown argument --b"},
      {{"--a", "1", "--a", "2"}, "repeated argument --a"},
      {{"--a"}, "missing value for --a"},
      {{"1", "--a"}, "unknown argument 1"},
  };
  for (const Case& c : cases) {
    std::optional<std::string> a, key;
    const CliFlag flags[] = {{"--a", &a}, {"--key", &key, true}};
    Argv argv(c.args);
    auto r = parse_cli_flags(argv.span(), flags);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(CliFlags, SecretValuesAreCopiedThenWipedFromTheArguments) {
  std::optional<std::string> a, key;
  const CliFlag flags[] = {{"--a", &a}, {"--key", &key, true}};
  Argv argv({"--key", "00ff", "--a", "plain"});
  ASSERT_TRUE(parse_cli_flags(argv.span(), flags));
  EXPECT_EQ(key, "00ff");
  EXPECT_EQ(a, "plain");
  // Compares all four bytes by length, since a C string comparison would stop at the first zero
  // and miss an incomplete wipe.
  EXPECT_EQ(std::string(argv.ptrs_[1], 4), std::string(4, '\0'));
  EXPECT_STREQ(argv.ptrs_[3], "plain");
}

TEST(CliFlags, HelpIsSeenAnywhere) {
  Argv none({"--a", "1"});
  Argv late({"--a", "1", "-h"});
  Argv first({"--help"});
  EXPECT_FALSE(cli_asks_help(none.span()));
  EXPECT_TRUE(cli_asks_help(late.span()));
  EXPECT_TRUE(cli_asks_help(first.span()));
}

TEST(CliFlags, VersionIsSeenAnywhereAndNamesTheTool) {
  // Near misses: neither a longer word that starts with "--version" nor the short "-v" counts.
  Argv none({"--a", "--versions", "-v"});
  Argv late({"--a", "1", "--version"});
  EXPECT_FALSE(cli_asks_version(none.span()));
  EXPECT_TRUE(cli_asks_version(late.span()));
  EXPECT_FALSE(cli_asks_help(late.span()));
  EXPECT_EQ(cli_version_line("vy_journal"), "vy_journal " VY_VERSION "\n");
}

}  // namespace
}  // namespace vy
