#include "query/status_snapshot.hpp"

#include "query/property_text.hpp"

namespace ctl {
namespace {

// The last entry with this exact key: later duplicates override earlier ones.
const dbus::Value* find(std::span<const dbus::Property> properties, std::string_view key) {
  for (auto it = properties.rbegin(); it != properties.rend(); ++it) {
    if (it->name == key) return &it->value;
  }
  return nullptr;
}

// The value itself, or what a variant around it holds: one level only.
const dbus::Value* unwrap_once(const dbus::Value* value) {
  if (value && value->type == dbus::Type::Variant && !value->items.empty()) {
    return &value->items[0];
  }
  return value;
}

std::uint64_t u64_or_zero(const dbus::Value* value) {
  value = unwrap_once(value);
  return value && value->type == dbus::Type::Uint64 ? value->as_u64() : 0;
}

double double_or_zero(const dbus::Value* value) {
  value = unwrap_once(value);
  return value && value->type == dbus::Type::Double ? value->as_double() : 0.0;
}

}  // namespace

StatusSnapshot build_snapshot(std::span<const dbus::Property> properties) {
  StatusSnapshot s;
  s.VramTotal = u64_or_zero(find(properties, "VramTotal"));
  s.BoostedBytes = u64_or_zero(find(properties, "BoostedBytes"));
  s.BoostRatio = double_or_zero(find(properties, "BoostRatio"));
  s.AppSliceCeiling = u64_or_zero(find(properties, "AppSliceCeiling"));
  s.SessionSliceLow = u64_or_zero(find(properties, "SessionSliceLow"));
  s.DrmKey = property_text(find(properties, "DrmKey"), "?");
  s.CurrentUnit = property_text(find(properties, "CurrentUnit"), "(none)");
  s.PrevCgroup = property_text(find(properties, "PrevCgroup"), "(none)");
  return s;
}

}  // namespace ctl
