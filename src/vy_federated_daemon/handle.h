// Carries out one decoded line-mode request against the authority slot.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "base/error.h"
#include "vy_federated_authority/authority/authority.h"
#include "vy_federated_daemon/request.h"

namespace vy::daemon {

using AuthoritySlot = std::shared_ptr<FederatedEpochAuthority>;

// The encoded response object (with "ok": true), or an error text.
std::expected<std::string, std::string> handle(AuthoritySlot& slot, const Request& request);

}  // namespace vy::daemon
