// Incoming messages: the input is what the bus sends after the handshake.
//
// It is read three ways. As one message, as it is. As one message whose
// declared body length is made to fit the input exactly, once in each byte
// order: the fuzzer then spends its time on the header fields and the body
// rather than on matching lengths. And as a stream, cut by the Framer after
// arriving in chunks of varying size, each message it yields read in turn.
//
// Each message goes through the header checks, the error reply, the body by
// its signature, the a{sv} dictionary whole and as the tool keeps it, the
// snapshot and the property texts.
// Besides the sanitizers, a few facts are checked: the framer hands out the
// stream's bytes unchanged, message by message, and never makes room far
// beyond what arrived; the body decoders agree on an a{sv} body; a body
// that starts with a string yields that string as its leading string.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "bus_errors/bus_error_text.hpp"
#include "common/result.hpp"
#include "dbus/body.hpp"
#include "dbus/error_reply.hpp"
#include "dbus/framer.hpp"
#include "dbus/message.hpp"
#include "fitted_message.hpp"
#include "query/build_snapshot.hpp"
#include "query/property_text.hpp"
#include "query/value_text.hpp"

namespace {

using Bytes = std::span<const std::uint8_t>;
namespace dbus = ctl::dbus;

void check(bool fact) {
  if (!fact) std::abort();
}

bool cut_short(const dbus::Value& v) {
  return v.omitted != 0 || std::any_of(v.items.begin(), v.items.end(), cut_short);
}

// Field by field, by the snapshot's table, so that no field is left out.
bool same(const ctl::query::StatusSnapshot& a, const ctl::query::StatusSnapshot& b) {
  return std::all_of(
      std::begin(ctl::query::kSnapshotProperties), std::end(ctl::query::kSnapshotProperties),
      [&](const ctl::query::SnapshotProperty& p) {
        return std::visit(ctl::common::overloaded{
                              // By its bits: NaN is not equal to itself.
                              [&](double ctl::query::StatusSnapshot::*ratio) {
                                return std::memcmp(&(a.*ratio), &(b.*ratio), sizeof(double)) == 0;
                              },
                              [&](auto field) { return a.*field == b.*field; },
                          },
                          p.field);
      });
}

void read_body(const dbus::Header& header, Bytes message) {
  const auto values = dbus::decode_body(header, message);
  if (values) {
    for (const auto& v : *values) {
      (void)ctl::query::value_text(v);
      (void)ctl::query::property_text(v);
    }
  } else {
    (void)ctl::bus_errors::bus_error_text(ctl::client::widen(values.error()));
  }

  // The a{sv} dictionary as the generic decoder sees it, entry by entry.
  std::vector<dbus::Property> dict;
  if (values && header.signature == "a{sv}") {
    for (const dbus::Value& entry : (*values)[0].items) {
      dict.push_back({entry.items[0].text, entry.items[1].items[0]});
    }
  }

  // What the tool itself reads: only the snapshot's properties, bounded.
  const auto kept = dbus::decode_property_dict(header, message, ctl::query::kSnapshotKeys);
  if (header.signature == "a{sv}") check(kept.ok() == values.ok());
  if (!kept) {
    (void)ctl::bus_errors::bus_error_text(ctl::client::widen(kept.error()));
    return;
  }
  for (std::size_t i = 0; i < kept->size(); ++i) {
    const auto& name = (*kept)[i].name;
    check(std::find(ctl::query::kSnapshotKeys.begin(), ctl::query::kSnapshotKeys.end(), name) !=
          ctl::query::kSnapshotKeys.end());
    for (std::size_t j = 0; j < i; ++j) check((*kept)[j].name != name);
  }
  const ctl::query::StatusSnapshot snapshot = ctl::query::build_snapshot(*kept);
  // Unless an array was cut short, the kept entries make the same snapshot
  // as the whole dictionary.
  if (std::none_of(kept->begin(), kept->end(),
                   [](const dbus::Property& p) { return cut_short(p.value); })) {
    check(same(snapshot, ctl::query::build_snapshot(dict)));
  }

  const auto leading = dbus::leading_string(header, message);
  if (values && !values->empty() && (*values)[0].type == dbus::Type::String) {
    check(leading && *leading == (*values)[0].text);
  }
}

void read_message(Bytes message) {
  const auto header = dbus::parse_header(message);
  if (!header) {
    (void)ctl::bus_errors::bus_error_text(ctl::client::widen(header.error()));
    return;
  }
  check(header->body_offset + header->body_length == message.size());
  (void)ctl::bus_errors::message_type_name(header->type);
  if (header->type == dbus::MessageType::Error) {
    (void)ctl::bus_errors::bus_error_text(ctl::client::widen(dbus::error_reply(*header, message)));
  }
  read_body(*header, message);
}

void read_fitted(Bytes input, bool big_endian) {
  if (const auto message = ctl::fuzz::fitted_message(input, big_endian)) read_message(*message);
}

// Chunk sizes drawn from the input's own bytes, so a replay repeats them.
class Chunks {
 public:
  explicit Chunks(Bytes input) {
    for (const std::uint8_t b : input) state_ = (state_ ^ b) * 0x100000001B3;
  }
  std::size_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    // Mostly small reads, as a slow peer or a loaded bus gives them; now and
    // then a large one.
    return (state_ & 7) == 0 ? 1 + (state_ >> 8) % 65536 : 1 + (state_ >> 8) % 32;
  }

 private:
  std::uint64_t state_ = 0xCBF29CE484222325;
};

void read_stream(Bytes input) {
  dbus::Framer framer;
  Chunks chunks(input);
  std::size_t arrived = 0, taken = 0;
  for (;;) {
    for (;;) {
      auto next = framer.next();
      if (!next) {
        (void)ctl::bus_errors::bus_error_text(ctl::client::widen(next.error()));
        return;
      }
      if (!*next) break;
      const Bytes message = (*next)->span();
      const auto length = dbus::message_length(message.first(16));
      check(length && *length == message.size() && taken + message.size() <= arrived);
      check(std::equal(message.begin(), message.end(), input.begin() + taken));
      taken += message.size();
      read_message(message);
    }
    if (arrived == input.size()) return;
    const auto room = framer.spare();
    check(!room.empty() && room.size() <= 2 * arrived + 4096);
    const std::size_t n = std::min({chunks.next(), room.size(), input.size() - arrived});
    std::memcpy(room.data(), input.data() + arrived, n);
    framer.commit(n);
    arrived += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes input(data, size);
  read_message(input);
  read_fitted(input, false);
  read_fitted(input, true);
  read_stream(input);
  return 0;
}
