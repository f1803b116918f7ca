/*
 * Turns this thread's oldest queued OpenSSL error into text.
 */
#include "lib/base/openssl_error.h"

#include <openssl/err.h>

namespace z7::base {

std::optional<std::string> TakeOpenSslError() {
  const unsigned long code = ERR_get_error();
  // ERR_get_error removes one entry only; this drops those behind it.
  ERR_clear_error();
  if (code == 0) return std::nullopt;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return std::string(text);
}

}  // namespace z7::base
