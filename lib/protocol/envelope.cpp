// Envelope reading and writing. The body is located in the frame rather than re-serialised,
// so that handlers and logs see exactly what the peer sent.
#include "lib/protocol/envelope.h"

#include <nlohmann/json.hpp>

#include "lib/protocol/json_codec.h"

namespace z7::protocol {
namespace {

using json_internal::Json;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view text, size_t i) {
  while (i < text.size() && IsSpace(text[i])) ++i;
  return i;
}

// End of the string that starts at the quote at `i`.
size_t SkipString(std::string_view text, size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// End of the JSON value at `i`; the text is known to be valid JSON.
size_t SkipValue(std::string_view text, size_t i) {
  if (text[i] == '"') return SkipString(text, i);
  if (text[i] == '{' || text[i] == '[') {
    int depth = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '"') {
        i = SkipString(text, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++i;
      if (depth == 0) break;
    }
    return i;
  }
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && !IsSpace(text[i])) ++i;
  return i;
}

// The raw text of the last top-level member named `wanted` (the last one wins, as with any
// duplicate key); empty when there is none.
std::string_view RawMember(std::string_view object, std::string_view wanted) {
  std::string_view found;
  size_t i = SkipSpace(object, 0) + 1;  // past '{'
  while (true) {
    i = SkipSpace(object, i);
    if (i >= object.size() || object[i] != '"') return found;
    const size_t key_end = SkipString(object, i);
    const Json key_json = Json::parse(object.substr(i, key_end - i), nullptr, /*allow_exceptions=*/false);
    const std::string key = key_json.is_string() ? key_json.get<std::string>() : std::string();
    i = SkipSpace(object, key_end) + 1;  // past ':'
    i = SkipSpace(object, i);
    const size_t value_end = SkipValue(object, i);
    if (key == wanted) found = object.substr(i, value_end - i);
    i = SkipSpace(object, value_end);
    if (i >= object.size() || object[i] != ',') return found;
    ++i;
  }
}

}  // namespace

std::string DumpMessage(std::string_view channel, std::string_view data) {
  std::string out = R"({"channel":)";
  out += json_internal::DumpCompact(Json(std::string(channel)));
  out += R"(,"data":)";
  out += data;
  out += '}';
  return out;
}

base::Result<Message> ParseMessage(std::string_view raw_frame) {
  std::string storage;
  const std::string_view frame = json_internal::WithoutInvalidSequences(raw_frame, storage);
  auto channel = json_internal::ReadParsed(frame, [](const auto& json) -> base::Result<std::string> {
    if (!json.IsObject()) {
      return base::Unexpected(base::Errorf("cannot read JSON {} into the message object", json.TypeName()));
    }
    const auto member = json.Member("channel");
    if (!member || member->IsNull()) return std::string();
    if (!member->IsString()) {
      return base::Unexpected(base::Errorf("cannot read JSON {} into string field channel", member->TypeName()));
    }
    return std::string(member->String());
  });
  if (!channel) return base::Unexpected(channel.error());
  return Message{.Channel = std::move(*channel), .Data = std::string(RawMember(frame, "data"))};
}

}  // namespace z7::protocol
