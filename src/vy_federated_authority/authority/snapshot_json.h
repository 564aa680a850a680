// The ledger's snapshot object as line mode answers it and the journal tool
// prints it. It sits with the authority, which is all it reads, so a tool
// that prints snapshots needs neither the daemon nor its network libraries.
// (The worker transport's view of the ledger is a different object, in
// net_transport.)
#pragma once

#include <expected>
#include <string>

#include "vy_federated_authority/authority/authority.h"

namespace vy::line {

// `snapshot_json`: the snapshot object, or the failing read's display text.
std::expected<std::string, std::string> snapshot_json(const FederatedEpochAuthority& authority);

}  // namespace vy::line
