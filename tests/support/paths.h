// Where tests find the built daemon and the shared real-world oracles.
#pragma once

#include <string>

namespace vy::testing {

// The built vy_federated_daemon executable.
std::string daemon_path();
// The project's source tree.
std::string source_dir();
// "../shared" beside the project, or "" when it is absent.
std::string shared_dir();

}  // namespace vy::testing
