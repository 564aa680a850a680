/*
 * Binds a coordinator's P-256 key to an attestation quote. The report data combines the client's
 * nonce with the key's hash, so a quote made for another nonce or another key does not match.
 */
#include "vy_federated_authority/identity/coordinator_identity.h"

#include "base/hash.h"

namespace vy {

std::expected<Bytes, std::string> LiveTsmQuoteProvider::capture_quote(const ByteArray<64>& report_data) const {
  auto report = capture_tsm_report_at(report_dir_, report_data);
  if (!report) return std::unexpected("TSM_QUOTE_FAILED: " + report.error().to_string());
  return std::move(report->outblob);
}

ByteArray<64> coordinator_quote_report_data(const ByteArray<32>& client_nonce, const ByteArray<33>& public_key) {
  // Hashing brings the 33-byte compressed key down to the 32 bytes that the second half of the
  // input takes.
  return build_report_data(client_nonce, sha256(public_key));
}

// A failed key generation returns before the provider is handed over, so no identity exists
// without a key.
std::expected<std::shared_ptr<const CoordinatorIdentity>, std::string> CoordinatorIdentity::generate_with_provider(
    std::shared_ptr<const CoordinatorQuoteProvider> provider) {
  auto key = p256::generate_p256_signing_key();
  if (!key) return std::unexpected(std::move(key.error()));
  return with_key(std::move(*key), std::move(provider));
}

std::shared_ptr<const CoordinatorIdentity> CoordinatorIdentity::with_key(
    p256::SigningKey key, std::shared_ptr<const CoordinatorQuoteProvider> provider) {
  return std::make_shared<const CoordinatorIdentity>(std::move(key), std::move(provider));
}

// Asks the provider anew on each call, since the nonce changes the report data.
std::expected<Bytes, std::string> CoordinatorIdentity::quote_for_nonce(const ByteArray<32>& client_nonce) const {
  return quote_provider_->capture_quote(coordinator_quote_report_data(client_nonce, public_key_compressed()));
}

}  // namespace vy
