// Our own certificate DER reader on arbitrary bytes: whatever it accepts,
// every accessor and the name comparison must stay inside the input.
#include <cstddef>
#include <cstdint>

#include "vy_verify_witness/x509/chain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cert = vy::x509::Certificate::from_der(vy::ByteView(data, size));
  if (!cert) return 0;
  if (cert->der().size() != size) __builtin_trap();
  (void)vy::x509::names_equal(cert->subject(), cert->issuer());
  (void)vy::x509::check_cert_policy(*cert, 0, 1750000000, vy::x509::kPckChainRules);
  (void)vy::x509::check_cert_policy(*cert, 1, 1750000000, vy::x509::kPckChainRules);
  (void)vy::x509::check_signed_by(*cert, cert->spki_bytes());
  size_t total = cert->serial().size() + cert->signature().size();
  for (const auto& ext : cert->extensions()) total += ext.oid.size() + ext.value.size();
  if (total > size) __builtin_trap();
  return 0;
}
