#include "base/writable_file.h"

#include <unistd.h>

#include <cerrno>

#include "base/os.h"

namespace vy {
namespace {

class FdFile final : public WritableFile {
 public:
  explicit FdFile(int fd) : fd_(fd) {}
  std::expected<void, int> append(std::string_view data) override {
    return write_all_with(data, [this](const char* p, size_t n) { return ::write(fd_, p, n); });
  }
  // fsync rather than fdatasync: a record is only readable back if the new
  // file size is durable too, and fsync says so on every file system.
  int sync() override {
    if (::fsync(fd_) == 0) return 0;
    return errno != 0 ? errno : EIO;
  }

 private:
  const int fd_;
};

}  // namespace

std::unique_ptr<WritableFile> FileEnv::writable(int fd) { return std::make_unique<FdFile>(fd); }

FileEnv& FileEnv::standard() {
  static FileEnv env;
  return env;
}

}  // namespace vy
