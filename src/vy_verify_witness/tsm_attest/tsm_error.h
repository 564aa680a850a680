// The error of every TDX quote operation (layout, signature chain, report
// capture). Its display text is what callers embed in their own rejections,
// so the texts are fixed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vy {

struct TsmError {
  enum class Kind {
    Unavailable,         // carries a path
    Io,                  // carries an I/O error text
    GenerationRace,      // carries expected, got
    InvalidQuote,        // carries a fixed message
    ReportDataMismatch,  //
    Signature,           // carries a fixed message
    PckChain,            // carries a fixed message
    PckExpired,          //
    RootMismatch,        //
    DebugEnabled,        //
  };

  Kind kind = Kind::InvalidQuote;
  std::string detail;  // path, I/O text or message, as the kind says
  uint64_t expected = 0;
  uint64_t got = 0;

  static TsmError unavailable(std::string_view path) { return {Kind::Unavailable, std::string(path)}; }
  static TsmError io(std::string_view text) { return {Kind::Io, std::string(text)}; }
  static TsmError generation_race(uint64_t expected, uint64_t got) {
    return {Kind::GenerationRace, {}, expected, got};
  }
  static TsmError invalid_quote(std::string_view msg) { return {Kind::InvalidQuote, std::string(msg)}; }
  static TsmError report_data_mismatch() { return {Kind::ReportDataMismatch, {}}; }
  static TsmError signature(std::string_view msg) { return {Kind::Signature, std::string(msg)}; }
  static TsmError pck_chain(std::string_view msg) { return {Kind::PckChain, std::string(msg)}; }
  static TsmError pck_expired() { return {Kind::PckExpired, {}}; }
  static TsmError root_mismatch() { return {Kind::RootMismatch, {}}; }
  static TsmError debug_enabled() { return {Kind::DebugEnabled, {}}; }

  std::string to_string() const;
  bool operator==(const TsmError&) const = default;
};

}  // namespace vy
