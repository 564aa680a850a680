#include "support/paths.h"

#include <filesystem>

namespace vy::testing {

std::string daemon_path() { return VY_DAEMON_PATH; }
std::string source_dir() { return VY_SOURCE_DIR; }

std::string shared_dir() {
  std::filesystem::path p = std::filesystem::path(VY_SOURCE_DIR).parent_path() / "shared";
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) return p.string();
  return "";
}

}  // namespace vy::testing
