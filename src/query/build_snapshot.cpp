/*
 * Fills a snapshot by walking kSnapshotProperties, not the received entries, so entries under
 * other keys have no effect. Each row's key is looked up, and the row's member pointer decides how
 * the value is read and where it goes.
 */
#include "query/build_snapshot.hpp"

#include "common/result.hpp"
#include "query/property_text.hpp"

namespace ctl::query {
namespace {

// The last entry with this exact key: later duplicates override earlier ones.
const dbus::Value* find(std::span<const dbus::Property> properties, std::string_view key) {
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
    // Skipping leaves the default from the field's initialiser.
    if (!value) continue;
    const dbus::Value* content = look_through_variant(value);
    // Numbers test the content's type; texts get the unopened value, because property_text looks
    // through the variant itself.
    std::visit(common::overloaded{
                   [&](std::uint64_t StatusSnapshot::*count) {
                     if (content->type == dbus::Type::Uint64) s.*count = content->as_u64();
                   },
                   [&](double StatusSnapshot::*ratio) {
                     if (content->type == dbus::Type::Double) s.*ratio = content->as_double();
                   },
                   [&](std::string StatusSnapshot::*text) { s.*text = property_text(*value); },
               },
               p.field);
  }
  return s;
}

}  // namespace ctl::query
