// A FileEnv whose files flush through a hook the test may change at any
// time: a slow disk, a failing fsync, a flush held until the test lets it go.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/writable_file.h"

namespace vy::testing {

class HookedFileEnv : public FileEnv {
 public:
  // Receives the real file; returns 0 or an errno, flushing or not.
  using SyncHook = std::function<int(WritableFile& real)>;

  // Every flush from now on goes through `hook` (null: straight to the
  // real file).
  void on_sync(SyncHook hook);
  // Flushes asked for so far by files from this env, hooked or not.
  uint64_t syncs() const { return syncs_.load(); }

  std::unique_ptr<WritableFile> writable(int fd) override;

 private:
  class File;
  std::mutex mu_;
  SyncHook hook_;
  std::atomic<uint64_t> syncs_{0};
};

}  // namespace vy::testing
