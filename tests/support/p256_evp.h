// An OpenSSL public key for a compressed P-256 point, for tests and
// benchmarks that cross-check against OpenSSL directly; the library itself
// never hands out its handles.
#pragma once

#include <openssl/param_build.h>

#include "base/bytes.h"
#include "base/ossl.h"

namespace vy::testing {

inline ossl::EvpPkey p256_public_evp(const ByteArray<33>& compressed) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (bld == nullptr) return {};
  OSSL_PARAM_BLD_push_utf8_string(bld, "group", "P-256", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, "pub", compressed.data(), compressed.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_PARAM_BLD_free(bld);
  ossl::EvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (params == nullptr || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1)
    raw = nullptr;
  OSSL_PARAM_free(params);
  return ossl::EvpPkey(raw);
}

}  // namespace vy::testing
