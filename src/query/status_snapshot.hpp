// The daemon's figures as the report shows them. Always complete: defaults
// stand in for properties that are missing or of another type.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "dbus/body.hpp"

namespace ctl {

struct StatusSnapshot {
  std::uint64_t VramTotal = 0;
  std::uint64_t BoostedBytes = 0;
  double BoostRatio = 0.0;
  std::uint64_t AppSliceCeiling = 0;
  std::uint64_t SessionSliceLow = 0;
  std::string DrmKey = "?";
  std::string CurrentUnit = "(none)";
  std::string PrevCgroup = "(none)";
};

// Condenses the decoded GetAll dictionary. A key given more than once counts
// with its last value; keys compare byte for byte.
StatusSnapshot build_snapshot(std::span<const dbus::Property> properties);

}  // namespace ctl
