/*
 * Fetches a metrics page over a plain loopback connection, parses it into a map from series text
 * to value, and subtracts two such maps. The body from `scrape_metrics` is the input of
 * `parse_metrics_text`, and two parsed maps go to `metrics_delta`. The functions share no state.
 */
#include "support/metrics_scrape.h"

#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <set>

#include "base/net.h"
#include "base/str.h"

namespace vy::testing {

std::expected<std::string, std::string> scrape_metrics(uint16_t port) {
  using namespace std::chrono_literals;
  auto conn = net::tcp_connect(net::SocketAddress::ipv4_loopback(port), 5s);
  if (!conn) return std::unexpected(conn.error().text());
  if (!net::set_read_timeout(conn->get(), 5s)) return std::unexpected(std::string("set timeout"));
  // HTTP/1.0 has the server close the connection after its answer, which is how the loop below
  // finds the end without parsing Content-Length.
  const std::string request = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (auto s = net::send_all(conn->get(), as_bytes(request)); !s) return std::unexpected(s.error().text());
  std::string answer;
  uint8_t buf[16384];
  while (answer.size() < (size_t{4} << 20)) {
    auto n = net::recv_some(conn->get(), buf);
    if (!n) return std::unexpected(n.error().text());
    if (*n == 0) break;
    answer.append(reinterpret_cast<const char*>(buf), *n);
  }
  const size_t head_end = answer.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::unexpected("no header end in: " + answer.substr(0, 200));
  if (answer.rfind("HTTP/1.1 200", 0) != 0 && answer.rfind("HTTP/1.0 200", 0) != 0)
    return std::unexpected("status: " + answer.substr(0, answer.find("\r\n")));
  return answer.substr(head_end + 4);
}

std::expected<std::map<std::string, double>, std::string> parse_metrics_text(std::string_view text) {
  std::map<std::string, double> samples;
  std::set<std::string> typed;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // Refusing this catches a document cut in mid-line, whose last number could be short and still
    // parse.
    if (end == std::string_view::npos) return std::unexpected(std::string("last line without a line feed"));
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    auto bad = [&](std::string_view why) { return std::unexpected(str_cat(why, ": ", line)); };
    if (line.starts_with("# TYPE ")) {
      std::string_view rest = line.substr(7);
      size_t sp = rest.find(' ');
      if (sp == std::string_view::npos) return bad("TYPE without a type");
      std::string_view type = rest.substr(sp + 1);
      if (type != "counter" && type != "gauge" && type != "histogram" && type != "summary" && type != "untyped")
        return bad("unknown type");
      typed.insert(std::string(rest.substr(0, sp)));
      continue;
    }
    if (line.starts_with("#")) continue;
    // The value follows the last space; labels may hold spaces only inside quotes.
    size_t sp = line.rfind(' ');
    if (sp == std::string_view::npos) return bad("no value");
    std::string series(line.substr(0, sp));
    std::string value(line.substr(sp + 1));
    std::string name = series.substr(0, series.find('{'));
    // A trailing timestamp is refused here too: in `a{x="y"} 3 1700` the series text would end in
    // 3, not in a closing brace.
    if (series.find('{') != std::string::npos && series.back() != '}') return bad("unclosed labels");
    // A histogram's or summary's samples belong to the family without the suffix.
    std::string family = name;
    // With "# TYPE lat histogram", lat_count belongs to lat. A counter itself named x_count keeps
    // its full name as long as no family x is typed.
    for (std::string_view suffix : {"_bucket", "_count", "_sum"}) {
      if (!name.ends_with(suffix)) continue;
      std::string base = name.substr(0, name.size() - suffix.size());
      if (typed.count(base)) {
        family = std::move(base);
        break;
      }
    }
    if (!typed.count(family)) return bad("sample before its TYPE");
    double v = 0;
    if (value == "+Inf") {
      v = HUGE_VAL;
    } else if (value == "Nan" || value == "NaN") {
      v = NAN;
    } else {
      char* stop = nullptr;
      // strtod sets errno on overflow but never clears it. With it reset, 1e999 is refused; the
      // pointer checks refuse an empty value and 12abc.
      errno = 0;
      v = std::strtod(value.c_str(), &stop);
      if (stop == value.c_str() || *stop != '\0' || errno != 0) return bad("value is not a number");
    }
    // Series compare as text, so the same labels in another order count as a different series.
    if (!samples.emplace(series, v).second) return bad("series repeated");
  }
  return samples;
}

std::map<std::string, double> metrics_delta(const std::map<std::string, double>& before,
                                            const std::map<std::string, double>& after) {
  std::map<std::string, double> d;
  for (const auto& [series, v] : after) {
    auto it = before.find(series);
    // A counter going from 3 to 5 gives 2, and one that restarted lower gives a negative number.
    d[series] = v - (it == before.end() ? 0.0 : it->second);
  }
  return d;
}

}  // namespace vy::testing
