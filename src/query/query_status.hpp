// The daemon status query: one GetAll call, condensed into the snapshot.
#pragma once

#include <memory>
#include <variant>

#include "client/bus_error.hpp"
#include "client/connection.hpp"
#include "query/status_snapshot.hpp"
#include "runtime/runtime.hpp"

namespace ctl::query {

// Success: the snapshot, and the connection, which the caller keeps open
// until the report is written.
struct DaemonStatus {
  StatusSnapshot snapshot;
  std::unique_ptr<client::Connection> connection;
};
// The bus could not be reached.
struct ConnectFailure {
  client::BusError error;
};
// The bus was reached, but the daemon's answer could not be had or read.
struct QueryFailure {
  client::BusError error;
};

using QueryOutcome = std::variant<DaemonStatus, ConnectFailure, QueryFailure>;

// Prints nothing and ends nothing; waits without a time limit for the answer.
QueryOutcome query_status(runtime::Runtime& runtime);

}  // namespace ctl::query
