#include "vy_federated_authority/quorum/quorum_pipeline.h"

#include "base/clock.h"
#include "base/fault.h"
#include "base/ossl.h"
#include "base/str.h"
#include "vy_federated_authority/quorum/witness_session.h"

namespace vy::quorum {

std::shared_ptr<QuorumPipeline> QuorumPipeline::create(std::shared_ptr<QuorumClient> client) {
  std::shared_ptr<QuorumPipeline> p(new QuorumPipeline(std::move(client)));
  for (size_t i = 0; i < p->witnesses_.size(); ++i)
    p->witnesses_[i].thread = std::thread([raw = p.get(), i] {
      // Nothing may leave the thread: it would end the process.
      (void)run_contained(raw->faults(), [&] { raw->run_committer(i); });
      ossl::release_thread_state();
    });
  return p;
}

QuorumPipeline::QuorumPipeline(std::shared_ptr<QuorumClient> client) : client_(std::move(client)) {
  witnesses_.resize(client_->witnesses().size());
  for (size_t i = 0; i < witnesses_.size(); ++i) witnesses_[i].addr = client_->witnesses()[i];
}

QuorumPipeline::~QuorumPipeline() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (Witness& w : witnesses_) {
    if (w.thread.joinable()) w.thread.join();
  }
}

QuorumPipeline::Stats QuorumPipeline::stats() const {
  std::lock_guard<std::mutex> lk(mu_);
  return stats_;
}

std::expected<size_t, QuorumFailure> QuorumPipeline::commit_tip(const ByteArray<32>& epoch_seal, uint64_t wal_seq,
                                                               const ByteArray<32>& head_mac) {
  return QuorumStats::timed_commit(client_->stats(), [&] { return wait_for_acks(epoch_seal, wal_seq, head_mac); });
}

std::expected<size_t, QuorumFailure> QuorumPipeline::wait_for_acks(const ByteArray<32>& epoch_seal,
                                                                   uint64_t wal_seq,
                                                                   const ByteArray<32>& head_mac) {
  std::unique_lock<std::mutex> lk(mu_);
  QuorumStats* stats = client_->stats();
  if (stats && target_ && wal_seq < target_->wal_seq && target_->epoch_seal == epoch_seal)
    stats->false_rollbacks_avoided.fetch_add(1, std::memory_order_relaxed);
  if (!target_ || wal_seq > target_->wal_seq || (wal_seq == target_->wal_seq && target_->epoch_seal != epoch_seal))
    target_ = Tip{epoch_seal, wal_seq, head_mac};

  // The round each witness must finish for this request: the next one to
  // start, since a round under way took its tip before this one was asked.
  const size_t n = witnesses_.size();
  std::vector<uint64_t> need(n, 0);
  bool wake = false;
  for (size_t i = 0; i < n; ++i) {
    Witness& w = witnesses_[i];
    if (w.acked_any && w.acked_seq >= wal_seq) continue;
    need[i] = w.started + 1;
    if (!w.wanted) wake = true;
    w.wanted = true;
  }
  if (wake) work_cv_.notify_all();

  const size_t required = client_->required_acks();
  for (;;) {
    size_t acks = 0;
    bool all_answered = true;
    std::vector<std::string> errors;
    for (size_t i = 0; i < n; ++i) {
      const Witness& w = witnesses_[i];
      if (w.acked_any && w.acked_seq >= wal_seq) {
        ++acks;
      } else if (need[i] != 0 && w.finished >= need[i]) {
        // Every round since this request was asked failed on this witness.
        if (w.last_fatal) return std::unexpected(QuorumFailure{w.last_code, w.last_error});
        errors.push_back(w.last_error);
      } else {
        all_answered = false;
      }
    }
    if (acks >= required) return acks;
    if (all_answered || stopping_) return client_->acks_or_failure(acks, errors);
    done_cv_.wait(lk);
  }
}

void QuorumPipeline::run_committer(size_t index) {
  // The session lives on this thread only: it is reused round after round
  // and reopened when it breaks (the witness also closes idle connections).
  std::optional<WitnessAeadSession> session;
  std::unique_lock<std::mutex> lk(mu_);
  Witness& w = witnesses_[index];
  for (;;) {
    work_cv_.wait(lk, [&] { return stopping_ || w.wanted; });
    if (stopping_) return;
    w.wanted = false;
    ++w.started;
    const Tip tip = *target_;
    lk.unlock();
    RoundResult result;
    if (!run_contained(faults(), [&] { result = run_round(index, tip, session); })) {
      session.reset();
      result = RoundResult{RoundResult::Kind::Failed, str_cat(w.addr, ": internal error"), {}};
    }
    lk.lock();
    ++w.finished;
    ++stats_.rounds;
    if (result.kind == RoundResult::Kind::Ack) {
      if (QuorumStats* stats = client_->stats()) stats->note_ack(index, tip.wal_seq);
      if (!w.acked_any || tip.wal_seq > w.acked_seq) w.acked_seq = tip.wal_seq;
      w.acked_any = true;
      w.last_failed = w.last_fatal = false;
    } else {
      w.last_failed = true;
      w.last_fatal = result.kind == RoundResult::Kind::Fatal;
      w.last_error = std::move(result.text);
      w.last_code = std::move(result.code);
    }
    done_cv_.notify_all();
  }
}

QuorumPipeline::RoundResult QuorumPipeline::run_round(size_t index, const Tip& tip,
                                                      std::optional<WitnessAeadSession>& session) {
  const std::string& addr = witnesses_[index].addr;  // fixed after construction
  // A reused session may have been closed by the witness meanwhile; one
  // fresh connection is then tried before the round counts as failed.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool fresh = !session.has_value();
    if (fresh) {
      auto opened = client_->connect_for_commit(addr, wall_clock_unix_secs(*system_clock_source()));
      {
        std::lock_guard<std::mutex> lk(mu_);
        ++stats_.connects;
      }
      if (!opened) return {RoundResult::Kind::Failed, str_cat(addr, ": ", opened.error()), {}};
      session.emplace(std::move(*opened));
    }
    WitnessAdvance r =
        advance_witness(*session, addr, client_->coordinator_key(), tip.epoch_seal, tip.wal_seq, tip.head_mac);
    switch (r.kind) {
      case WitnessAdvance::Kind::Ack:
        return {RoundResult::Kind::Ack, {}, {}};
      case WitnessAdvance::Kind::Stop:
        return {RoundResult::Kind::Fatal, std::move(r.text), std::move(r.code)};
      case WitnessAdvance::Kind::Refused:
        return {RoundResult::Kind::Failed, std::move(r.text), std::move(r.code)};
      case WitnessAdvance::Kind::SessionLost:
        session.reset();
        if (fresh) return {RoundResult::Kind::Failed, std::move(r.text), std::move(r.code)};
        break;
    }
  }
  return {RoundResult::Kind::Failed, str_cat(addr, ": session lost"), {}};  // not reached: a fresh session ends the loop
}

}  // namespace vy::quorum
