// OpenSSL records its failures in a queue per thread; after a failed call, the first of them
// says what went wrong.
#pragma once

#include <optional>
#include <string>

namespace z7::base {

// The text of the first error OpenSSL recorded on this thread, or nullopt when it recorded
// none. The queue is left empty either way, so a later failure is not blamed on this one.
std::optional<std::string> TakeOpenSslError();

}  // namespace z7::base
