// The server's side of the authentication dialogue: the input is everything
// the server sends, cut into lines as the client cuts them and answered until
// the dialogue finishes or fails. Every failure is rendered as the tool would
// print it. Each input is played against the client set up as each transport
// and address would set it up: with or without descriptor passing, with no
// expected guid or with one in either form an address may carry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bus_errors/bus_error_text.hpp"
#include "dbus/auth.hpp"

namespace {

struct Setup {
  bool offer_unix_fd;
  std::optional<std::string> expected_guid;
};

const Setup kSetups[] = {
    {true, std::nullopt},
    {false, std::nullopt},
    {true, "0123456789abcdef0123456789abcdef"},
    {false, "{01234567-89AB-CDEF-0123-456789ABCDEF}"},
};

void play(std::string_view from_server, const Setup& setup) {
  ctl::dbus::AuthClient client(1000, setup.offer_unix_fd, setup.expected_guid);
  (void)client.start();
  for (;;) {
    const auto line = ctl::dbus::find_auth_line(from_server);
    if (!line) {
      (void)ctl::bus_errors::bus_error_text(ctl::client::widen(line.error()));
      return;
    }
    if (!*line) return;  // the server closed mid-line
    const std::size_t length = **line;
    if (length == 0 || length > from_server.size() || from_server[length - 1] != '\n') {
      std::abort();  // not a whole line of what arrived
    }
    const auto step = client.on_line(from_server.substr(0, length));
    from_server.remove_prefix(length);
    if (!step) {
      (void)ctl::bus_errors::bus_error_text(ctl::client::widen(step.error()));
      return;
    }
    if (const auto* done = std::get_if<ctl::dbus::AuthClient::Begin>(&*step)) {
      // Nothing is ever agreed that was not offered.
      if (done->bytes != "BEGIN\r\n" || (done->unix_fd && !setup.offer_unix_fd)) std::abort();
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const auto& setup : kSetups) play(input, setup);
  return 0;
}
