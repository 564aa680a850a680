#include "vy_federated_daemon/line_mode.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace vy::daemon {
namespace {

// Unicode White_Space code points.
bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // write errors are ignored; the loop goes on
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

bool is_blank_line(std::string_view line) {
  // The caller has checked the line is valid UTF-8.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(line.data());
  const unsigned char* end = p + line.size();
  while (p < end) {
    uint32_t cp;
    size_t n;
    if (*p < 0x80) {
      cp = *p;
      n = 1;
    } else if (*p < 0xE0) {
      cp = ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
      n = 2;
    } else if (*p < 0xF0) {
      cp = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
      n = 3;
    } else {
      return false;  // no white space above the BMP
    }
    if (!is_unicode_space(cp)) return false;
    p += n;
  }
  return true;
}

std::string respond_to_line(AuthoritySlot& slot, std::string_view line) {
  if (is_blank_line(line)) return {};
  auto request = decode_request(line);
  if (!request) return error_response("BAD_REQUEST: " + request.error());
  auto response = handle(slot, *request);
  if (!response) return error_response(response.error());
  return std::move(*response);
}

int run_line_mode(int in_fd, int out_fd) {
  // A closed standard output must not kill the process; write errors are ignored.
  std::signal(SIGPIPE, SIG_IGN);
  AuthoritySlot slot;
  std::string buf;
  buf.reserve(1 << 16);
  size_t start = 0;  // first unconsumed byte of buf
  bool eof = false;
  std::string out;
  for (;;) {
    // Find the next line in what is buffered.
    size_t nl = std::string_view(buf).find('\n', start);
    if (nl == std::string_view::npos && !eof) {
      if (start > 0) {
        buf.erase(0, start);
        start = 0;
      }
      size_t have = buf.size();
      size_t want = buf.capacity() - have < 4096 ? buf.capacity() : buf.capacity() - have;
      buf.resize(have + want);
      ssize_t r;
      do {
        r = ::read(in_fd, buf.data() + have, want);
      } while (r < 0 && errno == EINTR);
      if (r < 0) return 0;  // input error: stop silently
      buf.resize(have + static_cast<size_t>(r));
      if (r == 0) eof = true;
      continue;
    }
    if (nl == std::string_view::npos && start >= buf.size()) return 0;  // end of input
    size_t end = nl == std::string_view::npos ? buf.size() : nl;
    std::string_view line(buf.data() + start, end - start);
    start = nl == std::string_view::npos ? buf.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!json::valid_utf8(line)) return 0;
    out = respond_to_line(slot, line);
    if (out.empty()) continue;
    out.push_back('\n');
    write_all(out_fd, out.data(), out.size());
  }
}

}  // namespace vy::daemon
