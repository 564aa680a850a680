/*
 * Wraps OpenSSL's cleanse and constant-time compare; differing lengths return early, differing
 * contents do not.
 */
#include "base/secure.h"

#include <openssl/crypto.h>

namespace vy {

void secure_wipe(void* p, size_t n) {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

bool ct_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vy
