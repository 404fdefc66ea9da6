// The daemon's figures as the report shows them. Always complete: defaults
// stand in for properties that are missing or of another type.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace ctl::query {

// What a text property reads when it is missing: an unknown key, or nothing.
inline constexpr std::string_view kUnknownText = "?";
inline constexpr std::string_view kNoneText = "(none)";

// Each field's initialiser is its property's default, the one place it is
// written: a missing property, or one of another type, leaves it.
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

// A field of the snapshot, by the kind of property that fills it: a UINT64
// count, a DOUBLE ratio (each counting only with exactly that type), or a
// text (property_text of whatever the property holds).
using SnapshotField = std::variant<std::uint64_t StatusSnapshot::*, double StatusSnapshot::*,
                                   std::string StatusSnapshot::*>;

// The one table of the properties the snapshot reads: the key in the GetAll
// dictionary and the field it fills. Every field has its row; whatever reads
// or compares the snapshot as a whole goes by this table.
struct SnapshotProperty {
  std::string_view name;
  SnapshotField field;
};
inline constexpr SnapshotProperty kSnapshotProperties[] = {
    {"VramTotal", &StatusSnapshot::VramTotal},
    {"BoostedBytes", &StatusSnapshot::BoostedBytes},
    {"BoostRatio", &StatusSnapshot::BoostRatio},
    {"AppSliceCeiling", &StatusSnapshot::AppSliceCeiling},
    {"SessionSliceLow", &StatusSnapshot::SessionSliceLow},
    {"DrmKey", &StatusSnapshot::DrmKey},
    {"CurrentUnit", &StatusSnapshot::CurrentUnit},
    {"PrevCgroup", &StatusSnapshot::PrevCgroup},
};

// The keys of the table, as the decoder's list of the entries to keep.
inline constexpr auto kSnapshotKeys = [] {
  std::array<std::string_view, std::size(kSnapshotProperties)> keys{};
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = kSnapshotProperties[i].name;
  return keys;
}();

}  // namespace ctl::query
