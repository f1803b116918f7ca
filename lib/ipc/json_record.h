// Reading the JSON records of the sign-in socket as its peer writes them: keys match without
// regard to letter case (of two matching keys the later counts), unknown keys are ignored,
// a missing key or null reads as the zero value, and a value of the wrong type makes the
// record unreadable. Errors name the position, key and kind of the fault, never the input,
// since handshake records carry password-derived values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/ipc/envelope.h"

namespace z7::ipc {

class JsonRecord {
 public:
  // Fails unless the text is one JSON object.
  static base::Result<JsonRecord> Parse(std::string_view text);

  // The value of the key, or null when absent.
  const Json* Find(std::string_view key) const;

  base::Result<std::string> String(std::string_view key) const;
  base::Result<bool> Bool(std::string_view key) const;
  base::Result<std::int64_t> Int(std::string_view key) const;
  base::Result<std::uint64_t> Uint(std::string_view key) const;
  base::Result<std::vector<std::string>> Strings(std::string_view key) const;
  // A byte string: standard padded Base64 text.
  base::Result<std::string> Bytes(std::string_view key) const;

 private:
  explicit JsonRecord(Json json) : json_(std::move(json)) {}
  Json json_;
};

}  // namespace z7::ipc
