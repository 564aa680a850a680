#include "vy_federated_authority/quorum/quorum_pipeline.h"

#include <algorithm>
#include <chrono>
#include <deque>

#include "base/clock.h"
#include "base/fault.h"
#include "base/ossl.h"
#include "base/str.h"
#include "base/stats.h"
#include "vy_federated_authority/quorum/witness_session.h"

namespace vy::quorum {

struct QuorumPipeline::Committer {
  // An advance sent on the session and not yet answered; `settled` when its
  // outcome was known without an answer (nothing could be sent), so that
  // rounds still finish in order.
  struct Sent {
    uint64_t round = 0;
    Tip tip;
    ByteArray<32> nonce{};
    std::chrono::steady_clock::time_point sent_at;
    std::chrono::steady_clock::time_point answer_by;
    std::optional<RoundResult> settled;
  };

  size_t index = 0;
  std::optional<WitnessAeadSession> session;
  uint64_t session_first_round = 0;  // the round the session was opened for
  std::deque<Sent> sent;             // oldest first
  // How long answers take, smoothed. Another advance is sent while some are
  // unanswered only once the last one has been out for half of it, so that
  // requests arriving close together still share an advance: every advance
  // costs a signature and a verification on each side.
  std::chrono::nanoseconds round_time{0};

  std::chrono::steady_clock::time_point next_send_at() const {
    if (sent.empty()) return {};
    return sent.back().sent_at + round_time / 2;
  }
};

std::shared_ptr<QuorumPipeline> QuorumPipeline::create(std::shared_ptr<QuorumClient> client,
                                                       size_t max_outstanding) {
  std::shared_ptr<QuorumPipeline> p(new QuorumPipeline(std::move(client), std::max<size_t>(1, max_outstanding)));
  for (size_t i = 0; i < p->witnesses_.size(); ++i)
    p->witnesses_[i].thread = std::thread([raw = p.get(), i] {
      // Nothing may leave the thread: it would end the process.
      (void)run_contained(raw->faults(), [&] { raw->run_committer(i); });
      ossl::release_thread_state();
    });
  return p;
}

QuorumPipeline::QuorumPipeline(std::shared_ptr<QuorumClient> client, size_t max_outstanding)
    : client_(std::move(client)), max_outstanding_(max_outstanding) {
  witnesses_.resize(client_->witnesses().size());
  for (size_t i = 0; i < witnesses_.size(); ++i) {
    witnesses_[i].addr = client_->witnesses()[i];
    // Without a wakeup (no descriptors left) a committer still works: it
    // waits for each answer before it sends again.
    auto wakeup = net::Wakeup::create();
    wakeups_.push_back(wakeup ? std::optional<net::Wakeup>(std::move(*wakeup)) : std::nullopt);
  }
}

QuorumPipeline::~QuorumPipeline() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (const auto& wakeup : wakeups_)
    if (wakeup) wakeup->notify();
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

  // The round each witness must finish for this request: the first one on
  // its way whose tip covers this one, else the next one to start (a round
  // under way took its tip before this one was asked).
  const size_t n = witnesses_.size();
  std::vector<uint64_t> need(n, 0);
  bool wake = false;
  for (size_t i = 0; i < n; ++i) {
    Witness& w = witnesses_[i];
    if (w.acked_any && w.acked_seq >= wal_seq) continue;
    for (const InFlight& f : w.in_flight) {
      if (f.tip.epoch_seal == epoch_seal && f.tip.wal_seq >= wal_seq) {
        need[i] = f.round;
        break;
      }
    }
    if (need[i] != 0) continue;
    need[i] = w.started + 1;
    if (!w.wanted) {
      wake = true;
      if (w.polling && wakeups_[i] && std::chrono::steady_clock::now() >= w.send_due_at) wakeups_[i]->notify();
    }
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
  Committer c;
  c.index = index;
  // A fault ends the rounds started so far, not the committer.
  auto contained = [&](auto&& step) {
    if (run_contained(faults(), step)) return;
    c.session.reset();
    c.sent.clear();
    uint64_t started;
    {
      std::lock_guard<std::mutex> lk(mu_);
      started = witnesses_[index].started;
    }
    finish_rounds(c, started, Tip{}, RoundResult{RoundResult::Kind::Failed, str_cat(witnesses_[index].addr, ": internal error"), {}});
  };
  std::unique_lock<std::mutex> lk(mu_);
  Witness& w = witnesses_[index];
  for (;;) {
    if (stopping_) return;
    if (w.wanted && c.sent.size() < max_outstanding_ && std::chrono::steady_clock::now() >= c.next_send_at()) {
      w.wanted = false;
      const uint64_t round = ++w.started;
      const Tip tip = *target_;
      w.in_flight.push_back(InFlight{round, tip});
      lk.unlock();
      contained([&] { send_round(c, round, tip); });
      lk.lock();
      continue;
    }
    if (c.sent.empty()) {
      work_cv_.wait(lk, [&] { return stopping_ || w.wanted; });
      continue;
    }
    lk.unlock();
    contained([&] { receive_round(c); });
    lk.lock();
  }
}

void QuorumPipeline::send_round(Committer& c, uint64_t round, const Tip& tip) {
  const std::string& addr = witnesses_[c.index].addr;  // fixed after construction
  if (!c.session) {
    auto opened = client_->connect_for_commit(addr, wall_clock_unix_secs(*system_clock_source()));
    {
      std::lock_guard<std::mutex> lk(mu_);
      ++stats_.connects;
    }
    if (!opened) {
      // Nothing else is outstanding without a session: this round ends here.
      finish_rounds(c, round, tip, RoundResult{RoundResult::Kind::Failed, str_cat(addr, ": ", opened.error()), {}});
      return;
    }
    c.session.emplace(std::move(*opened));
    c.session_first_round = round;
  }
  Committer::Sent sent;
  sent.round = round;
  sent.tip = tip;
  auto nonce = send_advance(*c.session, addr, client_->coordinator_key(), tip.epoch_seal, tip.wal_seq, tip.head_mac);
  if (nonce) {
    sent.nonce = *nonce;
    sent.sent_at = std::chrono::steady_clock::now();
    sent.answer_by = sent.sent_at + kWitnessIoTimeout;
    c.sent.push_back(std::move(sent));
    std::lock_guard<std::mutex> lk(mu_);
    if (c.sent.size() > 1) ++stats_.overlapped;
    stats_.max_outstanding = std::max(stats_.max_outstanding, c.sent.size());
    return;
  }
  WitnessAdvance& failed = nonce.error();
  const RoundResult::Kind kind = failed.kind == WitnessAdvance::Kind::Stop ? RoundResult::Kind::Fatal
                                                                            : RoundResult::Kind::Failed;
  sent.settled = RoundResult{kind, std::move(failed.text), std::move(failed.code)};
  const bool lost = failed.kind == WitnessAdvance::Kind::SessionLost;
  c.sent.push_back(std::move(sent));
  if (lost) recover(c, *c.sent.back().settled);
}

void QuorumPipeline::receive_round(Committer& c) {
  Committer::Sent& front = c.sent.front();
  if (front.settled) {
    const uint64_t round = front.round;
    const Tip tip = front.tip;
    RoundResult result = std::move(*front.settled);
    c.sent.pop_front();
    finish_rounds(c, round, tip, std::move(result));
    return;
  }
  const std::string& addr = witnesses_[c.index].addr;
  const std::optional<net::Wakeup>& wakeup = wakeups_[c.index];
  // Waiting wakeably is worth it only while another advance could be sent.
  if (wakeup && c.sent.size() < max_outstanding_ && !c.session->answer_buffered()) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point due = c.next_send_at();
    {
      std::lock_guard<std::mutex> lk(mu_);
      Witness& w = witnesses_[c.index];
      // A round to send comes first, once it is due.
      if (stopping_ || (w.wanted && Clock::now() >= due)) return;
      // Requests wake the wait only once a round is due; before that it
      // ends by itself when one is.
      w.polling = true;
      w.send_due_at = due;
    }
    const Clock::time_point until = Clock::now() < due ? std::min(front.answer_by, due) : front.answer_by;
    auto ready = net::wait_readable(c.session->fd(), *wakeup, std::max(until - Clock::now(), std::chrono::nanoseconds(1)));
    {
      std::lock_guard<std::mutex> lk(mu_);
      witnesses_[c.index].polling = false;
    }
    wakeup->drain();
    if (!ready) {
      if (ready.error().is_timed_out() && Clock::now() < front.answer_by) return;  // a round is due
      const std::string text = ready.error().is_timed_out() ? net::NetError::timed_out(kWitnessIoTimeout).text()
                                                            : ready.error().text();
      recover(c, RoundResult{RoundResult::Kind::Failed, str_cat(addr, ": ", text), error_code_of(text)});
      return;
    }
    if (*ready == net::Ready::kWoken) return;
  }
  WitnessAdvance judged = judge_advance(c.session->receive_answer(), c.session->witness_verifying_key(), addr,
                                        front.tip.epoch_seal, front.tip.wal_seq, front.tip.head_mac, front.nonce);
  using K = WitnessAdvance::Kind;
  if (judged.kind == K::SessionLost) {
    recover(c, RoundResult{RoundResult::Kind::Failed, std::move(judged.text), std::move(judged.code)});
    return;
  }
  const auto took = std::chrono::steady_clock::now() - front.sent_at;
  c.round_time = c.round_time.count() == 0 ? took : (c.round_time * 7 + took) / 8;
  const RoundResult::Kind kind = judged.kind == K::Ack    ? RoundResult::Kind::Ack
                                 : judged.kind == K::Stop ? RoundResult::Kind::Fatal
                                                          : RoundResult::Kind::Failed;
  const uint64_t round = front.round;
  const Tip tip = front.tip;
  c.sent.pop_front();
  finish_rounds(c, round, tip, RoundResult{kind, std::move(judged.text), std::move(judged.code)});
}

void QuorumPipeline::recover(Committer& c, RoundResult lost) {
  c.session.reset();
  if (c.sent.empty()) return;
  const uint64_t last = c.sent.back().round;
  // A session kept from an earlier round may have been closed by the
  // witness meanwhile: one fresh connection is tried for what was
  // outstanding. One opened for these rounds failing is their outcome.
  const bool reused = c.sent.front().round > c.session_first_round;
  c.sent.clear();
  if (!reused) {
    finish_rounds(c, last, Tip{}, std::move(lost));
    return;
  }
  uint64_t round;
  Tip tip;
  {
    std::lock_guard<std::mutex> lk(mu_);
    Witness& w = witnesses_[c.index];
    // The newest tip covers every outstanding one, and any asked for since.
    w.wanted = false;
    round = ++w.started;
    tip = *target_;
    w.in_flight.push_back(InFlight{round, tip});
  }
  send_round(c, round, tip);
}

void QuorumPipeline::finish_rounds(Committer& c, uint64_t round, const Tip& tip, RoundResult result) {
  std::lock_guard<std::mutex> lk(mu_);
  Witness& w = witnesses_[c.index];
  if (round <= w.finished) return;
  stats_.rounds += round - w.finished;
  w.finished = round;
  std::erase_if(w.in_flight, [round](const InFlight& f) { return f.round <= round; });
  if (result.kind == RoundResult::Kind::Ack) {
    if (QuorumStats* stats = client_->stats()) stats->note_ack(c.index, tip.wal_seq);
    if (!w.acked_any || tip.wal_seq > w.acked_seq) w.acked_seq = tip.wal_seq;
    w.acked_any = true;
    w.last_fatal = false;
  } else {
    w.last_fatal = result.kind == RoundResult::Kind::Fatal;
    w.last_error = std::move(result.text);
    w.last_code = std::move(result.code);
  }
  done_cv_.notify_all();
}

}  // namespace vy::quorum
