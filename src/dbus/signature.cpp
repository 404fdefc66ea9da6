/*
 * Validates signatures by recursive descent and measures complete types by counting brackets. In
 * Checker, each parsing method that succeeds leaves pos_ just past what it accepted, and the first
 * breach unwinds the whole descent. The measuring functions do not repeat those checks, so their
 * answers mean something only for signatures that have passed check_signature.
 */
#include "dbus/signature.hpp"

#include <optional>

#include "dbus/protocol.hpp"

namespace ctl::dbus {
namespace {

// Recursive descent over one signature; the depth limits bound the recursion.
class Checker {
 public:
  explicit Checker(std::string_view sig) : sig_(sig) {}

  std::optional<MarshalError> run() {
    while (!error_ && pos_ < sig_.size()) complete_type(0, 0);
    return error_;
  }

 private:
  bool fail(MarshalError e) {
    if (!error_) error_ = std::move(e);
    return false;
  }
  bool at(char c) const { return pos_ < sig_.size() && sig_[pos_] == c; }

  // arrays and structs count the containers open around this type, not those seen so far: in
  // "aiai" both arrays are at depth 1.
  bool complete_type(int arrays, int structs) {
    if (pos_ >= sig_.size()) return fail(marshal::InvalidSignature{});
    const char c = sig_[pos_++];
    if (is_basic(c) || c == code(Type::Variant)) return true;
    if (c == code(Type::Array)) {
      if (arrays + 1 > kMaxArrayDepth) {
        return fail(marshal::DepthExceeded{marshal::DepthLimit::Arrays});
      }
      // The one place where '{' is accepted. "a{sv}" uses one level of each limit, an array and a
      // structure.
      if (at(code(Type::DictEntry))) return dict_entry(arrays + 1, structs);
      return complete_type(arrays + 1, structs);
    }
    if (c == code(Type::Struct)) return structure(arrays, structs + 1);
    // ')' or '}' without an opening, '{' outside an array, or no type code.
    return fail(marshal::InvalidSignature{});
  }

  bool structure(int arrays, int structs) {
    if (structs > kMaxStructDepth) {
      return fail(marshal::DepthExceeded{marshal::DepthLimit::Structures});
    }
    if (at(kStructEnd)) return fail(marshal::EmptyStructure{});
    while (pos_ < sig_.size() && !at(kStructEnd)) {
      if (!complete_type(arrays, structs)) return false;
    }
    // The loop also stops when the text runs out, as in "(i", which fails here.
    if (!at(kStructEnd)) return fail(marshal::InvalidSignature{});
    ++pos_;
    return true;
  }

  // At '{' right after an 'a': a basic key and one complete value type.
  bool dict_entry(int arrays, int structs) {
    ++pos_;
    if (structs + 1 > kMaxStructDepth) {
      return fail(marshal::DepthExceeded{marshal::DepthLimit::Structures});
    }
    if (pos_ >= sig_.size() || !is_basic(sig_[pos_])) return fail(marshal::InvalidSignature{});
    ++pos_;
    if (!complete_type(arrays, structs + 1)) return false;
    // Exactly one value type may follow the key, so "a{sii}" fails at its second 'i'.
    if (!at(kDictEntryEnd)) return fail(marshal::InvalidSignature{});
    ++pos_;
    return true;
  }

  std::string_view sig_;
  std::size_t pos_ = 0;
  std::optional<MarshalError> error_;
};

}  // namespace

common::Result<common::Done, MarshalError> check_signature(std::string_view sig) {
  if (sig.size() > kMaxSignatureLength) return common::fail(marshal::InvalidSignature{});
  if (std::optional<MarshalError> breach = Checker(sig).run()) return common::fail(*breach);
  return common::Done{};
}

// Bounded by sig's size whatever it holds, so a wrong caller cannot read past it.
std::size_t complete_type_length(std::string_view sig) {
  int open = 0;
  std::size_t i = 0;
  while (i < sig.size()) {
    const char c = sig[i++];
    // An 'a' is not complete without its element, so it never ends the count: "aai" gives 3. In
    // "a{sv}i" the brackets balance at '}', giving 5.
    if (c == code(Type::Array)) continue;
    if (c == code(Type::Struct) || c == code(Type::DictEntry)) {
      ++open;
    } else if (c == kStructEnd || c == kDictEntryEnd) {
      --open;
    }
    if (open <= 0) return i;
  }
  return sig.size();
}

bool is_single_complete_type(std::string_view sig) {
  return !sig.empty() && complete_type_length(sig) == sig.size();
}

}  // namespace ctl::dbus
