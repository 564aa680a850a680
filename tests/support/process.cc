/*
 * Runs a program as a child over three pipes and talks to it by lines or by whole streams. Line
 * reads take whatever the pipe holds and keep the bytes after the line feed in a buffer for that
 * stream; the read-to-end calls hand out that buffer first, so both kinds can be mixed. A child
 * that works until end of input needs close_stdin before read_rest or wait, or both sides wait for
 * each other. run_to_end fixes that order for the one-shot helpers.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "support/paths.h"

namespace vy::testing {

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps these ends out of other children started later: a stray copy of the write
  // end of standard input would hide end of file from this child. The copies dup2 makes below lack
  // the flag, so descriptors 0 to 2 survive execv.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  ::signal(SIGPIPE, SIG_IGN);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and the unflushed stdio buffers
    // that fork copied from the test process.
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
}

ChildProcess::~ChildProcess() {
  close_stdin();
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

bool ChildProcess::write(const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(in_, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      // The constructor ignores SIGPIPE, so a child that has closed its input shows up here as an
      // error instead of ending the test process.
      return false;
    }
    off += static_cast<size_t>(w);
  }
  return true;
}

namespace {

// One line from `fd`, bytes after it kept in `pending` for the next call.
std::optional<std::string> read_line_from(int fd, std::string& pending, int timeout_ms) {
  // The buffer is searched before polling: if one read brings "a\nb\n", the first call returns "a"
  // and the next returns "b" without touching the pipe. The time-out bounds each wait for more
  // bytes, not the whole line, and an unfinished line stays in pending.
  for (;;) {
    size_t nl = pending.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    pending.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

std::optional<std::string> ChildProcess::read_line(int timeout_ms) { return read_line_from(out_, pending_, timeout_ms); }

std::optional<std::string> ChildProcess::read_stderr_line(int timeout_ms) {
  return read_line_from(err_, pending_err_, timeout_ms);
}

std::optional<std::string> ChildProcess::request(const std::string& line) {
  if (!write(line + "\n")) return std::nullopt;
  return read_line();
}

void ChildProcess::close_stdin() {
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
}

std::string ChildProcess::read_rest() {
  std::string out = std::move(pending_);
  pending_.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string ChildProcess::read_stderr() {
  std::string out = std::move(pending_err_);
  pending_err_.clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(err_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

int ChildProcess::wait() {
  // A reaped pid may be reused by the system, so it is waited for once; later calls answer from
  // the stored status, and kill sends nothing.
  if (!exited_) {
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    exited_ = true;
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  // For example, a child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

void ChildProcess::kill(int sig) {
  if (!exited_) ::kill(pid_, sig);
}

namespace {

RunResult run_to_end(const std::string& path, const std::vector<std::string>& args, const std::string& input) {
  ChildProcess child(path, args);
  if (!input.empty()) child.write(input);
  child.close_stdin();
  RunResult r;
  r.out = child.read_rest();
  r.err = child.read_stderr();
  r.exit_code = child.wait();
  return r;
}

}  // namespace

RunResult run_daemon(const std::string& input, const std::vector<std::string>& args) {
  return run_to_end(daemon_path(), args, input);
}

RunResult run_program(const std::string& path, const std::vector<std::string>& args) {
  return run_to_end(path, args, "");
}

std::vector<std::string> split_args(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    size_t j = line.find(' ', i);
    if (j == std::string::npos) j = line.size();
    // Runs of spaces give no empty arguments: in "a  b" the second space has j == i == 2 and is
    // skipped.
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string built_tool(const std::string& subdir, const std::string& name) {
  auto p = std::filesystem::path(daemon_path()).parent_path() / subdir / name;
  return std::filesystem::exists(p) ? p.string() : "";
}

}  // namespace vy::testing
