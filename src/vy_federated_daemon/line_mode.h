// Line mode: one JSON request per line on standard input, one JSON response
// per line on standard output, flushed after each.
#pragma once

#include <string>
#include <string_view>

#include "vy_federated_daemon/handle.h"

namespace vy::daemon {

// Runs the loop over file descriptors until end of input or an input error
// (including a line that is not UTF-8). Returns the exit code (0).
int run_line_mode(int in_fd, int out_fd);

// The response line (without its line feed) for one input line, or an empty
// string when the line is blank and gets no response.
std::string respond_to_line(AuthoritySlot& slot, std::string_view line);

// True when the line is empty after trimming Unicode white space.
bool is_blank_line(std::string_view line);

}  // namespace vy::daemon
