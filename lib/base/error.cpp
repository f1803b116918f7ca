/*
 * Builds each error as an immutable node held by a shared pointer, so copies of an Error share one
 * node and with it their identity, and lookups walk from the outermost error down its causes.
 */
#include "lib/base/error.h"

#include <cstring>

namespace z7::base {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr, {}, nullptr, nullptr})) {}

Error Error::FromErrno(int err, std::string_view context) {
  std::error_code code(err, std::generic_category());
  return Error(std::make_shared<const Node>(
      Node{fmt::format("{}: {}", context, code.message()), nullptr, code, nullptr, nullptr}));
}

Error Error::Wrap(std::string message, Error cause) {
  return Error(std::make_shared<const Node>(
      Node{std::move(message), std::make_shared<const Error>(std::move(cause)), {}, nullptr, nullptr}));
}

Error Error::Wrap(std::string message, Error cause, std::error_code code) {
  return Error(std::make_shared<const Node>(
      Node{std::move(message), std::make_shared<const Error>(std::move(cause)), code, nullptr, nullptr}));
}

std::error_code Error::code() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // A code of value 0 counts as unset and the walk goes on; the outermost nonzero code wins.
    if (e->node_->code) return e->node_->code;
  }
  return {};
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Compares node pointers, not texts: a copy matches, a second error built from the same
    // message does not.
    if (e->node_ == target.node_) return true;
  }
  return false;
}

bool Error::Is(std::errc condition) const { return code() == condition; }

}  // namespace z7::base
