// What a node's quote must satisfy to enroll.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/bytes.h"

namespace vy {

struct PcsCollateralBundle;

struct TdxAdmissionPolicy {
  // The trusted root certificate file's contents, passed to quote verification.
  std::string trusted_root_pem;
  std::shared_ptr<const PcsCollateralBundle> collateral;
  // MRTDs that may enroll; empty admits nobody.
  std::set<ByteArray<48>> allowed_mrtds;
  // Where present, RTMR i of the quote must equal it.
  std::array<std::optional<ByteArray<48>>, 4> required_rtmrs;
};

}  // namespace vy
