// `vy_federated_daemon --check-config FILE`: the listen-mode start-up steps
// that change nothing anyone else can see, run against a configuration
// before a start or restart (as `nginx -t` and `sshd -t` do). It reads the
// configuration, the lease key file, the collateral on disk and the journal
// (read-only, without its lock), asks the Roughtime servers for the time and
// each witness for its tip; it writes no file, binds no address, downloads
// no collateral, extends no RTMR and moves no witness.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace vy::daemon {

// The checks in start-up's order; `line` receives one line per check that
// passed ("config: ok (...)", "journal: ok, N records, tip ...", ...). The
// error is the text start-up would end with for the same fault, except that
// the collateral is judged as the fallback to the cache judges it (the
// check downloads nothing), also where start-up does not refresh it.
std::expected<void, std::string> check_listen_config(const std::string& config_path,
                                                     const std::function<void(const std::string&)>& line);

// The command: lines on standard output, the error as start-up writes it on
// standard error. Returns the exit code: 0, or 2 as a failed start.
int run_check_config(const std::string& config_path);

}  // namespace vy::daemon
