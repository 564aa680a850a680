// Full TDX quote verification with collateral, against the floor set by its
// P-256 signature checks: (verifications per quote) x (OpenSSL's cost of one
// ECDSA P-256 verification), both measured in this run.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/os.h"
#include "base/p256.h"
#include "support/paths.h"
#include "support/tdx_world.h"
#include "vy_verify_witness/tcb_eval.h"

namespace {

// Signature checks in one full verification: quote body, QE report, leaf,
// PCK Platform CA, root self-signature (quote chain); root CA CRL; PCK CRL
// issuer chain (2); PCK Platform CRL; TCB Info chain (2); TCB Info; QE
// Identity chain (2); QE Identity.
constexpr int kP256VerificationsPerQuote = 15;

// Median seconds per call over several timed rounds.
double seconds_per_call(const std::function<void()>& fn) {
  for (int i = 0; i < 20; ++i) fn();  // warm up
  // Size a round to roughly 0.2 s.
  int n = 1;
  for (;;) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) fn();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s > 0.2) break;
    n *= 2;
  }
  std::vector<double> rounds;
  for (int r = 0; r < 5; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) fn();
    rounds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n);
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[rounds.size() / 2];
}

double openssl_p256_verify_seconds() {
  auto key = vy::testing::world_key("bench-openssl");
  vy::Bytes msg(640, 0x5a);  // about the size of a signed quote body
  auto sig64 = key.sign(msg);
  auto der = vy::p256::sig_to_der(sig64).value();
  EVP_PKEY* pkey = key.public_key().evp();
  vy::ossl::EvpMdCtx ctx(EVP_MD_CTX_new());
  volatile int sink = 0;
  return seconds_per_call([&] {
    EVP_MD_CTX_reset(ctx.get());
    EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey);
    sink = sink + EVP_DigestVerify(ctx.get(), der.data(), der.size(), msg.data(), msg.size());
  });
}

void report(const char* what, double full, double one) {
  double bound = kP256VerificationsPerQuote * one;
  std::printf("%-34s %9.0f verifications/s  (%7.3f ms each)\n", what, 1.0 / full, full * 1e3);
  std::printf("%-34s %9.0f /s  (%d x %.1f us = %7.3f ms)\n", "  P-256 floor", 1.0 / bound,
              kP256VerificationsPerQuote, one * 1e6, bound * 1e3);
  std::printf("%-34s %9.2f x the floor\n", "  ratio", full / bound);
}

}  // namespace

int main() {
  const double one = openssl_p256_verify_seconds();
  std::printf("OpenSSL ECDSA P-256 verify (SHA-256, 640 bytes): %.1f us\n\n", one * 1e6);

  vy::testing::TdxWorld world;
  vy::testing::QuoteSpec spec;
  spec.report_data.fill(0x33);
  const vy::Bytes quote = world.quote(spec);
  volatile bool ok = true;
  double synthetic = seconds_per_call([&] {
    auto r = vy::verify_tdx_quote_with_pcs_collateral_at(quote, spec.report_data, world.root_pem(), world.collateral(),
                                                         world.now());
    ok = ok && r.has_value();
  });
  report("synthetic world, v4 quote", synthetic, one);

  const std::string shared = vy::testing::shared_dir();
  const auto set = std::filesystem::path(shared) / "tdx-real" / "03_dcap-qvl_2025-06_b0c06f000000_v4";
  if (!shared.empty() && std::filesystem::is_directory(set)) {
    auto q = vy::read_whole_file((set / "quote.bin").string()).value();
    auto root = vy::read_whole_file((set / "root_ca.pem").string()).value();
    auto bundle = vy::PcsCollateralBundle::load_from_dir((set / "collateral").string()).value();
    vy::ByteView qv = vy::as_bytes(q);
    auto rd = vy::parse_tdx_quote(qv).value().report_data;
    double real = seconds_per_call([&] {
      auto r = vy::verify_tdx_quote_with_pcs_collateral_at(qv, rd, root, bundle, 1751000000);
      ok = ok && r.has_value();
    });
    std::printf("\n");
    report("real Intel set 03 (44-entry CRL)", real, one);
  } else {
    std::printf("\n(real Intel data absent: ../shared/tdx-real not found)\n");
  }
  if (!ok) {
    std::printf("verification failed during the benchmark\n");
    return 1;
  }
  return 0;
}
