// A child process with pipes to its standard input and output, for driving
// the real executable from tests.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vy::testing {

class ChildProcess {
 public:
  // Starts `path` with `args` (argument 0 is added). Standard error is
  // captured too.
  explicit ChildProcess(const std::string& path, const std::vector<std::string>& args = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Writes raw bytes to the child's standard input.
  bool write(const std::string& data);
  // Writes `line` plus a line feed and reads one response line (without its
  // line feed); nullopt at end of output.
  std::optional<std::string> request(const std::string& line);
  std::optional<std::string> read_line(int timeout_ms = 10000);
  // Closes standard input.
  void close_stdin();
  // Everything left on standard output, until end of file.
  std::string read_rest();
  // Everything left on standard error, until end of file.
  std::string read_stderr();
  // One line of standard error (without its line feed); nullopt at end of
  // output or when none arrives in time.
  std::optional<std::string> read_stderr_line(int timeout_ms = 10000);
  // Waits for exit; returns the exit code, or 128 + signal.
  int wait();
  void kill(int sig);

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string pending_;
  std::string pending_err_;
  bool exited_ = false;
  int status_ = 0;
};

// Runs the daemon over `input` (closing standard input afterwards) and
// returns its standard output and exit code.
struct RunResult {
  std::string out;
  std::string err;
  int exit_code = -1;
};
RunResult run_daemon(const std::string& input, const std::vector<std::string>& args = {});

// Runs any program the same way, with empty standard input.
RunResult run_program(const std::string& path, const std::vector<std::string>& args);

// Splits a command line on spaces (tests pass no quoted arguments).
std::vector<std::string> split_args(const std::string& line);

// A tool built beside the daemon, e.g. built_tool("src/tools", "vy_tdx_verify"),
// or "" when it was not built.
std::string built_tool(const std::string& subdir, const std::string& name);

}  // namespace vy::testing
