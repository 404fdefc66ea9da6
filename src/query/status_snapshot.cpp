/*
 * Builds a snapshot by looking up each table row's key among the decoded properties and writing
 * the result through the row's member pointer.
 */
#include "query/status_snapshot.hpp"

#include "dbus/body.hpp"
#include "query/property_text.hpp"

namespace ctl {
namespace {

// The last entry with this exact key: later duplicates override earlier ones.
const dbus::Value* find(std::span<const dbus::Property> properties, std::string_view key) {
  // Searching from the back lets the first hit be the last duplicate.
  for (auto it = properties.rbegin(); it != properties.rend(); ++it) {
    if (it->name == key) return &it->value;
  }
  return nullptr;
}

}  // namespace

StatusSnapshot build_snapshot(std::span<const dbus::Property> properties) {
  StatusSnapshot s;
  for (const SnapshotProperty& p : kSnapshotProperties) {
    const dbus::Value* value = find(properties, p.name);
    // A missing key gives null, which look_through_variant passes on, hence the content checks
    // before each type test.
    const dbus::Value* content = look_through_variant(value);
    if (p.count) {
      s.*p.count = content && content->type == dbus::Type::Uint64 ? content->as_u64() : 0;
    } else if (p.ratio) {
      s.*p.ratio = content && content->type == dbus::Type::Double ? content->as_double() : 0.0;
    } else {
      s.*p.text = property_text(value, p.text_default);
    }
  }
  return s;
}

}  // namespace ctl
