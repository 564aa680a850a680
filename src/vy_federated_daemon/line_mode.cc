#include "vy_federated_daemon/line_mode.h"

#include "base/os.h"
#include "base/str.h"
#include "base/utf8.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>

namespace vy::daemon {

bool is_blank_line(std::string_view line) { return trim_white_space(line).empty(); }

std::string respond_to_line(AuthoritySlot& slot, std::string_view line) {
  if (is_blank_line(line)) return {};
  auto request = decode_request(line);
  if (!request) return error_response("BAD_REQUEST: " + request.error());
  auto response = handle(slot, *request);
  if (!response) return error_response(response.error());
  return std::move(*response);
}

namespace {

// Input buffer for lines of any length (a request carrying a proof bundle
// can be hundreds of megabytes). Bytes already searched for a line feed are
// never searched again. The buffer is an anonymous mapping that grows with
// mremap, so growing copies nothing and faults no page twice; huge pages
// (where the kernel offers them) cut the faults of a large line further.
class LineBuffer {
 public:
  LineBuffer() { map(1 << 20); }
  ~LineBuffer() {
    if (buf_ != nullptr) ::munmap(buf_, cap_);
  }
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  // The next line without its line feed; false at end of input or on a read
  // error. The view stays valid until the next call.
  bool next(int fd, std::string_view* line) {
    for (;;) {
      if (const void* nl = std::memchr(buf_ + scanned_, '\n', end_ - scanned_)) {
        size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buf_);
        *line = std::string_view(buf_ + start_, at - start_);
        start_ = scanned_ = at + 1;
        return true;
      }
      scanned_ = end_;
      if (eof_) {
        if (start_ == end_) return false;
        *line = std::string_view(buf_ + start_, end_ - start_);  // last line without a line feed
        start_ = scanned_ = end_;
        return true;
      }
      if (!make_room()) return false;
      ssize_t r;
      do {
        r = ::read(fd, buf_ + end_, cap_ - end_);
      } while (r < 0 && errno == EINTR);
      if (r < 0) return false;  // input error: stop silently
      if (r == 0) eof_ = true;
      end_ += static_cast<size_t>(r);
    }
  }

 private:
  void map(size_t cap) {
    void* p = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    buf_ = static_cast<char*>(p);
    cap_ = cap;
    ::madvise(buf_, cap_, MADV_HUGEPAGE);
  }

  bool make_room() {
    if (start_ > 0 && (start_ >= cap_ / 2 || end_ == cap_)) {
      std::memmove(buf_, buf_ + start_, end_ - start_);
      end_ -= start_;
      scanned_ -= start_;
      start_ = 0;
    }
    if (end_ == cap_) {
      void* p = ::mremap(buf_, cap_, cap_ * 2, MREMAP_MAYMOVE);
      if (p == MAP_FAILED) return false;  // out of memory: treat as an input error
      buf_ = static_cast<char*>(p);
      cap_ *= 2;
      ::madvise(buf_, cap_, MADV_HUGEPAGE);
    }
    return true;
  }

  char* buf_ = nullptr;
  size_t cap_ = 0;
  size_t start_ = 0, scanned_ = 0, end_ = 0;
  bool eof_ = false;
};

}  // namespace

int run_line_mode(int in_fd, int out_fd) {
  // A closed standard output must not kill the process; write errors are ignored.
  std::signal(SIGPIPE, SIG_IGN);
  AuthoritySlot slot;
  LineBuffer input;
  std::string_view line;
  while (input.next(in_fd, &line)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!valid_utf8(line)) return 0;
    std::string out = respond_to_line(slot, line);
    if (out.empty()) continue;
    out.push_back('\n');
    (void)write_fully(out_fd, out);  // write errors are ignored; the loop goes on
  }
  return 0;
}

}  // namespace vy::daemon
