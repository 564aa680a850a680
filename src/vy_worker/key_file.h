// The worker's P-256 signing key on disk: exactly 32 bytes, the big-endian
// secret scalar (the same raw form as the coordinator's lease key file).
#pragma once

#include <expected>
#include <string>

#include "base/p256.h"

namespace vy::worker {

struct WorkerKey {
  p256::SigningKey key;
  bool created = false;  // true when this call made the file
};

// Reads the key file, or creates it (mode 0600) with a fresh key when it does
// not exist. Creation is exclusive: the file appears complete or not at all,
// and when two workers race, both end up with the key of the one that won.
// Errors: "KEY_FILE_READ: {path}: {os error}", "KEY_FILE_INVALID: {path}:
// expected 32 bytes, found N", "KEY_FILE_INVALID: {path}: not a P-256
// scalar", "KEY_FILE_CREATE: {path}: {os error}", and key generation's texts.
std::expected<WorkerKey, std::string> load_or_create_worker_key(const std::string& path);

}  // namespace vy::worker
