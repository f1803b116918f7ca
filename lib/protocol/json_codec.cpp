// Out-of-line parts of the body codec: compact dumping, parsing and its error texts.
#include "lib/protocol/json_codec.h"

#include <fmt/format.h>

namespace z7::protocol::json_internal {

std::string DumpCompact(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json ParseJson(std::string_view text, std::string& error) {
  Json json = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) {
    error = text.empty() ? "unexpected end of JSON input" : fmt::format("invalid JSON: {:.80}", text);
  }
  return json;
}

void Reader::Mismatch(std::string_view where, std::string_view want, const Json& got) {
  error_ = fmt::format("cannot read JSON {} into {} field {}", got.type_name(), want, where);
}

void Reader::OutOfRange(std::string_view where, const Json& got) {
  error_ = fmt::format("JSON number {} out of range for field {}", DumpCompact(got), where);
}

}  // namespace z7::protocol::json_internal
