/*
 * Obtains a quote by running an external program once per call and reading its standard output
 * through a pipe. The output is gathered under one overall deadline and a size cap, and is parsed
 * only after the process has exited with status 0. The parsed bundle must carry the requested
 * report data before its quote bytes are returned. A local guard owns the process, so an early
 * return during reading kills and reaps it.
 */
#include "vy_federated_authority/identity/quote_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.h"
#include "base/hex.h"
#include "base/os.h"
#include "base/str.h"
#include "vy_verify_witness/tsm_attest/tsm_bundle.h"

extern char** environ;

namespace vy {
namespace {

// Reaps the child whatever happens; a child still running is killed first
// (it is our own child, so its pid cannot have been reused before the wait).
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Marks the child as reaped, so the destructor neither signals nor waits on a pid the system
    // may have reused.
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

}  // namespace

std::expected<Bytes, std::string> QuoteHelperProvider::capture_quote(const ByteArray<64>& report_data) const {
  auto fail = [&](std::string_view detail) {
    return std::unexpected(str_cat("TSM_QUOTE_FAILED: quote helper ", program_, ": ", detail));
  };
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  UniqueFd read_end(fds[0]), write_end(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  const std::string hex = encode_hex(report_data);
  std::string program = program_;
  char* argv[] = {program.data(), const_cast<char*>(hex.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number directly, and on failure there is no child to guard.
  if (spawned != 0) return fail(os_error_text(spawned));
  Child child(pid);
  // While the parent holds a write end, read never reports end of file and the loop would run
  // until the deadline.
  write_end.reset();

  // Bounded in size and time: the helper is trusted to answer, not to be quick.
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  char buf[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(str_cat("timed out after ", timeout_.count(), " ms"));
    pollfd pfd{read_end.get(), POLLIN, 0};
    // The one-second cap keeps the value within poll's int. With 2500 ms left, poll waits up to
    // 1000 ms, returns 0, and the next round recomputes about 1500 ms.
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) return fail(os_error_text(errno));
    if (ready <= 0) continue;
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) break;
    // Checked before appending, so the collected output never exceeds the cap.
    if (out.size() + static_cast<size_t>(n) > kMaxTsmBundleFileBytes)
      return fail(str_cat("output larger than ", kMaxTsmBundleFileBytes, " bytes"));
    out.append(buf, static_cast<size_t>(n));
  }
  const int status = child.wait();
  if (WIFSIGNALED(status)) return fail(str_cat("killed by signal ", WTERMSIG(status)));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(str_cat("exit status ", WEXITSTATUS(status)));
  auto bundle = parse_tsm_report_bundle(trim_white_space(out));
  if (!bundle) return fail(bundle.error());
  if (!std::ranges::equal(bundle->report_data, report_data)) return fail("the bundle binds other report data");
  return std::move(bundle->outblob);
}

}  // namespace vy
