// The coordinator's own attested identity: a P-256 key generated at start-up
// and a source of TDX quotes that bind that key to a peer's nonce. Shared
// read-only by every connection thread; the witness server uses the same
// identity for its own attestation.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/p256.h"
#include "vy_verify_witness/tsm_attest/tsm_capture.h"

namespace vy {

// Produces a TDX quote over 64 bytes of report data. Implementations are
// shared between threads and must allow concurrent calls.
class CoordinatorQuoteProvider {
 public:
  virtual ~CoordinatorQuoteProvider() = default;
  // The raw quote bytes, or an error text.
  virtual std::expected<Bytes, std::string> capture_quote(const ByteArray<64>& report_data) const = 0;
};

// Captures this guest's quote through configfs-tsm. Stateless apart from the
// report directory, which tests point at an emulation.
class LiveTsmQuoteProvider final : public CoordinatorQuoteProvider {
 public:
  LiveTsmQuoteProvider() : report_dir_(kTsmReportDir) {}
  explicit LiveTsmQuoteProvider(std::string report_dir) : report_dir_(std::move(report_dir)) {}

  // The report's outblob; a failed capture gives "TSM_QUOTE_FAILED: " + its text.
  std::expected<Bytes, std::string> capture_quote(const ByteArray<64>& report_data) const override;

  const std::string& report_dir() const { return report_dir_; }

 private:
  std::string report_dir_;
};

// The 64 bytes of report data a coordinator quote is captured with: the
// peer's nonce, then SHA-256 of the coordinator's compressed key, so the
// quote is fresh to the nonce and names the key that signs the transcript.
ByteArray<64> coordinator_quote_report_data(const ByteArray<32>& client_nonce, const ByteArray<33>& public_key);

class CoordinatorIdentity {
 public:
  // A fresh key from `generate_p256_signing_key`; its error text otherwise.
  static std::expected<std::shared_ptr<const CoordinatorIdentity>, std::string> generate_with_provider(
      std::shared_ptr<const CoordinatorQuoteProvider> provider);
  // An identity over a given key (fixed keys make reproducible sessions).
  static std::shared_ptr<const CoordinatorIdentity> with_key(p256::SigningKey key,
                                                             std::shared_ptr<const CoordinatorQuoteProvider> provider);

  const CoordinatorQuoteProvider& quote_provider() const { return *quote_provider_; }
  // The scalar is wiped when the identity goes away.
  const p256::SigningKey& signing_key() const { return signing_key_; }
  const ByteArray<33>& public_key_compressed() const { return signing_key_.public_key().compressed(); }

  // capture_quote(coordinator_quote_report_data(client_nonce, own key)).
  std::expected<Bytes, std::string> quote_for_nonce(const ByteArray<32>& client_nonce) const;

  CoordinatorIdentity(p256::SigningKey key, std::shared_ptr<const CoordinatorQuoteProvider> provider)
      : quote_provider_(std::move(provider)), signing_key_(std::move(key)) {}

 private:
  std::shared_ptr<const CoordinatorQuoteProvider> quote_provider_;
  p256::SigningKey signing_key_;
};

}  // namespace vy
