// The seam under files that are written at their end and flushed (LevelDB's
// Env and WritableFile, reduced to what the journal does): production code
// gets the operating system's calls; tests substitute slow or failing
// flushes without reaching into the classes that use them.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

namespace vy {

class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all of `data` at the file's current position. The error is
  // errno, or 0 for a write that made no progress (as write_all_with).
  virtual std::expected<void, int> append(std::string_view data) = 0;
  // Flushes data and metadata to stable storage: 0, or an errno.
  virtual int sync() = 0;
};

class FileEnv {
 public:
  virtual ~FileEnv() = default;
  // A WritableFile over the open descriptor `fd`, which stays owned by the
  // caller and outlives the result.
  virtual std::unique_ptr<WritableFile> writable(int fd);
  // The operating system's calls; lives as long as the process.
  static FileEnv& standard();
};

}  // namespace vy
