// Quote layout and the cryptographic chain on arbitrary bytes. The report
// data expected is the quote's own, so inputs get past that check; the
// trusted root is the synthetic test world's (seeds in corpus/tdx_quote are
// quotes of that world).
#include <cstddef>
#include <cstdint>

#include "vy_verify_witness/tsm_attest/tdx_quote.h"

namespace {
constexpr const char* kRootPem = "-----BEGIN CERTIFICATE-----\nMIIBgzCCASigAwIBAgICEAEwCgYIKoZIzj0EAwIwPTELMAkGA1UEBhMCVVMxEDAO\nBgNVBAoMB1Z5IFRlc3QxHDAaBgNVBAMME1Z5IFRlc3QgU0dYIFJvb3QgQ0EwIBcN\nMTcwNjE3MTUwNjQwWhgPMjA1MDA2MDkxNTA2NDBaMD0xCzAJBgNVBAYTAlVTMRAw\nDgYDVQQKDAdWeSBUZXN0MRwwGgYDVQQDDBNWeSBUZXN0IFNHWCBSb290IENBMFkw\nEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE10ifzDhZJrXDglS2gA6SnDqONw5K3I5h\n0SG1O6lxn/kS+3XZS/4VSpJY0g3U4IXXgevTjleqqv6oFqn76b4KvqMWMBQwEgYD\nVR0TAQH/BAgwBgEB/wIBATAKBggqhkjOPQQDAgNJADBGAiEA6AK4c6zWMiwwcU4H\nt5SpZ1twfMp2vuVA1AHyj1VsTDgCIQCpIhlzWmx8R5QSClJ7tb5/X+V+wu3BrFeK\nPFjxKvVayw==\n-----END CERTIFICATE-----\n";
constexpr uint64_t kNow = 1750000000;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vy::ByteView quote(data, size);
  auto parsed = vy::parse_tdx_quote(quote);
  vy::ByteArray<64> report_data{};
  if (parsed) report_data = parsed->report_data;
  auto r = vy::verify_tdx_quote_cryptographic_at(quote, report_data, kRootPem, kNow);
  if (r && r->pck_chain_len < 2) __builtin_trap();
  // Both entry points must agree on the layout checks.
  if (!parsed && r) __builtin_trap();
  return 0;
}
