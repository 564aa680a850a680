// Pipelined quorum commits. One committer thread per witness keeps its
// session open and advances the witness to the newest journal tip any
// request has asked for; a request waits until enough witnesses have
// acknowledged a tip at or past its own. Tips sent to one witness only grow,
// so concurrent requests never make a witness see an older tip after a
// newer one (which it would refuse as a rollback), and all witnesses are
// worked on in parallel, each over one handshake per connection instead of
// one per commit.
//
// Rounds overlap: a committer sends the next tip on its session without
// waiting for the answers to the advances still outstanding (at most
// kMaxOutstandingAdvances per witness, and not sooner than half the usual
// answer time after the last one). The witness answers in the order sent,
// so rounds finish in order.
//
// The texts are those of `QuorumClient::commit_tip`: a witness that reports
// a rollback or equivocation fails every request its round covered at once
// with "{addr}: {text}"; too few acks give "QUORUM_COMMIT_FAILED ({}/{}):
// {}" with one entry per failed witness in list order, once every witness
// has had a round that covers the request.
#pragma once

#include <chrono>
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
#include "base/net.h"
#include "vy_federated_authority/quorum/quorum_client.h"
#include "vy_federated_authority/quorum/witness_session.h"

namespace vy::quorum {

class QuorumPipeline {
 public:
  static constexpr size_t kMaxOutstandingAdvances = 4;

  // Starts one committer per witness of `client`, sharing its pinned keys,
  // each keeping at most `max_outstanding` (at least 1) advances unanswered.
  static std::shared_ptr<QuorumPipeline> create(std::shared_ptr<QuorumClient> client,
                                                size_t max_outstanding = kMaxOutstandingAdvances);
  ~QuorumPipeline();  // stops the committers (each within its socket time-outs)

  QuorumPipeline(const QuorumPipeline&) = delete;
  QuorumPipeline& operator=(const QuorumPipeline&) = delete;

  // Returns once at least `required_acks` witnesses acknowledged a tip at or
  // past `wal_seq` (the number of such witnesses), or with the error.
  std::expected<size_t, QuorumFailure> commit_tip(const ByteArray<32>& epoch_seal, uint64_t wal_seq,
                                                  const ByteArray<32>& head_mac);

  // Rounds run by all committers so far, and connections they opened;
  // advances sent while an earlier one on the same session was still
  // unanswered, and the most ever unanswered on one session.
  struct Stats {
    uint64_t rounds = 0;
    uint64_t connects = 0;
    uint64_t overlapped = 0;
    size_t max_outstanding = 0;
  };
  Stats stats() const;

 private:
  QuorumPipeline(std::shared_ptr<QuorumClient> client, size_t max_outstanding);

  struct Tip {
    ByteArray<32> epoch_seal{};
    uint64_t wal_seq = 0;
    ByteArray<32> head_mac{};
  };
  // A round sent and not yet finished.
  struct InFlight {
    uint64_t round = 0;
    Tip tip;
  };
  // What one committer has done, guarded by mu_.
  struct Witness {
    std::string addr;
    bool wanted = false;        // a request waits for a round that has not started
    bool polling = false;       // the committer waits for an answer and must be woken for a new round
    std::chrono::steady_clock::time_point send_due_at;  // ... once this has passed
    uint64_t started = 0;       // rounds started
    uint64_t finished = 0;      // rounds finished (they finish in order)
    std::vector<InFlight> in_flight;  // oldest first
    bool acked_any = false;
    uint64_t acked_seq = 0;     // highest tip acknowledged
    std::string last_error;     // of the last finished round, when it failed
    std::string last_code;      // its code
    bool last_fatal = false;    // rollback, equivocation or no randomness: fail at once
    std::thread thread;
  };
  struct RoundResult {
    enum class Kind { Ack, Failed, Fatal } kind = Kind::Failed;
    std::string text;  // full error text
    std::string code;  // the failure's name
  };

  // One committer's own view of its session and the rounds sent on it.
  struct Committer;

  std::expected<size_t, QuorumFailure> wait_for_acks(const ByteArray<32>& epoch_seal, uint64_t wal_seq,
                                                  const ByteArray<32>& head_mac);
  void run_committer(size_t index);
  FaultLog* faults() const { return client_->stats() ? &client_->stats()->committer_faults : nullptr; }
  // Sends the newest tip as round `round`, or finishes the round (and any
  // outstanding) when it cannot be sent.
  void send_round(Committer& c, uint64_t round, const Tip& tip);
  // Waits for the oldest outstanding answer, or until a new round is
  // wanted; finishes the rounds it settles.
  void receive_round(Committer& c);
  // The session broke with rounds outstanding: when it was one kept from
  // earlier rounds, they are sent again as one advance of the newest tip on
  // a fresh connection; otherwise they fail with `lost`.
  void recover(Committer& c, RoundResult lost);
  // Finishes every outstanding round up to `round` with `result` for `tip`.
  void finish_rounds(Committer& c, uint64_t round, const Tip& tip, RoundResult result);

  const std::shared_ptr<QuorumClient> client_;
  const size_t max_outstanding_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;  // committers: a round is wanted, or stop
  std::condition_variable done_cv_;  // requests: a round finished
  std::vector<Witness> witnesses_;
  std::vector<std::optional<net::Wakeup>> wakeups_;  // one per committer, for its waits on answers
  std::optional<Tip> target_;        // the newest tip asked for
  bool stopping_ = false;
  Stats stats_;
};

}  // namespace vy::quorum
