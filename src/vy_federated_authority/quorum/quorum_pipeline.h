// Pipelined quorum commits. One committer thread per witness keeps its
// session open and advances the witness to the newest journal tip any
// request has asked for; a request waits until enough witnesses have
// acknowledged a tip at or past its own. Tips sent to one witness only grow,
// so concurrent requests never make a witness see an older tip after a
// newer one (which it would refuse as a rollback), and all witnesses are
// worked on in parallel, each over one handshake per connection instead of
// one per commit.
//
// The texts are those of `QuorumClient::commit_tip`: a witness that reports
// a rollback or equivocation fails every request its round covered at once
// with "{addr}: {text}"; too few acks give "QUORUM_COMMIT_FAILED ({}/{}):
// {}" with one entry per failed witness in list order, once every witness
// has had a round that covers the request.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "vy_federated_authority/quorum/quorum_client.h"
#include "vy_federated_authority/quorum/witness_session.h"

namespace vy::quorum {

class QuorumPipeline {
 public:
  // Starts one committer per witness of `client`, sharing its pinned keys.
  static std::shared_ptr<QuorumPipeline> create(std::shared_ptr<QuorumClient> client);
  ~QuorumPipeline();  // stops the committers (each within its socket time-outs)

  QuorumPipeline(const QuorumPipeline&) = delete;
  QuorumPipeline& operator=(const QuorumPipeline&) = delete;

  // Returns once at least `required_acks` witnesses acknowledged a tip at or
  // past `wal_seq` (the number of such witnesses), or with the error.
  std::expected<size_t, QuorumFailure> commit_tip(const ByteArray<32>& epoch_seal, uint64_t wal_seq,
                                                  const ByteArray<32>& head_mac);

  // Rounds run by all committers so far, and connections they opened.
  struct Stats {
    uint64_t rounds = 0;
    uint64_t connects = 0;
  };
  Stats stats() const;

 private:
  explicit QuorumPipeline(std::shared_ptr<QuorumClient> client);

  struct Tip {
    ByteArray<32> epoch_seal{};
    uint64_t wal_seq = 0;
    ByteArray<32> head_mac{};
  };
  // What one committer has done, guarded by mu_.
  struct Witness {
    std::string addr;
    bool wanted = false;        // a request waits for a round that has not started
    uint64_t started = 0;       // rounds started
    uint64_t finished = 0;      // rounds finished
    bool acked_any = false;
    uint64_t acked_seq = 0;     // highest tip acknowledged
    std::string last_error;     // of the last finished round, when it failed
    std::string last_code;      // its code
    bool last_failed = false;
    bool last_fatal = false;    // rollback, equivocation or no randomness: fail at once
    std::thread thread;
  };
  struct RoundResult {
    enum class Kind { Ack, Failed, Fatal } kind = Kind::Failed;
    std::string text;  // full error text
    std::string code;  // the failure's name
  };

  std::expected<size_t, QuorumFailure> wait_for_acks(const ByteArray<32>& epoch_seal, uint64_t wal_seq,
                                                  const ByteArray<32>& head_mac);
  void run_committer(size_t index);
  FaultLog* faults() const { return client_->stats() ? &client_->stats()->committer_faults : nullptr; }
  RoundResult run_round(size_t index, const Tip& tip, std::optional<WitnessAeadSession>& session);

  const std::shared_ptr<QuorumClient> client_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;  // committers: a round is wanted, or stop
  std::condition_variable done_cv_;  // requests: a round finished
  std::vector<Witness> witnesses_;
  std::optional<Tip> target_;        // the newest tip asked for
  bool stopping_ = false;
  Stats stats_;
};

}  // namespace vy::quorum
