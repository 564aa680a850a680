/*
 * Drives signed journal tips out to the witnesses and turns their answers into one commit or
 * start-up verdict. A commit visits the witnesses one at a time: open a session, send a signed
 * advance carrying a fresh nonce, check the signed answer against exactly what was sent, then
 * either count it, note an error or stop at once. The start-up check queries tips first and
 * commits only after no conflict was found. Both paths share the map of pinned witness keys,
 * guarded by its own mutex, and the same ack check, so an answer counts only when its signature
 * covers the expected epoch, tip and nonce.
 */
#include "vy_federated_authority/quorum/quorum_client.h"

#include "base/clock.h"
#include "base/hash.h"
#include "base/hex.h"
#include "base/os.h"
#include "base/p256.h"
#include "base/secure.h"
#include "base/str.h"
#include "vy_federated_authority/quorum/witness_session.h"

namespace vy::quorum {
namespace {

// The separator goes before each part but the first: "a" and "b" give "a; b", and an empty list
// gives an empty text.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "; ";
    out += parts[i];
  }
  return out;
}

// A refusal that carries no error text is reported as "ERR", so the failure still has a text and a
// code.
std::string refusal_text(const WitnessAnswer& answer) { return answer.error ? *answer.error : std::string("ERR"); }

}  // namespace

// Acks can be noted out of order, so acked_seq only ever rises while the ack count grows every
// time. With 7 held, an ack of 5 leaves 7 in place and an ack of 9 replaces it. An index beyond
// the witness list is ignored.
void QuorumStats::note_ack(size_t index, uint64_t wal_seq) {
  if (index >= witnesses.size()) return;
  Witness& w = witnesses[index];
  w.acks.fetch_add(1, std::memory_order_relaxed);
  uint64_t held = w.acked_seq.load(std::memory_order_relaxed);
  // A failed exchange reloads `held` with the current value, so the loop ends as soon as another
  // thread has stored an equal or higher tip.
  while (held < wal_seq && !w.acked_seq.compare_exchange_weak(held, wal_seq, std::memory_order_relaxed)) {
  }
}

std::expected<std::shared_ptr<QuorumClient>, std::string> QuorumClient::create(
    std::vector<std::string> witnesses, size_t required_acks, std::shared_ptr<const p256::SigningKey> coordinator_key,
    std::shared_ptr<const TdxAdmissionPolicy> tdx_policy, std::shared_ptr<QuorumStats> stats) {
  // An empty witness list is refused here too, since a threshold of 1 or more already exceeds its
  // size of 0.
  if (required_acks == 0 || required_acks > witnesses.size())
    return std::unexpected(std::string("QUORUM_INVALID_THRESHOLD"));
  // The key is dereferenced without a check on every later commit, so a null one must not get past
  // this point.
  if (!coordinator_key) return std::unexpected(std::string("COORDINATOR_WITNESS_KEY_FAILED"));
  return std::shared_ptr<QuorumClient>(new QuorumClient(std::move(witnesses), required_acks,
                                                        std::move(coordinator_key), std::move(tdx_policy),
                                                        std::move(stats)));
}

std::expected<p256::SigningKey, std::string> derive_coordinator_witness_key(const ByteArray<32>& lease_key,
                                                                           const ByteArray<32>& epoch_seal) {
  // A candidate outside 1..n-1 (odds about 2^-32) is followed by the next
  // counter's.
  for (uint8_t counter = 0; counter < 8; ++counter) {
    const uint8_t c[1] = {counter};
    // The counter byte is part of the MAC input, so each try yields a different scalar, while the
    // same lease key and seal repeat the same sequence of tries and end at the same key.
    ByteArray<32> scalar = hmac_sha256_labeled(lease_key, "vy-fed/coordinator-witness-key/v1", {epoch_seal, c});
    auto key = p256::SigningKey::from_scalar(scalar);
    // Wiped before the result is looked at, so the raw scalar is cleared on success and on a
    // rejected candidate alike.
    secure_wipe(scalar.data(), scalar.size());
    if (key) return std::move(*key);
  }
  return std::unexpected(std::string("COORDINATOR_WITNESS_KEY_FAILED"));
}

// Returns a copy made under the lock, so the caller can go on to open a session without holding
// it.
std::optional<ByteArray<33>> QuorumClient::pinned_key(const std::string& addr) const {
  std::lock_guard lock(pinned_mu_);
  auto it = pinned_keys_.find(addr);
  if (it == pinned_keys_.end()) return std::nullopt;
  return it->second;
}

void QuorumClient::pin(const std::string& addr, const ByteArray<33>& key) {
  std::lock_guard lock(pinned_mu_);
  pinned_keys_.insert_or_assign(addr, key);
}

namespace {

// The ack checks, in order; `parsed` is the witness key already parsed, or
// null to parse it here (after the checks that need no key).
std::expected<void, std::string> check_ack(const ByteArray<33>& witness_key, const p256::PublicKey* parsed,
                                           const WitnessAnswer& answer, const ByteArray<32>& epoch_seal,
                                           uint64_t wal_seq, const ByteArray<32>& head_mac,
                                           const ByteArray<32>& rpc_nonce) {
  if (!answer.pubkey_compressed_hex) return std::unexpected(std::string("missing pubkey_compressed_hex"));
  auto key = decode_hex_fixed<33>(*answer.pubkey_compressed_hex);
  if (!key) return std::unexpected(std::move(key.error()));
  // The key named in the answer must be the one expected from this witness. Otherwise a valid
  // signature by some other key would pass the check below.
  if (!ct_equal(*key, witness_key)) return std::unexpected(std::string("WITNESS_ACK_PUBKEY_MISMATCH"));
  if (!answer.sig_hex) return std::unexpected(std::string("missing sig_hex"));
  auto sig = decode_hex_fixed<64>(*answer.sig_hex);
  if (!sig) return std::unexpected(std::move(sig.error()));
  // Declared outside the branch because `parsed` may point into it and is still used for the final
  // verification.
  std::optional<p256::PublicKey> own;
  if (parsed == nullptr) {
    auto verifying = p256::PublicKey::from_compressed(*key);
    if (!verifying) return std::unexpected(std::string("invalid witness P-256 verifying key"));
    own = std::move(*verifying);
    parsed = &*own;
  }
  if (!p256::signature_in_range(*sig)) return std::unexpected(std::string("invalid witness sig"));
  // The signed message is rebuilt from the caller's values and not from the answer, so an ack of
  // another tip or epoch, or one given for an earlier nonce, fails here.
  if (!parsed->verify(quorum_ack_signing_msg(epoch_seal, wal_seq, head_mac, rpc_nonce), *sig))
    return std::unexpected(std::string("WITNESS_ACK_SIGNATURE_INVALID"));
  return {};
}

}  // namespace

std::expected<void, std::string> QuorumClient::verify_ack_signature(const ByteArray<33>& witness_key,
                                                                    const WitnessAnswer& answer,
                                                                    const ByteArray<32>& epoch_seal,
                                                                    uint64_t wal_seq, const ByteArray<32>& head_mac,
                                                                    const ByteArray<32>& rpc_nonce) {
  return check_ack(witness_key, nullptr, answer, epoch_seal, wal_seq, head_mac, rpc_nonce);
}

std::expected<void, std::string> QuorumClient::verify_ack_signature(const p256::PublicKey& witness_key,
                                                                    const WitnessAnswer& answer,
                                                                    const ByteArray<32>& epoch_seal,
                                                                    uint64_t wal_seq, const ByteArray<32>& head_mac,
                                                                    const ByteArray<32>& rpc_nonce) {
  // The parsed key is compressed again only for the byte comparison; the verification uses the
  // parsed form directly.
  return check_ack(witness_key.compressed(), &witness_key, answer, epoch_seal, wal_seq, head_mac, rpc_nonce);
}

std::expected<WitnessAeadSession, std::string> QuorumClient::connect_for_commit(const std::string& addr,
                                                                                uint64_t now_unix_secs) {
  std::optional<ByteArray<33>> pinned = pinned_key(addr);
  // A pinned witness proved itself already; it is not asked for a quote again.
  const TdxAdmissionPolicy* policy = pinned ? nullptr : tdx_policy_.get();
  auto session = WitnessAeadSession::connect(addr, policy, pinned, now_unix_secs);
  // Pins only after a successful connect, so a failed first attempt leaves the witness unpinned
  // and the next one applies the policy again.
  if (session && !pinned) pin(addr, session->witness_pubkey());
  return session;
}

namespace {

// The text names the witness; the code is the failure's own.
WitnessAdvance advance_outcome(WitnessAdvance::Kind kind, const std::string& addr, std::string detail) {
  // The code is read before the address is put in front, since it is the leading token of the
  // text. For witness w1 and "WAL_ROLLBACK_DETECTED: x", the text becomes "w1:
  // WAL_ROLLBACK_DETECTED: x" and the code stays WAL_ROLLBACK_DETECTED.
  std::string code = error_code_of(detail);
  return WitnessAdvance{kind, str_cat(addr, ": ", detail), std::move(code)};
}

}  // namespace

std::expected<ByteArray<32>, WitnessAdvance> send_advance(WitnessAeadSession& session, const std::string& addr,
                                                          const p256::SigningKey& coordinator_key,
                                                          const ByteArray<32>& epoch_seal, uint64_t wal_seq,
                                                          const ByteArray<32>& head_mac) {
  using K = WitnessAdvance::Kind;
  auto nonce = read_os_random<32>();
  if (!nonce) {
    // Taken before the error text is moved into the outcome. The text gets no address, because the
    // failure is local and not the witness's.
    std::string code = error_code_of(nonce.error());
    return std::unexpected(WitnessAdvance{K::Stop, std::move(nonce.error()), std::move(code)});
  }
  auto request = signed_advance(coordinator_key, epoch_seal, wal_seq, head_mac, *nonce);
  // A signing failure comes before anything is written to the session, so it is Refused and not
  // SessionLost.
  if (!request) return std::unexpected(advance_outcome(K::Refused, addr, std::move(request.error())));
  if (auto sent = session.send_request(*request); !sent)
    return std::unexpected(advance_outcome(K::SessionLost, addr, std::move(sent.error())));
  return *nonce;
}

// Must be given the same tip and nonce that send_advance used for this request. With several
// advances outstanding on one session, the caller has to match each answer to its own nonce.
WitnessAdvance judge_advance(std::expected<WitnessAnswer, std::string> answer, const p256::PublicKey& witness_key,
                             const std::string& addr, const ByteArray<32>& epoch_seal, uint64_t wal_seq,
                             const ByteArray<32>& head_mac, const ByteArray<32>& rpc_nonce) {
  using K = WitnessAdvance::Kind;
  if (!answer) return advance_outcome(K::SessionLost, addr, std::move(answer.error()));
  if (answer->ok) {
    // A positive answer is not yet an ack: if its key or signature does not check out, it becomes
    // a refusal and adds nothing to the count.
    auto checked = QuorumClient::verify_ack_signature(witness_key, *answer, epoch_seal, wal_seq, head_mac, rpc_nonce);
    if (checked) return {K::Ack, {}, {}};
    return advance_outcome(K::Refused, addr, std::move(checked.error()));
  }
  // A witness names its refusal first ("CODE" or "CODE: detail"): the
  // witness wire's contract, read here once.
  WitnessAdvance refused = advance_outcome(K::Refused, addr, refusal_text(*answer));
  // A witness that holds a later or conflicting tip.
  if (refused.code == "WAL_ROLLBACK_DETECTED" || refused.code == "WAL_EQUIVOCATION_DETECTED") refused.kind = K::Stop;
  return refused;
}

WitnessAdvance advance_witness(WitnessAeadSession& session, const std::string& addr,
                               const p256::SigningKey& coordinator_key, const ByteArray<32>& epoch_seal,
                               uint64_t wal_seq, const ByteArray<32>& head_mac) {
  auto nonce = send_advance(session, addr, coordinator_key, epoch_seal, wal_seq, head_mac);
  if (!nonce) return std::move(nonce.error());
  return judge_advance(session.receive_answer(), session.witness_verifying_key(), addr, epoch_seal, wal_seq, head_mac,
                       *nonce);
}

std::expected<size_t, QuorumFailure> QuorumClient::commit_tip(const ByteArray<32>& epoch_seal, uint64_t wal_seq,
                                                             const ByteArray<32>& head_mac) {
  return QuorumStats::timed_commit(stats_.get(), [&] { return commit_one_by_one(epoch_seal, wal_seq, head_mac); });
}

// Visits every witness even after the threshold is met, so that all of them advance and a conflict
// held by a later one is still seen. With three witnesses and two acks required, two acks followed
// by a rollback report from the third fail the commit.
std::expected<size_t, QuorumFailure> QuorumClient::commit_one_by_one(const ByteArray<32>& epoch_seal,
                                                                    uint64_t wal_seq,
                                                                    const ByteArray<32>& head_mac) {
  // Read once, so all sessions of this commit are opened against the same time.
  const uint64_t now = wall_clock_unix_secs(*system_clock_source());
  std::vector<std::string> errors;
  size_t acks = 0;
  for (size_t i = 0; i < witnesses_.size(); ++i) {
    const std::string& addr = witnesses_[i];
    auto session = connect_for_commit(addr, now);
    if (!session) {
      errors.push_back(str_cat(addr, ": ", session.error()));
      continue;
    }
    WitnessAdvance r = advance_witness(*session, addr, *coordinator_key_, epoch_seal, wal_seq, head_mac);
    switch (r.kind) {
      case WitnessAdvance::Kind::Ack:
        ++acks;
        // `i` is the position in the witness list, which is also how the stats entries are
        // ordered. An ack noted here stays counted even if a later witness stops the commit.
        if (stats_) stats_->note_ack(i, wal_seq);
        break;
      case WitnessAdvance::Kind::Stop:
        return std::unexpected(QuorumFailure{std::move(r.code), std::move(r.text)});
      case WitnessAdvance::Kind::Refused:
      case WitnessAdvance::Kind::SessionLost:
        errors.push_back(std::move(r.text));
        break;
    }
  }
  return acks_or_failure(acks, errors);
}

std::expected<size_t, QuorumFailure> QuorumClient::acks_or_failure(size_t acks,
                                                                   const std::vector<std::string>& errors) const {
  // With one ack of two required and the error "w2: ERR", the text is "QUORUM_COMMIT_FAILED (1/2):
  // w2: ERR". When enough acks came in, the collected errors are dropped.
  if (acks < required_acks_)
    return std::unexpected(QuorumFailure{
        "QUORUM_COMMIT_FAILED", str_cat("QUORUM_COMMIT_FAILED (", acks, "/", required_acks_, "): ", join(errors))});
  return acks;
}

// A witness that cannot be reached or gives an unusable answer only adds an error, while a
// properly signed tip that conflicts with the local journal ends the check at once, however many
// others agree.
std::expected<ContinuityCheck, std::string> QuorumClient::check_continuity(const ByteArray<32>& epoch_seal,
                                                                          uint64_t wal_seq,
                                                                          const ByteArray<32>& head_mac,
                                                                          uint64_t now_unix_secs,
                                                                          const LocalHeadMacAt& local_head_mac_at) {
  ContinuityCheck out;
  std::vector<std::string>& errors = out.errors;
  for (const std::string& addr : witnesses_) {
    // Unlike a commit, this hands over the policy even when the key is already pinned.
    auto session = WitnessAeadSession::connect(addr, tdx_policy_.get(), pinned_key(addr), now_unix_secs);
    if (!session) {
      errors.push_back(str_cat(addr, ": ", session.error()));
      continue;
    }
    pin(addr, session->witness_pubkey());
    auto nonce = read_os_random<32>();
    if (!nonce) return std::unexpected(std::move(nonce.error()));
    auto answer = session->send_encrypted(QueryTip{encode_hex(epoch_seal), encode_hex(*nonce)});
    if (!answer) {
      errors.push_back(str_cat(addr, ": ", answer.error()));
      continue;
    }
    if (!answer->ok) {
      errors.push_back(str_cat(addr, ": ", refusal_text(*answer)));
      continue;
    }
    // A tip without a number is taken as 0, and the signature must then cover 0 as well.
    const uint64_t witness_seq = answer->highest_wal_seq.value_or(0);
    if (!answer->head_mac_hex) {
      errors.push_back(str_cat(addr, ": missing head_mac_hex"));
      continue;
    }
    auto witness_mac = decode_hex_fixed<32>(*answer->head_mac_hex);
    if (!witness_mac) {
      errors.push_back(str_cat(addr, ": ", witness_mac.error()));
      continue;
    }
    // Comes before any comparison with the local journal, so only a signed tip can raise a
    // rollback; a badly signed one is just this witness's error.
    auto checked =
        verify_ack_signature(session->witness_verifying_key(), *answer, epoch_seal, witness_seq, *witness_mac, *nonce);
    if (!checked) {
      errors.push_back(str_cat(addr, ": ", checked.error()));
      continue;
    }
    if (wal_seq < witness_seq)
      return std::unexpected(
          str_cat("WAL_ROLLBACK_DETECTED: local wal_seq=", wal_seq, " < witness ", addr, " wal_seq=", witness_seq));
    // A witness at 0 holds no records to compare, so it agrees with any local journal.
    if (witness_seq != 0) {
      std::optional<ByteArray<32>> local_mac;
      if (witness_seq == wal_seq) {
        local_mac = head_mac;
      } else {
        // The witness lags, so its MAC is compared with the local one at its own position: with 10
        // local records and a witness at 7, the local MAC for 7 is looked up. A failure to read it
        // ends the check, as the fault lies with the local journal.
        auto passed = local_head_mac_at(witness_seq);
        if (!passed) return std::unexpected(std::move(passed.error()));
        local_mac = *passed;
      }
      if (!ct_equal(*witness_mac, *local_mac))
        return std::unexpected(
            str_cat("WAL_ROLLBACK_DETECTED: head_mac mismatch against witness ", addr, " at wal_seq=", witness_seq));
    }
    out.agreeing.push_back(WitnessTip{addr, witness_seq});
  }
  // Lagging witnesses count towards the threshold too, since agreeing means their tip lies on the
  // local journal's path, not that they are up to date.
  if (out.agreeing.size() < required_acks_)
    return std::unexpected(
        str_cat("QUORUM_STARTUP_UNAVAILABLE (", out.agreeing.size(), "/", required_acks_, "): ", join(errors)));
  return out;
}

std::expected<void, std::string> QuorumClient::verify_startup_continuity(const ByteArray<32>& epoch_seal,
                                                                         uint64_t wal_seq,
                                                                         const ByteArray<32>& head_mac,
                                                                         uint64_t now_unix_secs,
                                                                         const LocalHeadMacAt& local_head_mac_at) {
  auto checked = check_continuity(epoch_seal, wal_seq, head_mac, now_unix_secs, local_head_mac_at);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // An empty journal has no tip to commit. Otherwise the commit runs only after the comparison
  // passed, and it must reach the threshold itself.
  if (wal_seq != 0) {
    auto committed = commit_tip(epoch_seal, wal_seq, head_mac);
    if (!committed) return std::unexpected(std::move(committed.error().text));
  }
  return {};
}

}  // namespace vy::quorum
