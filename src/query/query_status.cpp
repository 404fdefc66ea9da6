/*
 * Runs one status query from bus address to snapshot, each step returning early when it fails.
 * Trouble up to opening the connection becomes ConnectFailure; trouble with the call, its reply or
 * the decoding becomes QueryFailure. On success the open connection is handed to the caller with
 * the snapshot.
 */
#include "query/query_status.hpp"

#include <string_view>

#include "dbus/address_parser.hpp"
#include "dbus/body.hpp"
#include "dbus/error_reply.hpp"
#include "query/build_snapshot.hpp"
#include "query/bus_address.hpp"
#include "runtime/runtime.hpp"

namespace ctl::query {
namespace {

// The daemon's name on the bus, which is also the interface of its properties.
constexpr std::string_view kDaemon = "org.talvik.Karsell";
constexpr std::string_view kDaemonPath = "/org/talvik/Karsell";

}  // namespace

QueryOutcome query_status(runtime::Runtime& runtime) {
  auto address = dbus::parse_address(system_bus_address());
  if (!address) return ConnectFailure{client::widen(std::move(address).error())};
  auto connection = client::Connection::open(
      runtime.io(),
      [&runtime](std::function<void()> job) { return runtime.spawn_blocking(std::move(job)); },
      *address);
  if (!connection) return ConnectFailure{std::move(connection).error()};

  auto reply = (*connection)
                   ->call({.destination = kDaemon,
                           .path = kDaemonPath,
                           .interface = "org.freedesktop.DBus.Properties",
                           .member = "GetAll",
                           .string_args = {kDaemon}});
  if (!reply) return QueryFailure{std::move(reply).error()};
  // A call that succeeds can still carry an error message as its reply, so the type is checked
  // before the body is decoded as a dictionary.
  if (reply->header.type == dbus::MessageType::Error) {
    return QueryFailure{client::widen(dbus::error_reply(reply->header, reply->bytes))};
  }
  auto properties = dbus::decode_property_dict(reply->header, reply->bytes, kSnapshotKeys);
  if (!properties) return QueryFailure{client::widen(std::move(properties).error())};
  // The snapshot has its own strings and numbers, so it does not depend on the reply or the
  // properties, which end with this function.
  return DaemonStatus{build_snapshot(*properties), std::move(*connection)};
}

}  // namespace ctl::query
