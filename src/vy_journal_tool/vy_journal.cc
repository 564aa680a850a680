// vy_journal: verifies, dumps and repairs a coordinator's journal with the
// same library and the same checks the coordinator uses when it opens one.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "base/cli.h"
#include "base/error.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/os.h"
#include "base/secure.h"
#include "base/str.h"
#include "vy_federated_authority/authority/authority.h"
#include "vy_federated_authority/authority/snapshot_json.h"
#include "vy_federated_authority/journal/journal.h"

namespace {

// Printed to standard output for --help and to standard error after a usage error. It spells out
// the JSON members that verify prints, so the two have to change together.
constexpr std::string_view kUsage =
    "usage: vy_journal verify|dump|truncate-torn-tail --journal FILE --epoch-seal-hex HEX\n"
    "                  (--lease-key-hex HEX | --lease-key-file FILE)\n"
    "\n"
    "Reads a coordinator's journal with the coordinator's own checks (the whole MAC\n"
    "chain under the epoch seal and the lease key, the header, the ledger replay).\n"
    "It takes a shared lock (an exclusive one to repair), so a running coordinator's\n"
    "journal is reported busy.\n"
    "\n"
    "  verify              one JSON line: {\"head_mac_hex\":..,\"ok\":true,\"records\":N,\n"
    "                      \"snapshot\":{..},\"wal_seq\":N} with the rebuilt balances\n"
    "                      (\"tdx_attestation_required\" is false: the journal does not\n"
    "                      record the admission policy)\n"
    "  dump                every record as a JSON line, exactly as the journal writes it\n"
    "  truncate-torn-tail  removes an unterminated last record (an append that never\n"
    "                      completed) after copying the file to FILE.torn-backup; any\n"
    "                      other damage is refused\n"
    "\n"
    "  --journal FILE          the journal file\n"
    "  --epoch-seal-hex HEX    the epoch seal, 64 hex digits\n"
    "  --lease-key-hex HEX     the lease key, 64 hex digits (visible in the process list)\n"
    "  --lease-key-file FILE   the lease key file (32 raw bytes)\n"
    "\n"
    "vy_journal --help or --version prints this text or the version.\n"
    "\n"
    "A damaged or mismatched journal prints {\"error\":\"..\",\"ok\":false} with the\n"
    "coordinator's text for that damage (exit 1). Usage errors go to standard error\n"
    "(exit 2).\n";

// A string_view need not end in a zero byte, so both texts are printed with an explicit length,
// which printf takes as an int. The result is the exit code for usage errors, ready to be returned
// from main.
int usage_error(std::string_view message) {
  std::fprintf(stderr, "vy_journal: %.*s\n%.*s", static_cast<int>(message.size()), message.data(),
               static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

void print_line(const std::string& line) {
  // Written by length, so the output doesn't depend on a terminator inside the text.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

// Reports on standard output, where the success line would go, so a caller can parse one JSON line
// in either case and tell them apart by "ok" or by exit code 1.
int damaged(std::string_view text) {
  print_line(vy::error_response(text));
  std::fflush(stdout);
  return 1;
}

// The lease key file holds the 32 raw bytes; its buffer is wiped once read.
std::expected<vy::Secret<32>, std::string> read_key_file(const std::string& path) {
  auto bytes = vy::read_file_up_to(path, 32);
  if (!bytes) return std::unexpected("READ_KEYFILE: " + bytes.error().to_string());
  // Set up before the length test so that the early return for a file of the wrong size wipes the
  // buffer too.
  vy::WipeGuard wipe(bytes->data(), bytes->size());
  if (bytes->size() != 32) return std::unexpected(vy::str_cat("INVALID_KEYFILE_LEN: expected 32, got ", bytes->size()));
  vy::Secret<32> key;
  // The length test above makes this copy fill the key exactly.
  std::copy(bytes->begin(), bytes->end(), key.mut().begin());
  return key;
}

// The cap and the expiry come from the journal's own header, so the seal and the key are all the
// user has to supply. verify and truncate_torn_tail share this, which keeps their replays alike.
vy::FederatedEpochAuthority::Params replay_params(const vy::ByteArray<32>& seal, const vy::Secret<32>& key,
                                                  const vy::VerifiedJournal& j) {
  return {seal, j.header.global_cap, j.header.expiry_ns, key.get(), nullptr, std::nullopt};
}

// Works in three stages: read and check the file, replay its events into an authority, render that
// authority's snapshot. The first stage to fail supplies the error text, and the success line is
// built only after the last one.
int verify(const std::string& path, const vy::ByteArray<32>& seal, const vy::Secret<32>& key) {
  auto journal = vy::CoordinatorJournal::read_verified(path, seal, key.get());
  if (!journal) return damaged(journal.error().to_string());
  auto authority = vy::FederatedEpochAuthority::replay_events(replay_params(seal, key, *journal), journal->events);
  if (!authority) return damaged(authority.error().to_string());
  auto snapshot = vy::line::snapshot_json(**authority);
  if (!snapshot) return damaged(snapshot.error());
  std::string line;
  // The snapshot is already JSON, so it goes in raw; writing it as a string would quote it.
  // "records" and "wal_seq" carry the same number: with the header at sequence 0 and three events
  // at 1 to 3, the next sequence is 4, which is also the record count.
  vy::json::Writer(&line)
      .begin_object()
      .key("head_mac_hex")
      .hex(journal->head_mac)
      .key("ok")
      .boolean(true)
      .key("records")
      .u64(journal->next_seq)
      .key("snapshot")
      .raw(*snapshot)
      .key("wal_seq")
      .u64(journal->next_seq)
      .end_object();
  print_line(line);
  return 0;
}

// Every record re-encoded as the journal writes it: for a journal written
// by the coordinator, the output equals the file.
int dump(const std::string& path, const vy::ByteArray<32>& seal, const vy::Secret<32>& key) {
  // The whole journal is verified before the first record is printed, so a damaged one yields only
  // the error line.
  auto journal = vy::CoordinatorJournal::read_verified(path, seal, key.get());
  if (!journal) return damaged(journal.error().to_string());
  // Records are authenticated with a key derived from the lease key and the epoch seal, not with
  // the lease key itself.
  vy::Secret<32> wal_key(vy::derive_wal_key(key.get(), seal));
  const vy::EntryMacer macer(wal_key.get());
  // The header has no predecessor, so the chain starts from a zeroed value.
  vy::ByteArray<32> prev{};
  std::string canonical, record;
  // Recomputes a record's MAC over its sequence number, the previous MAC and the encoded event,
  // then makes it the predecessor of the next. Calls therefore have to run in ascending sequence
  // without gaps. The two buffers live outside so that their capacity is reused between records.
  auto emit = [&](uint64_t seq, const vy::WalEvent& event) {
    canonical.clear();
    vy::encode_wal_event(event, canonical);
    const vy::ByteArray<32> mac = macer.mac(seq, prev, canonical);
    record.clear();
    vy::encode_wal_record(seq, prev, canonical, mac, record);
    std::fwrite(record.data(), 1, record.size(), stdout);
    // Updated last, because the record just encoded has to carry the old value.
    prev = mac;
  };
  emit(0, journal->header);
  // The header took sequence 0, so event i is record i + 1.
  for (size_t i = 0; i < journal->events.size(); ++i) emit(i + 1, journal->events[i]);
  return 0;
}

int truncate_torn_tail(const std::string& path, const vy::ByteArray<32>& seal, const vy::Secret<32>& key) {
  // What remains must also replay, as the coordinator will replay it.
  auto replays = [&](const vy::VerifiedJournal& j) -> std::expected<void, vy::FederatedError> {
    // The rebuilt authority is dropped here; only success or the replay's error is passed back.
    auto a = vy::FederatedEpochAuthority::replay_events(replay_params(seal, key, j), j.events);
    if (!a) return std::unexpected(std::move(a.error()));
    return {};
  };
  auto repair = vy::CoordinatorJournal::truncate_torn_tail(path, seal, key.get(), replays);
  if (!repair) return damaged(repair.error().to_string());
  std::string line;
  vy::json::Writer w(&line);
  w.begin_object().key("backup_path");
  // The member is written in both cases, so the output has the same shape with or without a
  // backup.
  if (repair->backup) {
    w.string(*repair->backup);
  } else {
    w.null();
  }
  w.key("head_mac_hex")
      .hex(repair->journal.head_mac)
      .key("ok")
      .boolean(true)
      .key("records")
      .u64(repair->journal.next_seq)
      .key("removed_bytes")
      .u64(repair->removed_bytes)
      .key("wal_seq")
      .u64(repair->journal.next_seq)
      .end_object();
  print_line(line);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Recognized only as the sole argument; after a command, "--help" goes to the flag parser like
  // other text.
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::fputs(vy::cli_version_line("vy_journal").c_str(), stdout);
    return 0;
  }
  if (argc < 2) return usage_error("missing command");
  const std::string_view command = argv[1];
  // Checked before the flags, so a misspelled command is what gets reported when both are wrong.
  // The last line of main relies on this check as well.
  if (command != "verify" && command != "dump" && command != "truncate-torn-tail")
    return usage_error(vy::str_cat("unknown command ", command));

  std::optional<std::string> journal_path, seal_hex, key_hex, key_file;
  // A key given as text is wiped from the arguments too (it still shows in
  // the process list while the tool starts: --lease-key-file avoids that).
  const vy::CliFlag flags[] = {{"--journal", &journal_path},
                               {"--epoch-seal-hex", &seal_hex},
                               {"--lease-key-hex", &key_hex, true},
                               {"--lease-key-file", &key_file}};
  // Skips the program name and the command. argc is at least 2 by now, so the count can't go below
  // zero, and it is 0 when no flags follow.
  if (auto parsed = vy::parse_cli_flags(std::span<char*>(argv + 2, static_cast<size_t>(argc - 2)), flags); !parsed)
    return usage_error(parsed.error());
  // The key's hex text is wiped once decoded, whatever happens next.
  vy::WipeGuard wipe_key_hex(key_hex ? key_hex->data() : nullptr, key_hex ? key_hex->size() : 0);
  if (!journal_path || !seal_hex) return usage_error("--journal and --epoch-seal-hex are required");
  // Equal means both or neither were given, so one comparison refuses the two cases.
  if (key_hex.has_value() == key_file.has_value())
    return usage_error("exactly one of --lease-key-hex and --lease-key-file is required");

  auto seal = vy::decode_hex_field<32>(*seal_hex);
  if (!seal) return usage_error("--epoch-seal-hex: " + seal.error());
  vy::Secret<32> key;
  if (key_hex) {
    auto decoded = vy::decode_hex_field<32>(*key_hex);
    if (!decoded) return usage_error("--lease-key-hex: " + decoded.error());
    key.mut() = *decoded;
    // The decoded array is a second plain copy of the key, so it is wiped as soon as the Secret
    // holds the bytes.
    vy::secure_wipe(decoded->data(), decoded->size());
  } else {
    auto read = read_key_file(*key_file);
    if (!read) return usage_error("--lease-key-file: " + read.error());
    key = *read;
  }

  if (command == "verify") return verify(*journal_path, *seal, key);
  if (command == "dump") return dump(*journal_path, *seal, key);
  // Only truncate-torn-tail is left, since unknown commands were refused above.
  return truncate_torn_tail(*journal_path, *seal, key);
}
