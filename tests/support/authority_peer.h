// Tests' way into an authority: its state inside the fail-closed frame, the
// step between the lock-free proof checks and the second look, and its
// instance nonce. Nothing of this is part of the authority's interface.
#pragma once

#include <functional>
#include <utility>

#include "vy_federated_authority/authority/authority.h"

namespace vy::testing {

struct AuthorityPeer {
  // Runs `f` on the state inside the locked frame; an exception escaping
  // `f` poisons the authority as one escaping an operation would.
  template <typename F>
  static auto with_state(FederatedEpochAuthority& a, F&& f) {
    return a.locked([&](FederatedState& s) { return f(s); });
  }
  // `f` runs in every attested reconciliation between the proof checks,
  // which hold no lock, and the second look at the state (null: nothing).
  static void after_proof_check(FederatedEpochAuthority& a, std::function<void()> f) {
    a.after_proof_check_ = std::move(f);
  }
  // Fixes the instance nonce, for documents whose bytes must not change
  // from run to run. Only before the authority is shared.
  static void set_instance_nonce(FederatedEpochAuthority& a, const ByteArray<32>& nonce) { a.instance_nonce_ = nonce; }
};

}  // namespace vy::testing
