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

using testing::json_string_member;

struct Record {
  uint64_t seq = 0;
  std::string kind, mac;
  uint64_t lease_id = 0, node_id = 0, amount = 0;
};

void Nemesis::final_checks() {
  auto verify = testing::run_program(journal_exe_, {"verify", "--journal", journal_path_, "--epoch-seal-hex", kSeal,
                                                    "--lease-key-file", lease_key_path_});
  if (verify.exit_code != 0) {
    violations_.add("final journal does not verify: " + verify.out + verify.err);
    return;
  }
  auto dump = testing::run_program(journal_exe_, {"dump", "--journal", journal_path_, "--epoch-seal-hex", kSeal,
                                                  "--lease-key-file", lease_key_path_});
  std::vector<Record> records;
  std::map<uint64_t, size_t> minted, reconciled, forfeited, enrolled;
  size_t pos = 0;
  while (pos < dump.out.size()) {
    size_t nl = dump.out.find('\n', pos);
    if (nl == std::string::npos) nl = dump.out.size();
    std::string_view line(dump.out.data() + pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) continue;
    Record r;
    r.seq = member_u64(line, "seq");
    r.kind = json_string_member(line, "kind");
    r.mac = json_string_member(line, "mac_hex");
    r.lease_id = member_u64(line, "lease_id");
    r.node_id = member_u64(line, "node_id");
    r.amount = member_u64(line, "amount");
    if (r.seq != records.size()) violations_.add(str_cat("journal record ", records.size(), " has seq ", r.seq));
    if (r.kind == "lease_minted") minted[r.lease_id] = records.size();
    if (r.kind == "lease_reconciled") reconciled[r.lease_id] = records.size();
    if (r.kind == "lease_forfeited") forfeited[r.lease_id] = records.size();
    if (r.kind == "node_enrolled") enrolled[r.node_id] = records.size();
    records.push_back(std::move(r));
  }
  const uint64_t n = records.size();
  if (member_u64(verify.out, "wal_seq") != n) violations_.add(str_cat("journal dump has ", n, " records, verify says ", verify.out));

  // Witness tips: never ahead of the journal, never on another fork.
  std::vector<uint64_t> tips(kWitnesses, 0);
  for (size_t i = 0; i < kWitnesses; ++i) {
    auto state = testing::read_test_file(str_cat(dir_, "/witness-", i + 1, ".json"));
    if (!state) {
      violations_.add(str_cat("witness ", i + 1, " state unreadable: ", state.error()));
      continue;
    }
    const uint64_t t = member_u64(*state, "highest_wal_seq");
    const std::string mac = json_string_member(*state, "head_mac_hex");
    if (t > n) {
      violations_.add(str_cat("witness ", i + 1, " tip ", t, " is ahead of the journal's ", n, " records"));
    } else if (t > 0 && records[t - 1].mac != mac) {
      violations_.add(str_cat("witness ", i + 1, " tip ", t, " is on another fork: ", mac, " vs ", records[t - 1].mac));
    } else {
      tips[i] = t;
    }
  }
  auto covered = [&](size_t seq) {
    return static_cast<size_t>(std::count_if(tips.begin(), tips.end(), [&](uint64_t t) { return t > seq; }));
  };
  auto need = [&](const std::map<uint64_t, size_t>& index, uint64_t key, const std::string& what) -> std::optional<size_t> {
    auto it = index.find(key);
    if (it == index.end()) {
      violations_.add(what + " was acknowledged but is not in the final journal");
      return std::nullopt;
    }
    if (covered(it->second) < kRequiredAcks)
      violations_.add(str_cat(what, " (record ", it->second, ") is at or below the tip of only ", covered(it->second),
                              " witnesses"));
    return it->second;
  };
  auto surely_down = [&](size_t w, double a, double b) {
    for (auto [s, e] : witness_down_[w])
      if (s <= a && b <= e) return true;
    return false;
  };
  for (const auto& e : history_->entries()) {
    if (!e.ok) continue;
    switch (e.op) {
      case Op::kEnroll: need(enrolled, e.node, str_cat("enrollment of node ", e.node)); break;
      case Op::kMint: {
        const std::string what = str_cat("mint of lease ", e.lease_id);
        if (auto at = need(minted, e.lease_id, what)) {
          if (records[*at].node_id != e.node || records[*at].amount != e.amount)
            violations_.add(what + " differs in the journal");
        }
        size_t could = 0;
        for (size_t w = 0; w < kWitnesses; ++w) could += surely_down(w, e.t_start, e.t_end) ? 0 : 1;
        if (could < kRequiredAcks)
          violations_.add(str_cat(what, " acknowledged while only ", could, " witnesses could acknowledge it"));
        break;
      }
      case Op::kReport: need(reconciled, e.lease_id, str_cat("report of lease ", e.lease_id)); break;
      case Op::kForfeit:
        for (uint64_t id : e.forfeited) need(forfeited, id, str_cat("forfeit of lease ", id));
        break;
      case Op::kSnapshot: break;
    }
  }
}

}  // namespace vy::nemesis
