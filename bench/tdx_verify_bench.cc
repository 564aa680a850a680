// Full TDX quote verification with collateral, against the floor set by its
// P-256 signature checks: (verifications) x (OpenSSL's cost of one ECDSA
// P-256 verification), both measured in this run. The floor is stated two
// ways: for the 15 checks the chains name (the root's self-signature four
// times, two intermediates twice), and for the distinct signatures, which is
// what one call now checks (counted, not assumed).
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/os.h"
#include "base/p256.h"
#include "support/p256_evp.h"
#include "support/paths.h"
#include "support/tdx_world.h"
#include "vy_verify_witness/pcs_collateral/tcb_eval.h"

namespace {

// Signature checks the chains name in one full verification: quote body, QE
// report, leaf, PCK Platform CA, root self-signature (quote chain); root CA
// CRL; PCK CRL issuer chain (2); PCK Platform CRL; TCB Info chain (2); TCB
// Info; QE Identity chain (2); QE Identity.
constexpr int kP256VerificationsPerQuote = 15;

// Calls per timed batch so that one batch takes about `target` seconds.
int batch_size(const std::function<void()>& fn, double target) {
  for (int i = 0; i < 10; ++i) fn();  // warm up
  int n = 1;
  for (;;) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) fn();
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() > target) return n;
    n *= 2;
  }
}

double time_batch(const std::function<void()>& fn, int n) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Baseline {
  vy::p256::SigningKey key = vy::testing::world_key("bench-openssl");
  vy::Bytes msg = vy::Bytes(640, 0x5a);  // about the size of a signed quote body
  vy::Bytes der;
  vy::ossl::EvpPkey evp = vy::testing::p256_public_evp(key.public_key().compressed());
  vy::ossl::EvpMdCtx ctx{EVP_MD_CTX_new()};
  volatile int sink = 0;
  Baseline() { der = vy::p256::sig_to_der(key.sign(msg).value()).value(); }
  // One ECDSA P-256 verification straight through OpenSSL, digest included.
  void operator()() {
    EVP_MD_CTX_reset(ctx.get());
    EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, evp.get());
    sink = sink + EVP_DigestVerify(ctx.get(), der.data(), der.size(), msg.data(), msg.size());
  }
};

// One certificate decode straight through OpenSSL (d2i_X509), and through
// our own DER reader. OpenSSL 3.0 imports the subject key through its
// provider decoder on every decode, which costs about two P-256
// verifications; a verification decodes four distinct certificates (leaf,
// PCK Platform CA, root, TCB signing).
constexpr int kDistinctCertificates = 4;

struct CertDecode {
  vy::Bytes der;
  explicit CertDecode(const std::string& pem) {
    auto cert = vy::x509::Certificate::from_pem(pem).value();
    der.assign(cert.der().begin(), cert.der().end());
  }
  void operator()() {
    const unsigned char* p = der.data();
    X509_free(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  }
  void ours() {
    if (!vy::x509::Certificate::from_der(der)) std::abort();
  }
};

// Alternates batches of the baseline and of the full verification so both
// see the same machine load, and reports medians and the median ratio.
void compare(const char* what, Baseline& base, CertDecode& decode, const std::function<void()>& full) {
  const uint64_t v0 = vy::p256::verifications_on_this_thread();
  full();
  const int distinct = static_cast<int>(vy::p256::verifications_on_this_thread() - v0);
  std::function<void()> one = [&] { base(); };
  std::function<void()> dec = [&] { decode(); };
  std::function<void()> ours = [&] { decode.ours(); };
  const int nb = batch_size(one, 0.05), nf = batch_size(full, 0.05), nd = batch_size(dec, 0.05),
            no = batch_size(ours, 0.05);
  std::vector<double> ones, fulls, decs, ourss, ratios, ratios_distinct;
  for (int r = 0; r < 9; ++r) {
    double o = time_batch(one, nb);
    double f = time_batch(full, nf);
    double d = time_batch(dec, nd);
    double w = time_batch(ours, no);
    ones.push_back(o);
    fulls.push_back(f);
    decs.push_back(d);
    ourss.push_back(w);
    ratios.push_back(f / (kP256VerificationsPerQuote * o));
    ratios_distinct.push_back(f / (distinct * o));
  }
  const double o = median(ones), f = median(fulls), d = median(decs), w = median(ourss);
  std::printf("%s\n", what);
  std::printf("  full verification with collateral: %8.0f /s  (%.3f ms each)\n", 1.0 / f, f * 1e3);
  std::printf("  one P-256 verification (OpenSSL): %.1f us\n", o * 1e6);
  std::printf("  vs the %d checks the chains name (%.3f ms): ratio %.2f\n", kP256VerificationsPerQuote,
              kP256VerificationsPerQuote * o * 1e3, median(ratios));
  std::printf("  vs the %d distinct signatures, each checked once (%.3f ms): ratio %.2f\n", distinct,
              distinct * o * 1e3, median(ratios_distinct));
  std::printf("  one certificate decode: OpenSSL d2i_X509 %.1f us, our DER reader %.1f us (x%d per call)\n", d * 1e6,
              w * 1e6, kDistinctCertificates);
}

}  // namespace

int main() {
  Baseline base;
  volatile bool ok = true;

  vy::testing::TdxWorld world;
  CertDecode decode(world.root_pem());
  vy::testing::QuoteSpec spec;
  spec.report_data.fill(0x33);
  const vy::Bytes quote = world.quote(spec);
  compare("synthetic world, v4 quote", base, decode, [&] {
    auto r = vy::verify_tdx_quote_with_pcs_collateral_at(quote, spec.report_data, world.root_pem(), world.collateral(),
                                                         world.now());
    ok = ok && r.has_value();
  });

  const auto set = std::filesystem::path(vy::testing::data_dir()) / "tdx-real" / "03_dcap-qvl_2025-06_b0c06f000000_v4";
  if (std::filesystem::is_directory(set)) {
    auto q = vy::read_file_up_to((set / "quote.bin").string(), vy::kMaxTsmBundleFileBytes).value();
    auto root = vy::read_file_up_to((set / "root_ca.pem").string(), vy::kMaxRootPemFileBytes).value();
    auto bundle = vy::PcsCollateralBundle::load_from_dir((set / "collateral").string()).value();
    vy::ByteView qv = vy::as_bytes(q);
    auto rd = vy::parse_tdx_quote(qv).value().report_data;
    compare("real Intel set 03 (v4 quote, 44-entry PCK CRL)", base, decode, [&] {
      auto r = vy::verify_tdx_quote_with_pcs_collateral_at(qv, rd, root, bundle, 1751000000);
      ok = ok && r.has_value();
    });
  } else {
    std::printf("(real Intel data absent: tests/data/tdx-real not found)\n");
  }
  if (!ok) {
    std::printf("verification failed during the benchmark\n");
    return 1;
  }
  return 0;
}
