/*
 * Spawns child processes, signals them and reaps them, keeping pid_ and stopped_ in step with what
 * the kernel holds. A pid above zero means a child not yet reaped, so the methods that reap it set
 * pid_ back to -1 at once; a later signal could otherwise reach an unrelated process that was
 * given the number. start must not be called while a child is running, since it overwrites pid_.
 */
#include "federation.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/net.h"
#include "base/str.h"

extern char** environ;

namespace vy::nemesis {

using namespace std::chrono_literals;

// On Linux a raw status of 256 gives "exit code 1" and a raw status of 9 gives "signal 9".
std::string status_text(int status) {
  if (WIFEXITED(status)) return str_cat("exit code ", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return str_cat("signal ", WTERMSIG(status));
  return str_cat("status ", status);
}

Proc::~Proc() {
  if (running()) kill_hard();
}

std::expected<void, std::string> Proc::start(std::chrono::milliseconds limit) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Must follow the open of descriptor 1, as the actions run in order; stderr then shares the log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  argv.push_back(exe_.data());
  for (auto& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe_.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not read.
  if (rc != 0) return std::unexpected(str_cat(name_, ": spawn failed: errno ", rc));
  pid_ = pid;
  stopped_ = false;
  if (!port_) return {};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (net::tcp_connect(net::SocketAddress::ipv4_loopback(*port_), 500ms)) return {};
    if (auto ended = ended_by_itself()) return std::unexpected(str_cat(name_, " ended at start (", *ended, "): ", last_log_line()));
    // Nothing signals a child's port opening, nor its exit, to this loop:
    // both are probed, briefly apart, until the deadline.
    std::this_thread::sleep_for(20ms);
  }
  // A child that missed the limit is not left running, so a failed start leaves running() false.
  kill_hard();
  return std::unexpected(str_cat(name_, " did not serve within ", limit.count(), " ms: ", last_log_line()));
}

void Proc::kill_hard() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  stopped_ = false;
}

void Proc::terminate() {
  if (!running()) return;
  // SIGTERM stays pending in a stopped process until it is continued.
  if (stopped_) ::kill(pid_, SIGCONT);
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      stopped_ = false;
      return;
    }
    std::this_thread::sleep_for(10ms);  // the exit is probed without blocking, so the deadline holds
  }
  kill_hard();
}

void Proc::stop() {
  if (running() && !stopped_) {
    ::kill(pid_, SIGSTOP);
    stopped_ = true;
  }
}

void Proc::resume() {
  if (running() && stopped_) {
    ::kill(pid_, SIGCONT);
    stopped_ = false;
  }
}

std::optional<std::string> Proc::ended_by_itself() {
  if (!running()) return std::nullopt;
  int status = 0;
  // Without WUNTRACED a child halted by SIGSTOP is not reported, so a stop is not taken for a
  // death.
  if (waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
  pid_ = -1;
  stopped_ = false;
  return status_text(status);
}

std::string Proc::last_log_line() const {
  std::ifstream in(log_);
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  return last;
}

}  // namespace vy::nemesis
