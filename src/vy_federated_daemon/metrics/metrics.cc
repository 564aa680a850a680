/*
 * Converts counters kept by the serving layers into Prometheus metric families and serves them as
 * text over HTTP. The *_families functions append to one vector, which render() serialises, both
 * for the render_* functions and for the endpoint. MetricsEndpoint::start() binds, registers two
 * fixed gauges and starts the serving thread. Sources can be added while that thread is already
 * answering, so the collector list is guarded by a mutex. Destroying the endpoint stops the server
 * and joins the thread before any state it uses is freed.
 */
#include "vy_federated_daemon/metrics/metrics.h"

#include <prometheus/collectable.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <chrono>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

#include "base/conn_server.h"
#include "base/line_reader.h"
#include "base/net.h"
#include "base/str.h"

namespace vy::metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using Labels = std::vector<ClientMetric::Label>;

// Taken while the process starts, before main().
const std::chrono::system_clock::time_point kProcessStart = std::chrono::system_clock::now();

// Divisor for values recorded in nanoseconds, since Prometheus durations are exposed in seconds.
constexpr double kNsPerSecond = 1e9;

// Relaxed order is enough because each figure is reported by itself. Two counters in one scrape
// may therefore come from slightly different moments, and nothing may be concluded from small
// differences between them.
uint64_t load(const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); }

// Adds one sample to `f`, as its type wants it.
void sample(MetricFamily& f, double value, Labels labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  // Whatever is not a counter is written as a gauge. Histograms do not come through here:
  // histogram() fills its own metric.
  if (f.type == MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  f.metric.push_back(std::move(m));
}

// Appends a family without samples and returns it, so that a caller can add several samples with
// different labels under one name and help text.
MetricFamily& family(std::vector<MetricFamily>& out, std::string name, std::string help, MetricType type) {
  out.push_back(MetricFamily{std::move(name), std::move(help), type, {}});
  return out.back();
}

// Prometheus values are doubles, so a count is exact up to 2^53 and rounded beyond that.
void counter(std::vector<MetricFamily>& out, std::string name, std::string help, uint64_t value) {
  sample(family(out, std::move(name), std::move(help), MetricType::Counter), static_cast<double>(value));
}

void gauge(std::vector<MetricFamily>& out, std::string name, std::string help, double value) {
  sample(family(out, std::move(name), std::move(help), MetricType::Gauge), value);
}

// `scale` turns the recorded unit into the exposed one (ns into seconds).
void histogram(std::vector<MetricFamily>& out, std::string name, std::string help, const AtomicHistogram& h,
               double scale) {
  // Taken once, so that the count, the sum and the buckets below all come from the same reading
  // while other threads keep recording.
  const AtomicHistogram::Snapshot s = h.snapshot();
  ClientMetric m;
  m.histogram.sample_count = s.count;
  // Sum and bucket bounds must be divided by the same scale, or averages and quantiles would be in
  // different units. A sum of 2,500,000 ns with scale 1e9 becomes 0.0025 s.
  m.histogram.sample_sum = static_cast<double>(s.sum) / scale;
  for (size_t i = 0; i < s.upper_bounds.size(); ++i)
    m.histogram.bucket.push_back({s.cumulative[i], static_cast<double>(s.upper_bounds[i]) / scale});
  // The text format requires a last bucket at +Inf that equals the sample count. Observations
  // above the highest finite bound show up only here.
  m.histogram.bucket.push_back({s.count, std::numeric_limits<double>::infinity()});
  family(out, std::move(name), std::move(help), MetricType::Histogram).metric.push_back(std::move(m));
}

// The poison gauge is written in every scrape. The other families depend on readings the authority
// may not return, and are then absent, so that a missing reading is not mistaken for a real zero.
void ledger_families(std::vector<MetricFamily>& out, const FederatedEpochAuthority& authority) {
  const bool poisoned = authority.poison_cause().has_value();
  gauge(out, "vy_authority_poisoned", "1 once the authority failed closed (restart to reopen it from its journal)",
        poisoned ? 1 : 0);
  // The balances and the lease count come out of one call, so these five gauges belong to the same
  // reading.
  if (auto r = authority.ledger_readings()) {
    const CoordinatorBalances& b = r->balances;
    gauge(out, "vy_ledger_unallocated_units", "Units of the global cap not leased", static_cast<double>(b.available));
    gauge(out, "vy_ledger_leased_active_units", "Units in open leases", static_cast<double>(b.armed));
    gauge(out, "vy_ledger_reconciled_spent_units", "Units reported spent by closed leases",
          static_cast<double>(b.spent));
    gauge(out, "vy_ledger_reconciled_retained_indeterminate_units",
          "Units retained as indeterminate by closed or forfeited leases",
          static_cast<double>(b.retained_indeterminate));
    gauge(out, "vy_active_leases", "Open leases", static_cast<double>(r->active_lease_count));
  }
  if (auto n = authority.enrolled_node_count())
    gauge(out, "vy_enrolled_nodes", "Nodes enrolled by attestation", static_cast<double>(*n));
  // The tip is a pair, and its first half is the sequence number exposed here.
  if (auto tip = authority.wal_tip())
    gauge(out, "vy_journal_wal_seq", "Records in the journal (its tip's sequence number)",
          static_cast<double>(tip->first));
}

void authority_families(std::vector<MetricFamily>& out, const AuthorityStats& s) {
  counter(out, "vy_leases_minted_total", "Leases minted", load(s.leases_minted));
  // One family with a `method` label, so that summing over the label gives all leases closed by a
  // report. Both samples are added before the next family is appended, because growing `out` can
  // move its elements and leave this reference dangling.
  MetricFamily& reconciled = family(out, "vy_leases_reconciled_total",
                                    "Leases closed by a terminal report, by how the report was proved",
                                    MetricType::Counter);
  sample(reconciled, static_cast<double>(load(s.leases_reconciled_mac)), {{"method", "mac"}});
  sample(reconciled, static_cast<double>(load(s.leases_reconciled_attested)), {{"method", "attested"}});
  counter(out, "vy_leases_forfeited_total", "Leases forfeited (unreachable node or expired epoch)",
          load(s.leases_forfeited));
  counter(out, "vy_enrollments_accepted_total", "Nodes enrolled", load(s.enrollments_accepted));
  MetricFamily& refused =
      family(out, "vy_enrollments_refused_total", "Enrollments refused, by reason", MetricType::Counter);
  // The array index is the numeric value of FederatedError::Kind, which the cast below turns back
  // into a name for the label. Reordering that enum changes which counter belongs to which reason.
  for (size_t k = 0; k < s.enrollments_refused.size(); ++k) {
    // The counter is loaded once, so the value tested is the value exposed. Reasons that never
    // occurred get no sample, which keeps the output short.
    if (uint64_t n = load(s.enrollments_refused[k]))
      sample(refused, static_cast<double>(n), {{"reason", std::string(kind_name(static_cast<FederatedError::Kind>(k)))}});
  }

  const JournalStats& j = s.journal;
  counter(out, "vy_journal_appends_total", "Records appended to the journal", load(j.appends));
  counter(out, "vy_journal_appended_bytes_total", "Bytes appended to the journal", load(j.appended_bytes));
  gauge(out, "vy_journal_size_bytes", "Length of the journal file", static_cast<double>(load(j.size_bytes)));
  // A constant, exposed next to the current size so that an alert can compare the two without
  // knowing the limit.
  gauge(out, "vy_journal_limit_bytes", "Length the journal may not exceed", static_cast<double>(kMaxJournalBytes));
  histogram(out, "vy_journal_fsync_duration_seconds", "Time one flush of the journal file took", j.fsync_ns,
            kNsPerSecond);
  // The scale is 1 because this histogram records numbers of records, not durations.
  histogram(out, "vy_journal_records_per_fsync", "Records made durable by one flush (group commit)",
            j.records_per_fsync, 1);
}

// The connection server's figures, under the transport's or the witness's
// prefix.
void connection_families(std::vector<MetricFamily>& out, const std::string& prefix, std::string_view what,
                         const net::ConnServerStats& s) {
  // The prefix ends in an underscore and `what` opens the help text. "vy_" gives
  // vy_connections_open and "vy_witness_" gives vy_witness_connections_open, so the two servers'
  // figures stay apart.
  gauge(out, prefix + "connections_open", str_cat(what, " being served"), static_cast<double>(load(s.live)));
  counter(out, prefix + "connections_opened_total", str_cat(what, " accepted and served"), load(s.opened));
  counter(out, prefix + "connections_rejected_total", str_cat(what, " closed on accept: the bound was reached"),
          load(s.rejected));
  counter(out, prefix + "connections_rejected_per_address_total",
          str_cat(what, " closed on accept: the bound for their source address was reached"),
          load(s.rejected_per_address));
  counter(out, prefix + "connection_faults_total",
          str_cat(what, " ended by a fault (an exception) caught on their thread"), s.faults.count());
}

void transport_families(std::vector<MetricFamily>& out, const transport::TransportStats& s) {
  MetricFamily& requests = family(out, "vy_requests_total",
                                  "Worker requests answered, by operation and result (ok or the error's code)",
                                  MetricType::Counter);
  // Each entry becomes one sample, labelled with its request group and its result code. A
  // combination absent from the snapshot has no line in the output.
  for (const CodeCounters::Entry& e : s.requests.snapshot())
    sample(requests, static_cast<double>(e.count),
           {{"op", std::string(transport::request_group_name(e.group))}, {"result", e.code}});
  counter(out, "vy_tunnel_handshakes_total", "Encrypted tunnels established", load(s.tunnel_handshakes));
  connection_families(out, "vy_", "Worker connections", s.connections);
  counter(out, "vy_connections_closed_idle_total", "Worker connections closed for completing no request in time",
          load(s.connections_closed_idle));
  counter(out, "vy_connections_closed_handshake_total", "Worker connections closed for finishing no handshake in time",
          load(s.connections_closed_handshake));
  counter(out, "vy_connections_closed_buffer_total",
          "Worker connections closed for needing more line buffer than was left under the cap",
          load(s.connections_closed_buffer));
  counter(out, "vy_tunnel_hellos_rate_limited_total", "Quote-capturing tunnel hellos refused: RATE_LIMITED",
          load(s.hellos_rate_limited));
}

void quorum_families(std::vector<MetricFamily>& out, const quorum::QuorumClient& client) {
  gauge(out, "vy_quorum_required_acks", "Witness acknowledgements a commit needs",
        static_cast<double>(client.required_acks()));
  // The client may have no statistics. The required acknowledgements above are still exposed then,
  // and everything below is left out.
  if (!client.stats()) return;
  const quorum::QuorumStats& s = *client.stats();
  histogram(out, "vy_quorum_commit_duration_seconds", "Time from a journal tip's commit request to its outcome",
            s.commit_ns, kNsPerSecond);
  counter(out, "vy_quorum_commits_failed_total", "Tip commits that did not gather enough acknowledgements",
          load(s.commits_failed));
  counter(out, "vy_quorum_false_rollbacks_avoided_total",
          "Pipelined commits covered by a newer tip instead of being sent after it", load(s.false_rollbacks_avoided));
  counter(out, "vy_quorum_committer_faults_total", "Faults (exceptions) caught on the commit pipeline's threads",
          s.committer_faults.count());
  MetricFamily& acks = family(out, "vy_quorum_acks_total", "Valid signed acknowledgements, by witness",
                              MetricType::Counter);
  MetricFamily& acked = family(out, "vy_quorum_witness_acked_wal_seq",
                               "Highest journal tip each witness acknowledged", MetricType::Gauge);
  const std::vector<std::string>& names = client.witnesses();
  for (size_t i = 0; i < names.size() && i < s.witnesses.size(); ++i) {
    sample(acks, static_cast<double>(load(s.witnesses[i].acks)), {{"witness", names[i]}});
    sample(acked, static_cast<double>(load(s.witnesses[i].acked_seq)), {{"witness", names[i]}});
  }
}

void clock_families(std::vector<MetricFamily>& out, const TrustedClock& clock) {
  // The clock gives anchor and skew in microseconds, so a skew of 1,500,000 is exposed as 1.5
  // seconds.
  gauge(out, "vy_trusted_clock_anchor_unix_seconds", "Roughtime time the trusted clock was anchored to at start-up",
        static_cast<double>(clock.anchor_unix_us()) / 1e6);
  gauge(out, "vy_trusted_clock_skew_seconds", "Spread of the Roughtime answers at start-up",
        static_cast<double>(clock.skew_us()) / 1e6);
  // Both read now: a growing offset is the host's clock drifting (or being
  // set) away from the trusted time.
  const uint64_t trusted_ns = clock.now_unix_ns();
  // Read directly after the trusted time, so that the gap between the two readings adds as little
  // as possible to the offset.
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  const int64_t wall_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count();
  // Both sides become doubles before the subtraction, because the trusted time is unsigned and a
  // negative result would wrap. Present-day values near 1.7e18 ns are rounded to steps of 256 ns,
  // which is far below what matters in seconds. A trusted time two seconds behind the host gives
  // -2.
  const double offset = (static_cast<double>(trusted_ns) - static_cast<double>(wall_ns)) / kNsPerSecond;
  gauge(out, "vy_trusted_clock_offset_seconds", "Trusted time minus the host's wall clock, read at scrape", offset);
}

// Used both by render_coordinator() and by the collector, so a direct rendering and a scrape have
// the same coordinator families in the same order.
std::vector<MetricFamily> coordinator_families(const CoordinatorSources& s) {
  std::vector<MetricFamily> out;
  if (s.authority) ledger_families(out, *s.authority);
  if (s.authority_stats) authority_families(out, *s.authority_stats);
  if (s.transport) transport_families(out, *s.transport);
  if (s.quorum) quorum_families(out, *s.quorum);
  if (s.clock) clock_families(out, *s.clock);
  return out;
}

std::vector<MetricFamily> witness_families(const quorum::WitnessStats& s) {
  using quorum::WitnessStats;
  std::vector<MetricFamily> out;
  gauge(out, "vy_witness_highest_wal_seq", "Highest journal tip this witness holds",
        static_cast<double>(load(s.highest_wal_seq)));
  counter(out, "vy_witness_advances_accepted_total", "Tip advances answered with a signed tip",
          load(s.advances_accepted));
  MetricFamily& refusals = family(out, "vy_witness_refusals_total", "Requests refused, by reason", MetricType::Counter);
  // The index selects both the counter and its name, so the two arrays must keep the same order.
  // Unlike refused enrollments, every reason gets a sample even at zero.
  for (size_t r = 0; r < WitnessStats::kRefusalKinds; ++r)
    sample(refusals, static_cast<double>(load(s.refusals[r])), {{"reason", std::string(WitnessStats::kRefusalNames[r])}});
  histogram(out, "vy_witness_persist_duration_seconds", "Time one durable write of the state file took", s.persist_ns,
            kNsPerSecond);
  connection_families(out, "vy_witness_", "Connections", s.connections);
  counter(out, "vy_witness_hellos_rate_limited_total", "Quote-capturing hellos refused: RATE_LIMITED",
          load(s.hellos_rate_limited));
  return out;
}

// Reads the sources afresh at every scrape; connection threads may scrape
// concurrently, and every read is of atomics or under the authority's lock.
class CoordinatorCollector final : public prometheus::Collectable {
 public:
  // The collector keeps its own shared pointers, so the sources stay alive as long as it does,
  // even after the caller has dropped them.
  explicit CoordinatorCollector(CoordinatorSources sources) : sources_(std::move(sources)) {}
  std::vector<MetricFamily> Collect() const override { return coordinator_families(sources_); }

 private:
  const CoordinatorSources sources_;
};

// Counterpart of CoordinatorCollector for a witness. Collect() dereferences the pointer without a
// test, so it must not be null.
class WitnessCollector final : public prometheus::Collectable {
 public:
  explicit WitnessCollector(std::shared_ptr<const quorum::WitnessStats> stats) : stats_(std::move(stats)) {}
  std::vector<MetricFamily> Collect() const override { return witness_families(*stats_); }

 private:
  const std::shared_ptr<const quorum::WitnessStats> stats_;
};

std::string render(const std::vector<MetricFamily>& families) {
  return prometheus::TextSerializer().Serialize(families);
}

// The endpoint runs on the one connection server: a thread per connection
// within bounds in all and per source address, and a deadline for the whole
// request, so slow or stalled clients cannot keep a scrape from being served.
constexpr size_t kMaxScrapeConnections = 64;
// An eighth of the total, so one source address cannot take up all the places.
constexpr size_t kMaxScrapeConnectionsPerAddress = 8;
// Covers the whole request head, not a single read. The answer is sent outside it, under the write
// time-out set in start().
constexpr auto kRequestDeadline = std::chrono::seconds(2);
constexpr size_t kMaxRequestHeadBytes = 8192;
// The request line and the closing blank line count too, which leaves room for 62 header lines.
constexpr size_t kMaxRequestHeadLines = 64;

// Content-Length is taken from the body, and "Connection: close" tells the client not to send a
// second request. A failed send is ignored because the connection ends after this answer either
// way.
void send_http(int fd, std::string_view status, std::string_view body) {
  std::string out = str_cat("HTTP/1.1 ", status,
                            "\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: ",
                            body.size(), "\r\nConnection: close\r\n\r\n", body);
  (void)net::send_all(fd, as_bytes(out));
}

}  // namespace

std::string render_coordinator(const CoordinatorSources& sources) { return render(coordinator_families(sources)); }
std::string render_witness(const quorum::WitnessStats& stats) { return render(witness_families(stats)); }

// State shared by the serving thread and the endpoint's owner. It lives on the heap at a fixed
// address because the thread keeps a plain pointer to it.
struct MetricsEndpoint::Impl {
  // Private to this endpoint, and holds just the two gauges that start() sets once. Sources added
  // later go into `collectors` instead.
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  std::mutex mu;  // around `collectors`
  std::vector<std::shared_ptr<prometheus::Collectable>> collectors;
  // Handed to the server through its options, and read back by connection_stats().
  std::shared_ptr<net::ConnServerStats> stats = std::make_shared<net::ConnServerStats>();
  std::unique_ptr<net::ConnServer> server;
  std::thread serving;

  // The order matters: join() waits for serve() to return, and stop() is what ends it. The tests
  // cover an Impl whose thread never started, for instance because creating it threw.
  ~Impl() {
    if (server) server->stop();
    if (serving.joinable()) serving.join();
  }

  // Collects the fixed gauges first, then each added source in the order it was added, and renders
  // them as one text.
  std::string scrape() {
    std::vector<MetricFamily> families = registry->Collect();
    std::vector<std::shared_ptr<prometheus::Collectable>> sources;
    {
      std::lock_guard<std::mutex> lk(mu);
      // Copying the pointers keeps the lock short: a slow source then holds up neither
      // add_coordinator() nor add_witness(), and Collect() runs without this mutex. The copies
      // also keep the collectors alive meanwhile.
      sources = collectors;
    }
    for (const auto& c : sources) {
      auto more = c->Collect();
      families.insert(families.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    return render(families);
  }

  // One request per connection: the request line and headers within the
  // deadline, then the answer, then close.
  void serve_request(int fd) {
    LineReader reader(fd, kMaxRequestHeadBytes, 1024);
    reader.set_input_limit(kMaxRequestHeadBytes);
    // Set once, before the first read. A client that sends one byte at a time therefore cannot
    // extend it.
    reader.set_deadline(std::chrono::steady_clock::now() + kRequestDeadline);
    std::string_view line;
    std::string request_line;
    for (size_t n = 0; n < kMaxRequestHeadLines; ++n) {
      LineReader::Status status;
      // A time-out alone does not end the request: the read is repeated until the deadline has
      // passed. The status is then still kTimedOut, and the next test closes the connection.
      while ((status = reader.next(&line)) == LineReader::Status::kTimedOut && !reader.deadline_passed()) {
      }
      // The connection is closed without an answer when no complete line arrives. An unterminated
      // last line counts as incomplete, so a request cut off midway is not acted on.
      if (status != LineReader::Status::kLine || reader.line_unterminated()) return;
      // HTTP lines end in CR LF. Without removing the CR, the blank line that ends the headers
      // would not be empty and the loop would miss it.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (n == 0) {
        // Copied, because `line` is filled again by each later call to next(). An empty first line
        // is not taken for the end of the headers; it has no spaces and is answered with 400.
        request_line = line;
      } else if (line.empty()) {
        break;
      }
      // Reached at n = 63 when the 64th line is not the blank one. The head is then too long, and
      // the connection closes without an answer.
      if (n + 1 == kMaxRequestHeadLines) return;
    }
    const size_t sp1 = request_line.find(' ');
    // If there is no first space, npos itself is the start, since npos + 1 would wrap to 0 and
    // search from the beginning. For "GET /metrics HTTP/1.1" the spaces are at 3 and 12, so the
    // target is the 8 characters from position 4.
    const size_t sp2 = request_line.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return send_http(fd, "400 Bad Request", "");
    std::string_view method = std::string_view(request_line).substr(0, sp1);
    std::string_view target = std::string_view(request_line).substr(sp1 + 1, sp2 - sp1 - 1);
    // A query string is accepted and ignored, while "/metricsfoo" is not found. The path is tested
    // before the method, so a POST to another path gets 404 and a POST to /metrics gets 405.
    if (target != "/metrics" && !target.starts_with("/metrics?")) return send_http(fd, "404 Not Found", "");
    if (method != "GET") return send_http(fd, "405 Method Not Allowed", "");
    // The sources are read only at this point, so a refused request costs no collection.
    send_http(fd, "200 OK", scrape());
  }
};

MetricsEndpoint::MetricsEndpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here rather than in the header, because unique_ptr can delete Impl only where its
// definition is visible.
MetricsEndpoint::~MetricsEndpoint() = default;

// Resolving and binding come before the thread starts, so either failure is returned to the caller
// with nothing to undo. After success the port is already bound.
std::expected<std::unique_ptr<MetricsEndpoint>, std::string> MetricsEndpoint::start(std::string_view address) {
  auto fail = [&](std::string_view why) { return std::unexpected(str_cat("METRICS_BIND: ", address, ": ", why)); };
  auto resolved = net::resolve(address, net::SocketType::kStream);
  if (!resolved) return fail(resolved.error().text());
  auto server = net::ConnServer::bind(*resolved);
  if (!server) return fail(server.error().text());

  auto impl = std::make_unique<Impl>();
  impl->server = std::move(*server);
  // The usual Prometheus form for a version: the value stays 1 and the information is in the
  // label, where queries can join on it.
  prometheus::BuildGauge()
      .Name("vy_build_info")
      .Help("The build's version; always 1")
      .Register(*impl->registry)
      .Add({{"version", VY_VERSION}})
      .Set(1);
  // duration<double> counts in seconds and keeps the fraction. The value does not change between
  // scrapes, so a jump shows a restart.
  prometheus::BuildGauge()
      .Name("vy_process_start_time_seconds")
      .Help("When the process started, in seconds since the Unix epoch")
      .Register(*impl->registry)
      .Add({})
      .Set(std::chrono::duration<double>(kProcessStart.time_since_epoch()).count());
  net::ConnServerOptions options;
  options.max_connections = kMaxScrapeConnections;
  options.max_per_address = kMaxScrapeConnectionsPerAddress;
  // Shorter than the two-second request deadline, so that the loop in serve_request() gets to test
  // the deadline several times while a client is silent.
  options.read_timeout = std::chrono::milliseconds(500);
  options.write_timeout = std::chrono::seconds(5);
  options.stats = impl->stats;
  // Moving the unique_ptr into the endpoint below does not move the Impl, so this pointer stays
  // valid, and ~Impl() joins the thread before the memory goes. `options` is captured by copy
  // because the local one ends with this function.
  Impl* raw = impl.get();
  impl->serving = std::thread([raw, options] {
    raw->server->serve(options, [raw](int fd, const net::SocketAddress&) { raw->serve_request(fd); });
  });
  // The constructor is private, so make_unique cannot call it.
  return std::unique_ptr<MetricsEndpoint>(new MetricsEndpoint(std::move(impl)));
}

// Asks the server rather than the given address, so a caller that passed port 0 learns the one
// chosen.
uint16_t MetricsEndpoint::port() const { return impl_->server->port(); }

// The reference is valid only as long as the endpoint exists.
const net::ConnServerStats& MetricsEndpoint::connection_stats() const { return *impl_->stats; }

// The collector is built before the lock is taken. A scrape that has already copied the list does
// not include it. Nothing removes duplicates, so adding the same sources twice exposes their
// families twice.
void MetricsEndpoint::add_coordinator(CoordinatorSources sources) {
  auto collector = std::make_shared<CoordinatorCollector>(std::move(sources));
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->collectors.push_back(collector);
}

// Joins the same list as the coordinator's sources. The pointer must not be null, since each
// scrape dereferences it.
void MetricsEndpoint::add_witness(std::shared_ptr<const quorum::WitnessStats> stats) {
  auto collector = std::make_shared<WitnessCollector>(std::move(stats));
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->collectors.push_back(collector);
}

}  // namespace vy::metrics
