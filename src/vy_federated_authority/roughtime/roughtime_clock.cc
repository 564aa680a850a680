/*
 * Turns a list of time servers into a clock that stops depending on the host's wall clock.
 * sync_trusted_clock hands each server spec to query_roughtime_server on its own thread and
 * gathers the samples or error texts. Enough samples with a small enough spread become a
 * TrustedClock, which stores a Unix time together with the monotonic instant it belongs to and
 * derives later readings from that pair. One ClockSource must stamp the samples, the anchor and
 * the later readings, because their monotonic values are subtracted from one another.
 */
#include "vy_federated_authority/roughtime/roughtime_clock.h"

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>

#include "base/hex.h"
#include "base/net.h"
#include "base/os.h"
#include "base/str.h"
#include "vy_federated_authority/roughtime/roughtime_message.h"
#include "vy_federated_authority/roughtime/roughtime_verify.h"

namespace vy {

// ---- configuration ----

bool read_roughtime_server_spec(json::Reader& r, RoughtimeServerSpec* out) {
  // The order here fixes the index i seen by the callback, and bit i of 0b111 marks field i as
  // required, so a new field needs its name, bit and case changed together.
  static constexpr std::array<std::string_view, 3> kFields = {"name", "address", "root_pubkey_hex"};
  return json::read_object(
      r, kFields, 0b111, /*deny_unknown=*/false,
      [&](size_t i) {
        switch (i) {
          case 0:
            return r.read_string(&out->name);
          case 1:
            return r.read_string(&out->address);
          default:
            return r.read_string(&out->root_pubkey_hex);
        }
      },
      "struct RoughtimeServerSpec");
}

std::expected<RoughtimeServerSpec, std::string> parse_roughtime_server_spec(std::string_view text) {
  json::Reader r(text);
  RoughtimeServerSpec spec;
  if (!read_roughtime_server_spec(r, &spec) || !r.finish()) return std::unexpected(r.error());
  return spec;
}

std::vector<RoughtimeServerSpec> default_roughtime_servers() {
  // Two independent operators that served the original (pre-IETF) wire
  // format, with the root keys their operators published. See
  // docs/roughtime.md for the sources.
  return {
      {"google", "roughtime.sandbox.google.com:2002",
       "7ad3da688c5c04c635a14786a70bcf30224cc25455371bf9d4a2bfb64b682534"},
      {"int08h", "roughtime.int08h.com:2002", "016e6e0284d24c37c6e4d7d8d5b4e1d3c1949ceaa545bf875616c9dce0c9bec1"},
  };
}

// ---- clock ----

TrustedClock::TrustedClock(std::vector<RoughtimeSample> samples, std::chrono::steady_clock::time_point anchor_instant,
                           uint64_t anchor_unix_us, uint64_t skew_us, std::shared_ptr<const ClockSource> source)
    : samples_(std::move(samples)),
      anchor_instant_(anchor_instant),
      anchor_unix_us_(anchor_unix_us),
      skew_us_(skew_us),
      source_(source ? std::move(source) : system_clock_source()) {}

// Adds before dividing, so the anchor's fraction of a second counts: an anchor of 1,999,999 µs
// plus 1 µs elapsed gives 2, where dividing each part first would give 1.
uint64_t TrustedClock::now_unix_secs() const {
  const uint64_t elapsed = duration_to_us_saturating(source_->monotonic_now() - anchor_instant_);
  uint64_t now_us = 0;
  // The clamp acts on microseconds, ahead of the division, so the highest result is
  // 18,446,744,073,709 seconds.
  if (__builtin_add_overflow(anchor_unix_us_, elapsed, &now_us)) now_us = std::numeric_limits<uint64_t>::max();
  return now_us / 1'000'000;
}

uint64_t TrustedClock::now_unix_ns() const {
  auto elapsed = source_->monotonic_now() - anchor_instant_;
  // A reading before the anchor counts as zero elapsed time; cast straight to unsigned, a negative
  // count would turn into a huge number.
  uint64_t elapsed_ns =
      elapsed.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  uint64_t anchor_ns = 0;
  uint64_t now_ns = 0;
  if (__builtin_mul_overflow(anchor_unix_us_, uint64_t{1000}, &anchor_ns) ||
      __builtin_add_overflow(anchor_ns, elapsed_ns, &now_ns)) {
    return std::numeric_limits<uint64_t>::max();
  }
  return now_ns;
}

uint64_t current_unix_secs(const TrustedClock* clock, const ClockSource& source) {
  return clock ? clock->now_unix_secs() : wall_clock_unix_secs(source);
}

// ---- UDP query ----

std::expected<RoughtimeSample, std::string> query_roughtime_server(const RoughtimeServerSpec& spec,
                                                                   std::chrono::nanoseconds timeout,
                                                                   const ClockSource& source) {
  if (spec.root_pubkey_hex.size() != 64)
    return std::unexpected(str_cat("expected 64 hex chars, got ", spec.root_pubkey_hex.size()));
  ByteArray<32> root_key;
  if (!hex_decode_into(spec.root_pubkey_hex, root_key)) return std::unexpected(std::string("invalid hex"));

  // A fresh nonce for each query ties the answer to it: verification must reach this value through
  // the Merkle path, so an answer recorded for an earlier query fails.
  auto nonce = read_os_random<kRoughtimeNonceLen>();
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  const Bytes request = build_roughtime_request(*nonce);

  // The query socket is IPv4 (bound to 0.0.0.0), so only IPv4 answers of
  // the resolver are usable; taking the first of any family would fail for
  // names like "localhost" that list an IPv6 address first.
  auto sock = net::udp_bind(net::SocketAddress::ipv4_any(0));
  if (!sock) return std::unexpected("udp bind: " + sock.error().text());
  if (auto r = net::set_read_timeout(sock->get(), timeout); !r)
    return std::unexpected("set_read_timeout: " + r.error().text());
  if (auto r = net::set_write_timeout(sock->get(), timeout); !r)
    return std::unexpected("set_write_timeout: " + r.error().text());

  // Taken before the name lookup, so rtt_ms covers resolving and sending as well as the wait for
  // the answer.
  const auto started = source.monotonic_now();
  auto dest = net::resolve(spec.address, net::SocketType::kDatagram, net::Family::kIPv4);
  if (!dest) return std::unexpected(str_cat("udp send ", spec.address, ": ", dest.error().text()));
  // A server that stays silent is reported with the configured time-out
  // ("timed out after N ms"), not the kernel's rounding of it.
  auto text = [&](const net::NetError& e) {
    return e.is_timed_out() ? net::NetError::timed_out(timeout).text() : e.text();
  };
  if (auto r = net::udp_send_to(sock->get(), request, *dest); !r)
    return std::unexpected(str_cat("udp send ", spec.address, ": ", text(r.error())));

  // A longer datagram is cut to the buffer size; verification then decides.
  std::array<uint8_t, 4096> buf{};
  auto got = net::udp_recv(sock->get(), buf);
  if (!got) return std::unexpected(str_cat("udp recv ", spec.address, ": ", text(got.error())));
  // Read before verification starts, so the time spent checking signatures counts as age of the
  // sample when the midpoints are aligned later.
  const auto received_at = source.monotonic_now();
  const auto rtt = received_at - started;

  auto verified = verify_roughtime_response(ByteView(buf.data(), *got), *nonce, root_key);
  if (!verified) return std::unexpected(std::move(verified.error()));

  // Whole seconds and the remainder are converted apart: 1.25 s splits into 1 and 250,000,000 ns
  // and gives 1250.0 ms.
  const auto rtt_secs = std::chrono::duration_cast<std::chrono::seconds>(rtt);
  const auto rtt_nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(rtt - rtt_secs);
  RoughtimeSample sample;
  sample.name = spec.name;
  sample.address = spec.address;
  sample.midp_us = verified->midp_us;
  sample.radi_us = verified->radi_us;
  sample.rtt_ms = (static_cast<double>(rtt_secs.count()) + static_cast<double>(rtt_nanos.count()) / 1e9) * 1000.0;
  sample.received_at = received_at;
  return sample;
}

// ---- quorum ----

std::expected<std::shared_ptr<TrustedClock>, std::string> sync_trusted_clock(
    const std::vector<RoughtimeServerSpec>& servers, size_t required, uint64_t max_skew_secs,
    std::chrono::nanoseconds timeout, std::shared_ptr<const ClockSource> source) {
  if (!source) source = system_clock_source();
  // Refusing zero also protects the code below: once the quorum check has passed there is at least
  // one sample, so front(), back() and the median index are valid.
  if (required == 0 || required > servers.size())
    return std::unexpected(std::string("ROUGHTIME_INSUFFICIENT_SERVERS_CONFIGURED"));

  // One result slot per server, filled by that server's thread; the lists
  // below are then built in server order.
  std::vector<std::expected<RoughtimeSample, std::string>> results(servers.size(),
                                                                   std::unexpected(std::string()));
  // Each call writes only results[i], and the vector is not resized while threads run, so no lock
  // is needed. Exceptions become error texts here because one that escapes a thread's function
  // ends the process.
  auto query_into = [&](size_t i) noexcept {
    try {
      results[i] = query_roughtime_server(servers[i], timeout, *source);
    } catch (const std::exception& e) {
      results[i] = std::unexpected(str_cat("query failed: ", e.what()));
    } catch (...) {
      results[i] = std::unexpected(std::string("query failed"));
    }
  };
  {
    std::vector<std::thread> threads;
    threads.reserve(servers.size());
    for (size_t i = 0; i < servers.size(); ++i) {
      try {
        threads.emplace_back(query_into, i);
      } catch (const std::system_error&) {
        // Runs to completion before the loop goes on, so the servers after this one are asked
        // later.
        query_into(i);  // no thread to be had: ask this one from here
      }
    }
    // The threads hold references to results, servers and source; joining them here makes the
    // slots complete and readable without further synchronisation.
    for (std::thread& t : threads) t.join();
  }

  std::vector<RoughtimeSample> samples;
  std::vector<std::string> errors;
  for (size_t i = 0; i < servers.size(); ++i) {
    auto& sample = results[i];
    if (sample) {
      samples.push_back(std::move(*sample));
    } else {
      errors.push_back(str_cat(servers[i].name, ": ", sample.error()));
    }
  }

  if (samples.size() < required) {
    std::string text = str_cat("ROUGHTIME_QUORUM_FAILED (got ", samples.size(), "/", required, "): ");
    for (size_t i = 0; i < errors.size(); ++i) {
      if (i > 0) text += "; ";
      text += errors[i];
    }
    return std::unexpected(std::move(text));
  }

  // Every midpoint as it stands at one instant: answers that came in earlier
  // have aged by the time the last one arrived.
  const auto anchor_instant = source->monotonic_now();
  std::vector<uint64_t> midpoints;
  midpoints.reserve(samples.size());
  for (const RoughtimeSample& s : samples) {
    uint64_t at_anchor = 0;
    // An answer with midpoint 1,000,000 µs received 200 ms before the anchor instant enters the
    // comparison as 1,200,000 µs.
    if (__builtin_add_overflow(s.midp_us, duration_to_us_saturating(anchor_instant - s.received_at), &at_anchor))
      at_anchor = std::numeric_limits<uint64_t>::max();
    midpoints.push_back(at_anchor);
  }
  std::sort(midpoints.begin(), midpoints.end());
  // The spread covers every verified answer, not just the required number: with answers at 10 s,
  // 11 s and 25 s and a bound of 5 s the sync fails, even if two would have been enough.
  const uint64_t skew = midpoints.back() - midpoints.front();

  uint64_t max_skew_us = 0;
  // If the bound overflows in microseconds it is larger than any possible u64 spread, so the check
  // is skipped. A spread equal to the bound passes.
  if (!__builtin_mul_overflow(max_skew_secs, uint64_t{1'000'000}, &max_skew_us) && skew > max_skew_us)
    return std::unexpected(str_cat("ROUGHTIME_QUORUM_SKEW_EXCEEDED: skew=", skew, "us > max=", max_skew_secs, "s"));

  // Upper median for an even count; round trips are not corrected for.
  const uint64_t anchor = midpoints[midpoints.size() / 2];
  // The median and anchor_instant must stay a pair, since the midpoints were aged to exactly that
  // instant.
  return std::make_shared<TrustedClock>(std::move(samples), anchor_instant, anchor, skew, std::move(source));
}

}  // namespace vy
