#include "query/query_status.hpp"

#include "dbus/address_parser.hpp"
#include "dbus/body.hpp"
#include "dbus/reply_error.hpp"
#include "query/bus_address.hpp"

namespace ctl {
namespace {

// The properties the snapshot reads; the rest of the reply is checked, not kept.
constexpr std::string_view kSnapshotKeys[] = {"VramTotal",       "BoostedBytes", "BoostRatio",
                                              "AppSliceCeiling", "SessionSliceLow", "DrmKey",
                                              "CurrentUnit",     "PrevCgroup"};

}  // namespace

QueryOutcome query_status(Runtime& runtime) {
  auto address = dbus::parse_address(system_bus_address());
  if (!address) return ConnectFailure{std::move(address).error()};
  auto connection = dbus::Connection::open(runtime, *address);
  if (!connection) return ConnectFailure{std::move(connection).error()};

  auto reply = (*connection)->call({.destination = "org.talvik.Karsell",
                                    .path = "/org/talvik/Karsell",
                                    .interface = "org.freedesktop.DBus.Properties",
                                    .member = "GetAll",
                                    .string_args = {"org.talvik.Karsell"}});
  if (!reply) return QueryFailure{std::move(reply).error()};
  if (reply->header.type == static_cast<std::uint8_t>(dbus::MessageType::Error)) {
    return QueryFailure{dbus::error_reply(reply->header, reply->bytes)};
  }
  auto properties = dbus::decode_property_dict(reply->header, reply->bytes, kSnapshotKeys);
  if (!properties) return QueryFailure{std::move(properties).error()};
  return DaemonStatus{build_snapshot(*properties), std::move(*connection)};
}

}  // namespace ctl
