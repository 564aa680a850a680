/*
 * Converts a TsmReportBundle to and from JSON and joins two 32-byte values into report data. The
 * reader and writer functions work at the current position of a json::Reader or json::Writer, and
 * the two text functions wrap them for a whole document. Reading stops at the first failure, whose
 * message parse_tsm_report_bundle takes from the reader.
 */
#include "vy_verify_witness/tsm_attest/tsm_bundle.h"

#include <algorithm>

#include "base/str.h"

namespace vy {
namespace {

// A name's index here is also its bit in kRequired and its case in read_tsm_report_bundle, so the
// three must change together.
constexpr std::string_view kFields[] = {"provider", "generation", "report_data", "outblob", "auxblob"};
constexpr uint64_t kRequired = 0b01111;  // all but "auxblob"

// An array of integers 0..255 of any length.
bool read_byte_array(json::Reader& r, Bytes* out) {
  out->clear();
  if (!r.begin_array()) return false;
  while (r.next_element()) {
    if (r.peek() != json::Type::Number) return r.type_error("u8");
    uint64_t v = 0;
    if (!r.read_u64(&v)) return false;
    if (v > 255) return r.fail(str_cat("invalid value: integer `", v, "`, expected u8"));
    out->push_back(static_cast<uint8_t>(v));
  }
  // The loop can also end on a malformed array, so the reader's state decides. On failure `out`
  // may hold the elements read so far.
  return r.ok();
}

void write_byte_array(json::Writer& w, ByteView bytes) {
  // One raw append instead of a writer call per byte: quotes run to 64 KiB.
  std::string text;
  // At most three digits and a comma per byte, plus the brackets, so the text never has to grow.
  text.reserve(bytes.size() * 4 + 2);
  text.push_back('[');
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) text.push_back(',');
    str_append(text, static_cast<unsigned>(bytes[i]));
  }
  text.push_back(']');
  w.raw(text);
}

}  // namespace

ByteArray<64> build_report_data(const ByteArray<32>& first, const ByteArray<32>& second) {
  ByteArray<64> out{};
  std::copy(first.begin(), first.end(), out.begin());
  std::copy(second.begin(), second.end(), out.begin() + 32);
  return out;
}

bool read_tsm_report_bundle(json::Reader& r, TsmReportBundle* out) {
  *out = TsmReportBundle{};
  return json::read_object(
      r, kFields, kRequired, true,
      [&](size_t i) {
        switch (i) {
          case 0: return r.read_string(&out->provider);
          case 1: return r.read_u64(&out->generation);
          case 2: return read_byte_array(r, &out->report_data);
          case 3: return read_byte_array(r, &out->outblob);
          default: {
            if (r.try_null()) {
              out->auxblob.reset();
              return r.ok();
            }
            // Read into a local first, so a bad array leaves no partial auxblob. An empty array
            // gives a present but empty value, distinct from null.
            Bytes aux;
            if (!read_byte_array(r, &aux)) return false;
            out->auxblob = std::move(aux);
            return true;
          }
        }
      },
      "struct TsmReportBundle");
}

void write_tsm_report_bundle(json::Writer& w, const TsmReportBundle& b) {
  w.begin_object();
  w.key("provider").string(b.provider);
  w.key("generation").u64(b.generation);
  w.key("report_data");
  write_byte_array(w, b.report_data);
  w.key("outblob");
  write_byte_array(w, b.outblob);
  w.key("auxblob");
  if (b.auxblob) {
    write_byte_array(w, *b.auxblob);
  } else {
    // Written as null, not left out, so the output has the same five members in each case.
    w.null();
  }
  w.end_object();
}

std::expected<TsmReportBundle, std::string> parse_tsm_report_bundle(std::string_view text) {
  json::Reader r(text);
  TsmReportBundle out;
  if (!read_tsm_report_bundle(r, &out) || !r.finish()) return std::unexpected(r.error());
  return out;
}

std::string tsm_report_bundle_json(const TsmReportBundle& b) {
  json::Writer w;
  write_tsm_report_bundle(w, b);
  return w.take();
}

}  // namespace vy
