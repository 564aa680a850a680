#include "vy_federated_daemon/line_mode.h"

#include <csignal>

#include "base/line_reader.h"
#include "base/os.h"
#include "base/str.h"
#include "base/utf8.h"

namespace vy::daemon {
namespace {

constexpr size_t kReadChunk = size_t{1} << 20;

}  // namespace

bool is_blank_line(std::string_view line) { return trim_white_space(line).empty(); }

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
  // Lines of any length (a request carrying a proof bundle can be hundreds
  // of megabytes); a read error, or memory running out, ends the loop
  // silently like the end of input.
  LineReader input(in_fd, LineReader::kNoLineLimit, kReadChunk);
  std::string_view line;
  while (input.next(&line) == LineReader::Status::kLine) {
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
