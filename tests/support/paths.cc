/*
 * Turns two build-time path macros into the locations tests use, reads fixtures under a size cap,
 * and ties a scratch directory's life to an object.
 */
#include "support/paths.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "base/os.h"

namespace vy::testing {

std::string daemon_path() { return VY_DAEMON_PATH; }
std::string source_dir() { return VY_SOURCE_DIR; }

std::string data_dir() { return (std::filesystem::path(VY_SOURCE_DIR) / "tests" / "data").string(); }

std::expected<std::string, std::string> read_test_file(const std::string& path) {
  auto r = read_file_up_to(path, size_t{64} << 20);
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

TempDir::TempDir(const std::string& parent) {
  const std::filesystem::path base = parent.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(parent);
  // mkdtemp overwrites the six X's in place, so the template has to be a mutable string.
  std::string tmpl = (base / "vy-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Failure goes into ec, since a throw from a destructor would end the program.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace vy::testing
