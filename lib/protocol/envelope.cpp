// Envelope reading and writing. The body is located in the frame rather than re-serialised,
// so that handlers and logs see exactly what the peer sent.
#include "lib/protocol/envelope.h"

#include "lib/protocol/json_codec_internal.h"

namespace z7::protocol {
namespace {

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
    const json_internal::Json key =
        json_internal::Json::parse(object.substr(i, key_end - i), nullptr, /*allow_exceptions=*/false);
    const bool wanted_key = key.is_string() && key.get_ref<const std::string&>() == wanted;
    i = SkipSpace(object, key_end) + 1;  // past ':'
    i = SkipSpace(object, i);
    const size_t value_end = SkipValue(object, i);
    if (wanted_key) found = object.substr(i, value_end - i);
    i = SkipSpace(object, value_end);
    if (i >= object.size() || object[i] != ',') return found;
    ++i;
  }
}

// The raw text of the value of the object's last member, which follows `before` others: it
// runs to the object's closing brace, so only the members before it are walked, not the value
// itself (the body of a large reply).
std::string_view LastMemberValue(std::string_view object, size_t before) {
  size_t i = SkipSpace(object, 0) + 1;  // past '{'
  for (size_t member = 0;; ++member) {
    i = SkipSpace(object, i);
    i = SkipSpace(object, SkipString(object, i)) + 1;  // past the key and ':'
    i = SkipSpace(object, i);
    if (member == before) break;
    i = SkipSpace(object, SkipValue(object, i)) + 1;  // past the value and ','
  }
  size_t end = object.rfind('}');
  while (end > i && IsSpace(object[end - 1])) --end;
  return object.substr(i, end - i);
}

}  // namespace

std::string DumpMessage(std::string_view channel, std::string_view data) {
  std::string out = R"({"channel":)";
  json_internal::AppendString(out, channel);
  out += R"(,"data":)";
  out += data;
  out += '}';
  return out;
}

base::Result<void> CheckEmbeddable(std::string_view data) {
  if (data.starts_with("\xEF\xBB\xBF"))
    return base::Unexpected(base::Error("cannot be embedded: it begins with a byte-order mark"));
  if (const std::string fault = json_internal::CheckJson(data); !fault.empty()) {
    return base::Unexpected(base::Errorf("is not JSON: {}", fault));
  }
  return {};
}

base::Result<Message> ParseMessage(std::string frame) {
  auto document = json_internal::Document::Read(std::move(frame));
  auto channel = document->VisitTop([](const auto& json) -> base::Result<std::string> {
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
  const auto before_data = document->MembersBeforeLast("data");
  document->NarrowToMember(
      "data", before_data ? LastMemberValue(document->text(), *before_data) : RawMember(document->text(), "data"));
  return Message{.Channel = std::move(*channel), .Data = Body(std::move(document))};
}

}  // namespace z7::protocol
