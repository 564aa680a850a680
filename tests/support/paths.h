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
// "../shared" beside the project, or "" when it is absent.
std::string shared_dir();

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
