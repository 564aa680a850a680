/*
 * Passes appends straight to the real file and sends flushes through the hook shared by the env's
 * files.
 */
#include "support/hooked_file.h"

#include <string_view>

namespace vy::testing {

class HookedFileEnv::File final : public WritableFile {
 public:
  File(HookedFileEnv& env, int fd) : env_(env), real_(FileEnv::standard().writable(fd)) {}
  std::expected<void, int> append(std::string_view data) override { return real_->append(data); }
  int sync() override {
    // Counted first, so a held flush already shows.
    env_.syncs_.fetch_add(1);
    SyncHook hook;
    {
      // Copied so the hook runs unlocked; a blocked flush would otherwise stall `on_sync`.
      std::lock_guard<std::mutex> lk(env_.mu_);
      hook = env_.hook_;
    }
    return hook ? hook(*real_) : real_->sync();
  }

 private:
  HookedFileEnv& env_;
  std::unique_ptr<WritableFile> real_;
};

void HookedFileEnv::on_sync(SyncHook hook) {
  std::lock_guard<std::mutex> lk(mu_);
  hook_ = std::move(hook);
}

std::unique_ptr<WritableFile> HookedFileEnv::writable(int fd) { return std::make_unique<File>(*this, fd); }

}  // namespace vy::testing
