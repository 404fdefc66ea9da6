// The snapshot, made from the decoded GetAll dictionary.
#pragma once

#include <span>

#include "dbus/body.hpp"
#include "query/status_snapshot.hpp"

namespace ctl::query {

// Condenses the decoded GetAll dictionary. A key given more than once counts
// with its last value; keys compare byte for byte.
StatusSnapshot build_snapshot(std::span<const dbus::Property> properties);

}  // namespace ctl::query
