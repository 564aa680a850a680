// Where tests find the built daemon, the shared real-world oracles, fixture
// files and scratch directories.
#pragma once

#include <expected>
#include <string>

namespace vy::testing {

// The built vy_federated_daemon executable.
std::string daemon_path();
// The project's source tree.
std::string source_dir();
// tests/data in the source tree: the real-world oracles (real TDX quotes and
// their collateral, real Roughtime answers, the JSON conformance corpus),
// kept with the project so that every clone tests itself against them.
std::string data_dir();

// A fixture file's content (up to 64 MiB, the largest any test reads), or the
// reader's error text.
std::expected<std::string, std::string> read_test_file(const std::string& path);

// A fresh directory under `parent` (the system temporary directory when
// empty), removed on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& parent = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace vy::testing
