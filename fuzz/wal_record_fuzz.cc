// Journal record lines: the general reader must never crash, an event it
// reads must survive its canonical encoding unchanged, and the direct path
// for canonical lines must read exactly what the general reader reads.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "vy_federated_authority/journal/wal_event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vy;
  const std::string line(reinterpret_cast<const char*>(data), size);

  WalRecordView rec;
  WalEvent event;
  std::string s1, s2, error;
  const bool general = read_wal_record(line, &rec, &event, &s1, &s2, &error);
  if (general) {
    const std::string canonical = encode_wal_event(event);
    json::Reader r(canonical);
    WalEvent again;
    if (!read_wal_event(r, &again) || !r.finish() || !(again == event)) std::abort();
  }

  WalRecordView fast_rec;
  WalEvent fast_event;
  std::string canonical;
  if (read_canonical_record(line, &fast_rec, &fast_event, &canonical) && wal_decode_hex<32>(fast_rec.prev_mac_hex) &&
      wal_decode_hex<32>(fast_rec.mac_hex)) {
    if (!general || rec.seq != fast_rec.seq || rec.prev_mac_hex != fast_rec.prev_mac_hex ||
        rec.mac_hex != fast_rec.mac_hex || !(event == fast_event) || encode_wal_event(event) != canonical)
      std::abort();
  }
  return 0;
}
