// The daemon's figures as the report shows them. Always complete: defaults
// stand in for properties that are missing or of another type.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ctl {

namespace dbus {
struct Property;
}  // namespace dbus

// What a text property reads when it is missing: an unknown key, or nothing.
inline constexpr std::string_view kUnknownText = "?";
inline constexpr std::string_view kNoneText = "(none)";

struct StatusSnapshot {
  std::uint64_t VramTotal = 0;
  std::uint64_t BoostedBytes = 0;
  double BoostRatio = 0.0;
  std::uint64_t AppSliceCeiling = 0;
  std::uint64_t SessionSliceLow = 0;
  std::string DrmKey{kUnknownText};
  std::string CurrentUnit{kNoneText};
  std::string PrevCgroup{kNoneText};
};

// The one table of the properties the snapshot reads: the key in the GetAll
// dictionary, the field it fills and how. A number counts only with exactly
// its type (UINT64 or DOUBLE), 0 otherwise; a text is property_text with the
// default given.
struct SnapshotProperty {
  std::string_view name;
  std::uint64_t StatusSnapshot::*count = nullptr;  // a UINT64 property
  double StatusSnapshot::*ratio = nullptr;         // a DOUBLE property
  std::string StatusSnapshot::*text = nullptr;     // a text property
  std::string_view text_default = {};
};
inline constexpr SnapshotProperty kSnapshotProperties[] = {
    {"VramTotal", &StatusSnapshot::VramTotal},
    {"BoostedBytes", &StatusSnapshot::BoostedBytes},
    {"BoostRatio", nullptr, &StatusSnapshot::BoostRatio},
    {"AppSliceCeiling", &StatusSnapshot::AppSliceCeiling},
    {"SessionSliceLow", &StatusSnapshot::SessionSliceLow},
    {"DrmKey", nullptr, nullptr, &StatusSnapshot::DrmKey, kUnknownText},
    {"CurrentUnit", nullptr, nullptr, &StatusSnapshot::CurrentUnit, kNoneText},
    {"PrevCgroup", nullptr, nullptr, &StatusSnapshot::PrevCgroup, kNoneText},
};

// The keys of the table, as the decoder's list of the entries to keep.
inline constexpr auto kSnapshotKeys = [] {
  std::array<std::string_view, std::size(kSnapshotProperties)> keys{};
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = kSnapshotProperties[i].name;
  return keys;
}();

// Condenses the decoded GetAll dictionary. A key given more than once counts
// with its last value; keys compare byte for byte.
StatusSnapshot build_snapshot(std::span<const dbus::Property> properties);

}  // namespace ctl
