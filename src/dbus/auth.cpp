/*
 * Runs the client's side of the D-Bus authentication dialogue without doing any input or output
 * itself. The text from start goes out first; find_auth_line then measures each complete line in
 * the caller's buffer, and on_line parses it and answers with the next text to send. The state
 * kept between lines decides which verbs are acceptable, and the server's GUID is held from OK
 * until the Begin step hands it over. A Begin step ends the dialogue, and any failure comes back
 * as a WireError.
 */
#include "dbus/auth.hpp"

#include <utility>
#include <vector>

#include "common/join.hpp"
#include "dbus/address_parser.hpp"
#include "dbus/hex.hpp"
#include "dbus/utf8.hpp"

namespace ctl::dbus {
namespace {

common::Failure<WireError> handshake_failure(HandshakeFailure failure) {
  return common::fail(WireError(wire_error::Handshake{std::move(failure)}));
}

// One line of the dialogue, parsed. Only what the server may plausibly send is
// acted upon, but every verb of the protocol is recognised so that a command
// in the wrong place is reported as unexpected rather than unknown.
struct Command {
  enum class Verb { Auth, Cancel, Begin, Data, Error, NegotiateUnixFd, Rejected, Ok, AgreeUnixFd };
  Verb verb;
  std::vector<std::string> words;  // AUTH: mechanism; REJECTED: mechanisms; OK: guid
  std::string data;                // AUTH (initial response) and DATA, decoded
  std::string text;                // ERROR: the explanation
};

struct VerbName {
  std::string_view name;
  Command::Verb verb;
};
constexpr VerbName kVerbs[] = {
    {"AUTH", Command::Verb::Auth},
    {"CANCEL", Command::Verb::Cancel},
    {"BEGIN", Command::Verb::Begin},
    {"DATA", Command::Verb::Data},
    {"ERROR", Command::Verb::Error},
    {"NEGOTIATE_UNIX_FD", Command::Verb::NegotiateUnixFd},
    {"REJECTED", Command::Verb::Rejected},
    {"OK", Command::Verb::Ok},
    {"AGREE_UNIX_FD", Command::Verb::AgreeUnixFd},
};

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    // A space at the front means an empty word, which is skipped: "A  B" with two spaces gives "A"
    // and "B". At the last word the search yields npos, and substr takes all that is left.
    if (space != 0) words.emplace_back(text.substr(0, space));
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return words;
}

common::Result<std::string, WireError> decode_data(std::string_view hex) {
  auto decoded = hex_decode(hex);
  if (!decoded) return handshake_failure(handshake::InvalidHex{decoded.error()});
  return std::move(decoded).value();
}

// line: as received, "\r\n" included.
common::Result<Command, WireError> parse_command(std::string_view line) {
  // Checked before anything is cut out, so the pieces split off below at ASCII spaces are valid
  // UTF-8 as well. Bytes decoded from hex are not covered by this check.
  if (const auto valid = check_utf8(line); !valid) {
    return handshake_failure(handshake::NotUtf8{valid.error()});
  }

  std::string_view body = line;
  if (body.size() >= 2 && body.substr(body.size() - 2) == "\r\n") body.remove_suffix(2);
  const std::size_t space = body.find(' ');
  // Without a space the verb is the whole body and the argument is empty.
  const std::string_view verb = body.substr(0, space);
  const std::string_view argument =
      space == std::string_view::npos ? std::string_view() : body.substr(space + 1);

  const VerbName* known = nullptr;
  for (const auto& v : kVerbs) {
    if (v.name == verb) known = &v;
  }
  // Verbs match exactly, case included, so "ok" is unknown. The error carries the line with its
  // ending.
  if (known == nullptr) return handshake_failure(handshake::UnknownCommand{std::string(line)});

  Command command{known->verb, {}, {}, {}};
  switch (command.verb) {
    case Command::Verb::Auth: {
      const std::size_t gap = argument.find(' ');
      const std::string_view mechanism = argument.substr(0, gap);
      // AUTH without a mechanism parses, with no words and no data.
      if (mechanism.empty()) break;
      if (mechanism != "EXTERNAL" && mechanism != "ANONYMOUS") {
        return handshake_failure(handshake::UnsupportedMechanism{std::string(mechanism)});
      }
      command.words.emplace_back(mechanism);
      if (gap == std::string_view::npos) break;
      // "AUTH EXTERNAL 31303030" gives the word "EXTERNAL" and the data "1000".
      auto data = decode_data(argument.substr(gap + 1));
      if (!data) return common::fail(std::move(data).error());
      command.data = std::move(data).value();
      break;
    }
    case Command::Verb::Data: {
      auto data = decode_data(argument);
      if (!data) return common::fail(std::move(data).error());
      command.data = std::move(data).value();
      break;
    }
    case Command::Verb::Error:
      command.text = argument;
      break;
    case Command::Verb::Rejected:
      command.words = split_words(argument);
      break;
    case Command::Verb::Ok:
      // An OK without an argument gets its own error. The length test that follows matters because
      // is_valid_guid also accepts the 36, 38 and 45 character forms.
      if (argument.empty()) return handshake_failure(handshake::MissingGuid{});
      // The server's GUID is always the 32-digit form.
      if (argument.size() != 32 || !is_valid_guid(argument)) {
        return common::fail(WireError(wire_error::InvalidGuid{}));
      }
      // An OK command that parses holds exactly one word; on_line takes it with front() unchecked.
      command.words.emplace_back(argument);
      break;
    case Command::Verb::Cancel:
    case Command::Verb::Begin:
    case Command::Verb::NegotiateUnixFd:
    case Command::Verb::AgreeUnixFd:
      break;
  }
  return command;
}

// The command as a client would write it, without the line ending.
std::string command_text(const Command& command) {
  // Rebuilt from the parsed fields rather than copied from the line, so repeated spaces between
  // REJECTED mechanisms collapse and an argument after a verb that takes none, such as BEGIN, is
  // gone.
  std::string_view name;
  for (const auto& v : kVerbs) {
    if (v.verb == command.verb) name = v.name;
  }
  std::string out(name);
  std::string argument;
  switch (command.verb) {
    case Command::Verb::Auth:
      argument = common::join(command.words, " ");
      if (!command.data.empty()) {
        argument += ' ';
        argument += hex_encode(command.data);
      }
      break;
    case Command::Verb::Data:
      argument = hex_encode(command.data);
      break;
    case Command::Verb::Error:
      argument = command.text;
      break;
    case Command::Verb::Rejected:
    case Command::Verb::Ok:
      argument = common::join(command.words, " ");
      break;
    default:
      break;
  }
  if (!argument.empty()) {
    out += ' ';
    out += argument;
  }
  return out;
}

using Step = std::variant<AuthClient::Send, AuthClient::Begin>;

common::Failure<WireError> unexpected(const Command& command) {
  return handshake_failure(handshake::UnexpectedCommand{command_text(command)});
}

}  // namespace

// An empty optional asks the caller to read more; a number is the line's length with its ending.
// For "DATA\r\n" the newline is at index 5 and the result is 6.
common::Result<std::optional<std::size_t>, WireError> find_auth_line(std::string_view buffered) {
  const std::size_t newline = buffered.find('\n');
  if (newline == std::string_view::npos) {
    // Bounds what a server can make us buffer without ending a line. Exactly kMaxAuthLine bytes
    // still wait, since a newline arriving next would sit at that index, which the check below
    // accepts.
    if (buffered.size() > kMaxAuthLine) return handshake_failure(handshake::LineTooLong{});
    return std::optional<std::size_t>();
  }
  if (newline > kMaxAuthLine) return handshake_failure(handshake::LineTooLong{});
  // The zero test comes first, as there is no byte before index 0 to look at.
  if (newline == 0 || buffered[newline - 1] != '\r') {
    return handshake_failure(handshake::InvalidLineEnding{});
  }
  return std::optional<std::size_t>(newline + 1);
}

AuthClient::AuthClient(unsigned euid, bool offer_unix_fd, std::optional<std::string> expected_guid)
    : euid_(euid), offer_unix_fd_(offer_unix_fd), expected_guid_(std::move(expected_guid)) {}

// The protocol wants one zero byte ahead of the first command; it is built by count because a
// string made from a literal would stop at it. User id 1000 is sent as "31303030".
std::string AuthClient::start() const {
  // EXTERNAL's identity is the decimal user id as text, hex-encoded in turn.
  return std::string(1, '\0') + "AUTH EXTERNAL " + hex_encode(std::to_string(euid_)) + "\r\n";
}

common::Result<std::variant<AuthClient::Send, AuthClient::Begin>, WireError> AuthClient::on_line(
    std::string_view line) {
  // A line that does not parse fails before state_ is touched.
  auto parsed = parse_command(line);
  if (!parsed) return common::fail(std::move(parsed).error());
  const Command& command = *parsed;
  using Verb = Command::Verb;

  switch (state_) {
    case State::WaitingForOk:
      if (command.verb == Verb::Ok) {
        const std::string& guid = command.words.front();
        // same_guid compares digits only, so a hyphenated or upper-case GUID from the address
        // matches the server's plain form. The check precedes the assignments, so a mismatch
        // changes neither the stored GUID nor the state.
        if (expected_guid_ && !same_guid(*expected_guid_, guid)) {
          return handshake_failure(handshake::GuidMismatch{*expected_guid_, guid});
        }
        server_guid_ = guid;
        // Descriptor passing has to be negotiated between OK and BEGIN, because BEGIN ends the
        // authentication dialogue.
        if (offer_unix_fd_) {
          state_ = State::WaitingForAgreeUnixFd;
          return Step(Send{"NEGOTIATE_UNIX_FD\r\n"});
        }
        state_ = State::Finished;
        return Step(Begin{"BEGIN\r\n", server_guid_, false});
      }
      if (command.verb == Verb::Rejected) {
        // We offer EXTERNAL only: there is nothing else to try.
        return handshake_failure(handshake::Rejected{command.words});
      }
      if (command.verb == Verb::Error) {
        // Fatal here, unlike in the next state, because the server has not accepted us yet.
        return handshake_failure(handshake::ServerError{std::string(line)});
      }
      return unexpected(command);

    case State::WaitingForAgreeUnixFd:
      // ERROR is the server declining descriptor passing, not a failure.
      if (command.verb == Verb::AgreeUnixFd || command.verb == Verb::Error) {
        state_ = State::Finished;
        // The flag tells the caller whether descriptors may be passed: true after AGREE_UNIX_FD,
        // false after ERROR.
        return Step(Begin{"BEGIN\r\n", server_guid_, command.verb == Verb::AgreeUnixFd});
      }
      return unexpected(command);

    // Once BEGIN has been handed out, even a well-formed line is unexpected.
    case State::Finished:
      break;
  }
  return unexpected(command);
}

}  // namespace ctl::dbus
