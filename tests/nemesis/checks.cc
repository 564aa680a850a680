// The checks at the end: the final journal and the witnesses' tips against
// every change acknowledged to a worker.
#include <algorithm>
#include <map>
#include <optional>

#include "base/str.h"
#include "nemesis.h"
#include "support/json_probe.h"
#include "support/paths.h"
#include "support/process.h"

namespace vy::nemesis {

using testing::json_member;
using testing::json_string_member;

// One journal line, cut down to the fields the checks compare. A record's place in the vector of
// records is what the maps and the tip arithmetic use, so places start at 0 like seq itself.
struct Record {
  uint64_t seq = 0;
  std::string kind, mac;
  uint64_t lease_id = 0, node_id = 0, amount = 0;
};

// Parses the journal into records and maps from id to place, accepts or rejects each witness tip
// against them, then looks up every acknowledged change. Findings are collected in violations_ and
// the walk goes on, so one call can report several. The test runs one way: a journaled change that
// nobody saw acknowledged is no violation.
void Nemesis::check_acknowledged(const std::string& journal_text, const std::vector<std::string>& witness_states,
                                 const std::vector<Entry>& acked, bool final) {
  const std::string where = final ? "the final journal" : "the journal";
  std::vector<Record> records;
  std::map<uint64_t, size_t> minted, reconciled, forfeited, enrolled;
  size_t pos = 0;
  // Whole lines only: a running coordinator may be in the middle of one.
  while (pos < journal_text.size()) {
    const size_t nl = journal_text.find('\n', pos);
    if (nl == std::string::npos) break;
    std::string_view line(journal_text.data() + pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) continue;
    Record r;
    r.seq = member_u64(line, "seq");
    r.kind = json_string_member(line, "kind");
    r.mac = json_string_member(line, "mac_hex");
    r.lease_id = member_u64(line, "lease_id");
    r.node_id = member_u64(line, "node_id");
    r.amount = member_u64(line, "amount");
    // Sequence numbers must run 0, 1, 2 without gaps or repeats. The maps below store the place,
    // not seq, so lookups stay in range even after a mismatch.
    if (r.seq != records.size()) violations_.add(str_cat(where, ": record ", records.size(), " has seq ", r.seq));
    if (r.kind == "lease_minted") minted[r.lease_id] = records.size();
    if (r.kind == "lease_reconciled") reconciled[r.lease_id] = records.size();
    if (r.kind == "lease_forfeited") forfeited[r.lease_id] = records.size();
    if (r.kind == "node_enrolled") enrolled[r.node_id] = records.size();
    records.push_back(std::move(r));
  }
  const uint64_t n = records.size();

  // Witness tips (read before the journal): never ahead of it, never on
  // another fork.
  std::vector<uint64_t> tips(kWitnesses, 0);
  // A tip that fails a check stays 0 and so covers no record; one bad witness can therefore also
  // surface below as changes with too few witnesses.
  for (size_t i = 0; i < kWitnesses && i < witness_states.size(); ++i) {
    const uint64_t t = member_u64(witness_states[i], "highest_wal_seq");
    const std::string mac = json_string_member(witness_states[i], "head_mac_hex");
    if (t == UINT64_MAX) {
      violations_.add(str_cat("witness ", i + 1, " state unreadable: ", witness_states[i]));
    } else if (t > n) {
      // A tip is a count of records: tip 3 covers records 0 to 2, and its MAC must be that of
      // records[2]. This bound has to come before the MAC comparison, which indexes with t - 1;
      // the t > 0 there keeps an empty witness from wrapping around.
      violations_.add(str_cat("witness ", i + 1, " tip ", t, " is ahead of ", where, "'s ", n, " records"));
    } else if (t > 0 && records[t - 1].mac != mac) {
      violations_.add(str_cat("witness ", i + 1, " tip ", t, " is on another fork: ", mac, " vs ", records[t - 1].mac));
    } else {
      tips[i] = t;
    }
  }
  // Counts the accepted tips past a record. With tips 5, 5 and 2, record 3 is covered by two
  // witnesses; a tip equal to seq does not yet include it.
  auto covered = [&](size_t seq) {
    return static_cast<size_t>(std::count_if(tips.begin(), tips.end(), [&](uint64_t t) { return t > seq; }));
  };
  // Returns the record's place even when too few witnesses cover it, so the caller can still
  // compare its contents. Only a missing record gives nullopt.
  auto need = [&](const std::map<uint64_t, size_t>& index, uint64_t key, const std::string& what) -> std::optional<size_t> {
    auto it = index.find(key);
    if (it == index.end()) {
      violations_.add(str_cat(what, " was acknowledged but is not in ", where));
      return std::nullopt;
    }
    if (covered(it->second) < kRequiredAcks)
      violations_.add(str_cat(what, " (record ", it->second, ") is at or below the tip of only ", covered(it->second),
                              " witnesses"));
    return it->second;
  };
  // True only if one recorded down interval contains the whole operation. For an interval from 10
  // to 20, an operation from 12 to 15 counts, while one from 18 to 22 does not, since the witness
  // may have answered after coming back.
  auto surely_down = [&](size_t w, double a, double b) {
    for (auto [s, e] : witness_down_[w])
      if (s <= a && b <= e) return true;
    return false;
  };
  for (const auto& e : acked) {
    switch (e.op) {
      case Op::kEnroll: need(enrolled, e.node, str_cat("enrollment of node ", e.node)); break;
      case Op::kMint: {
        const std::string what = str_cat("mint of lease ", e.lease_id);
        if (auto at = need(minted, e.lease_id, what)) {
          if (records[*at].node_id != e.node || records[*at].amount != e.amount)
            violations_.add(what + " differs in " + where);
        }
        if (!final) break;
        size_t could = 0;
        // Every witness not surely down counts as able to answer, so doubt never produces a
        // violation.
        for (size_t w = 0; w < kWitnesses; ++w) could += surely_down(w, e.t_start, e.t_end) ? 0 : 1;
        if (could < kRequiredAcks)
          violations_.add(str_cat(what, " acknowledged while only ", could, " witnesses could acknowledge it"));
        break;
      }
      case Op::kReport: need(reconciled, e.lease_id, str_cat("report of lease ", e.lease_id)); break;
      case Op::kForfeit:
        // One forfeit can close several leases, and each needs its own covered record.
        for (uint64_t id : e.forfeited) need(forfeited, id, str_cat("forfeit of lease ", id));
        break;
      case Op::kSnapshot: break;
    }
  }
}

// An unreadable file puts its error text in the witness's slot, so index i still means witness i +
// 1.
std::vector<std::string> Nemesis::read_witness_states() const {
  std::vector<std::string> out;
  for (size_t i = 0; i < kWitnesses; ++i) {
    auto state = testing::read_test_file(str_cat(dir_, "/witness-", i + 1, ".json"));
    out.push_back(state ? *state : state.error());
  }
  return out;
}

std::vector<Entry> Nemesis::acked_changes() {
  std::vector<Entry> out;
  for (auto& e : history_->entries())
    if (e.ok && e.op != Op::kSnapshot) out.push_back(std::move(e));
  return out;
}

// The acknowledged changes are taken first of all: one acknowledged after an older journal read
// would look lost.
void Nemesis::check_online() {
  // Everything acknowledged so far, against the witnesses and the journal
  // as they are now (witnesses first: the journal only grows past them).
  const auto acked = acked_changes();
  const auto states = read_witness_states();
  auto journal = testing::read_test_file(journal_path_);
  if (!journal) return;  // not written yet
  check_acknowledged(*journal, states, acked, false);
}

void Nemesis::final_checks(const std::string& final_snapshot) {
  auto verify = testing::run_program(journal_exe_, {"verify", "--journal", journal_path_, "--epoch-seal-hex", kSeal,
                                                    "--lease-key-file", lease_key_path_});
  // The remaining checks build on this replay, so a failure here ends them.
  if (verify.exit_code != 0) {
    violations_.add("final journal does not verify: " + verify.out + verify.err);
    return;
  }
  // The ledger the coordinator served last is the journal replayed, and
  // every lease is closed once the open ones were forfeited.
  const std::string replay = json_member(verify.out, "snapshot");
  // An empty snapshot means there is nothing to compare, and the journal checks still run.
  if (!final_snapshot.empty()) {
    for (const char* k : {"unallocated", "leased_active", "reconciled_spent", "reconciled_retained_indeterminate",
                          "active_lease_count", "is_conserved"})
      if (json_member(replay, k) != json_member(final_snapshot, k))
        violations_.add(str_cat("final ledger differs from the journal replayed in ", k, ": ", final_snapshot, " vs ", replay));
    if (member_u64(final_snapshot, "active_lease_count") != 0 || member_u64(final_snapshot, "leased_active") != 0)
      violations_.add("leases left open after the epoch's leases were forfeited: " + final_snapshot);
  }
  // The dump decodes every record through the MAC chain; for a journal the
  // coordinator wrote it equals the file.
  auto dump = testing::run_program(journal_exe_, {"dump", "--journal", journal_path_, "--epoch-seal-hex", kSeal,
                                                  "--lease-key-file", lease_key_path_});
  // Each dumped record ends in one LF, so the count should equal the wal_seq that verify reports.
  const uint64_t lines = static_cast<uint64_t>(std::count(dump.out.begin(), dump.out.end(), '\n'));
  if (dump.exit_code != 0 || member_u64(verify.out, "wal_seq") != lines)
    violations_.add(str_cat("journal dump (", lines, " lines, exit ", dump.exit_code, ") disagrees with verify: ", verify.out));
  check_acknowledged(dump.out, read_witness_states(), acked_changes(), true);
}

}  // namespace vy::nemesis
