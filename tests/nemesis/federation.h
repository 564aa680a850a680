// The processes of a local federation as the nemesis drives them: each is a
// real executable started with its output in a log file, killed, stopped,
// continued and restarted only through this class, so that any other end
// of a process is a death the nemesis did not cause.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vy::nemesis {

class Proc {
 public:
  Proc(std::string name, std::string exe, std::vector<std::string> args, std::string log_path,
       std::optional<uint16_t> port)
      : name_(std::move(name)), exe_(std::move(exe)), args_(std::move(args)), log_(std::move(log_path)), port_(port) {}
  ~Proc();
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  const std::string& name() const { return name_; }
  bool running() const { return pid_ > 0; }
  bool stopped() const { return stopped_; }
  pid_t pid() const { return pid_; }

  // Starts the process and waits until its port accepts (the event that it
  // serves), or until it ends; the error carries the last line it logged.
  std::expected<void, std::string> start(std::chrono::milliseconds limit = std::chrono::milliseconds(30000));
  void kill_hard();  // SIGKILL and reap
  void terminate();  // SIGTERM, reaped; SIGKILL when it does not end in 15 s
  void stop();       // SIGSTOP
  void resume();     // SIGCONT
  // Reaps a process that ended on its own: its exit status text, else
  // nullopt while it runs.
  std::optional<std::string> ended_by_itself();
  std::string last_log_line() const;

 private:
  std::string name_, exe_;
  std::vector<std::string> args_;
  std::string log_;
  std::optional<uint16_t> port_;
  pid_t pid_ = -1;
  bool stopped_ = false;
};

// The exit status of waitpid as text: "exit code N" or "signal N".
std::string status_text(int status);

}  // namespace vy::nemesis
