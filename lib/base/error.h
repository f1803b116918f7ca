// Error values returned beside results. An error is a message with an optional wrapped
// cause; fixed errors that callers compare by identity are process-wide values, and `Is`
// walks the chain of causes.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace z7::base {

class Error {
 public:
  // A new error, distinct from every other error (even one with the same text).
  explicit Error(std::string message);

  // The error of a failed system call: "<context>: <strerror text>", carrying the errno.
  static Error FromErrno(int err, std::string_view context);

  // A new error whose text is `message` and whose wrapped cause is `cause`. The text is
  // usually built by Errorf, which puts the cause's text where the format asks for it.
  static Error Wrap(std::string message, Error cause);
  // As Wrap, with a system error code of its own (for a library error that recorded the
  // operating-system error behind it).
  static Error Wrap(std::string message, Error cause, std::error_code code);

  const std::string& message() const { return node_->message; }
  // The wrapped cause, or null.
  const Error* cause() const { return node_->cause.get(); }
  // The first system error code found walking down the chain, or an empty code.
  std::error_code code() const;

  // A new error that carries `detail`, a value for the callers that know its type (the wait a
  // peer asked for, say), beside its text.
  template <typename T>
  static Error WithDetail(std::string message, T detail) {
    return Error(std::make_shared<const Node>(
        Node{std::move(message), nullptr, {}, std::make_shared<const T>(std::move(detail)), DetailTag<T>()}));
  }
  // The detail of type T of this error or of the first of its causes that has one, or null.
  template <typename T>
  const T* Detail() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->node_->detailTag == DetailTag<T>()) return static_cast<const T*>(e->node_->detail.get());
    }
    return nullptr;
  }

  // True when this error or one of its causes is `target` (the same error value).
  bool Is(const Error& target) const;
  // True when this error or one of its causes carries the given system error.
  bool Is(std::errc condition) const;

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
    std::error_code code;
    std::shared_ptr<const void> detail;
    const void* detailTag = nullptr;  // names the detail's type
  };
  template <typename T>
  static const void* DetailTag() {
    static constexpr char tag = 0;
    return &tag;
  }
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Unexpected(Error err) { return std::unexpected<Error>(std::move(err)); }

namespace internal {
template <typename T>
constexpr bool kIsError = std::is_same_v<std::remove_cvref_t<T>, Error>;

template <typename First, typename... Rest>
const Error* FirstError(const First& first, const Rest&... rest) {
  if constexpr (kIsError<First>) {
    return &first;
  } else if constexpr (sizeof...(Rest) > 0) {
    return FirstError(rest...);
  } else {
    return nullptr;
  }
}
}  // namespace internal

// Formats a message with fmt; the first Error among the arguments becomes the wrapped
// cause (as "%w" does), so Is() sees through the new error.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  if constexpr (sizeof...(Args) > 0) {
    if (const Error* cause = internal::FirstError(args...)) return Error::Wrap(std::move(text), *cause);
  }
  return Error(std::move(text));
}

}  // namespace z7::base

template <>
struct fmt::formatter<z7::base::Error> : fmt::formatter<std::string_view> {
  auto format(const z7::base::Error& err, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.message(), ctx);
  }
};
