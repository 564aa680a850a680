// A captured TDX report (configfs-tsm entry contents) and its JSON form, plus
// the 64-byte report data that binds a challenge to a key.
//
// JSON: {"provider":..,"generation":..,"report_data":[..],"outblob":[..],
// "auxblob":[..]|null}, members written in that order, byte strings as arrays
// of integers 0..255. Reading refuses unknown members, requires all but
// "auxblob" (absent or null both mean no auxblob).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/json.h"

namespace vy {

struct TsmReportBundle {
  std::string provider;            // "provider" attribute, trimmed
  uint64_t generation = 0;         // "generation" read before the quote
  Bytes report_data;               // what was written to "inblob" (64 bytes when captured)
  Bytes outblob;                   // the TD quote
  std::optional<Bytes> auxblob;    // absent when unreadable or empty

  bool operator==(const TsmReportBundle&) const = default;
};

// first ‖ second: the challenge (or nonce) followed by the key or its commitment.
ByteArray<64> build_report_data(const ByteArray<32>& first, const ByteArray<32>& second);

// Reads one bundle object at the reader's position (so it can sit inside a
// larger document). Errors stay in the reader.
bool read_tsm_report_bundle(json::Reader& r, TsmReportBundle* out);
void write_tsm_report_bundle(json::Writer& w, const TsmReportBundle& b);

// A whole text holding one bundle; the error is the reader's rendered message.
std::expected<TsmReportBundle, std::string> parse_tsm_report_bundle(std::string_view text);
// Compact JSON of one bundle.
std::string tsm_report_bundle_json(const TsmReportBundle& b);

}  // namespace vy
