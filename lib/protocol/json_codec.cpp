// The body codec: reading a text once, the typed reading and writing of every body, and the
// error texts.
#include "lib/protocol/json_codec.h"

#include "lib/protocol/json_codec_internal.h"

#include <algorithm>

#include <fmt/format.h>

#include "lib/base/strings.h"

namespace z7::protocol::json_internal {
namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";
constexpr std::string_view kReplacementEscape = "\\ufffd";

// The code unit of the escape "\uXXXX" at `i`, or -1 when there is none.
int EscapedUnit(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const char c = text[k];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool IsHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// What went wrong, from the library's text "[json.exception...] parse error at line L,
// column C: <kind>; last read: '<input>'", without the position and the quoted input.
std::string ParseErrorKind(std::string_view what) {
  if (const size_t colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
  if (const size_t quoted = what.find("; last read"); quoted != std::string_view::npos) what = what.substr(0, quoted);
  return std::string(what);
}

// Whether the text has a byte above ASCII or an escape that may be a surrogate; a text with
// neither (nearly every message) holds nothing to replace. The check runs at memory speed.
bool MayHoldInvalidSequences(std::string_view text) {
  unsigned char bits = 0;
  for (const char c : text) bits |= static_cast<unsigned char>(c);
  if ((bits & 0x80) != 0) return true;
  for (size_t i = text.find("\\u"); i != std::string_view::npos; i = text.find("\\u", i + 2)) {
    if (i + 2 < text.size() && (text[i + 2] == 'd' || text[i + 2] == 'D')) return true;
  }
  return false;
}

}  // namespace

std::string ReplaceInvalidSequences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      out += c;
      ++i;
    } else if (c == '"') {
      in_string = false;
      out += c;
      ++i;
    } else if (c == '\\') {
      const int unit = EscapedUnit(text, i);
      if (IsHighSurrogate(unit) && IsLowSurrogate(EscapedUnit(text, i + 6))) {
        out.append(text.substr(i, 12));
        i += 12;
      } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
        out += kReplacementEscape;
        i += 6;
      } else {
        const size_t length = std::min<size_t>(unit >= 0 ? 6 : 2, text.size() - i);
        out.append(text.substr(i, length));
        i += length;
      }
    } else if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
      ++i;
    } else {
      char32_t code_point = 0;
      const size_t length = base::DecodeUtf8(text, i, code_point);
      if (length == 0) {
        out += kReplacementUtf8;
        ++i;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
    }
  }
  return out;
}

std::string_view WithoutInvalidSequences(std::string_view text, std::string& storage) {
  if (!MayHoldInvalidSequences(text)) return text;
  storage = ReplaceInvalidSequences(text);
  return storage;
}

std::string DumpCompact(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

void AppendString(std::string& out, std::string_view text) {
  // Nearly every text is printable ASCII without a quote or a backslash, and stands as it is;
  // any other goes through the library's writer, which escapes and replaces.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
  });
  if (!plain) {
    out += DumpCompact(Json(std::string(text)));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

Json ParseJson(std::string_view text, std::string& error) {
  if (text.empty()) {
    error = "unexpected end of JSON input";
    return Json();
  }
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    error = fmt::format("invalid JSON at byte {}: {}", e.byte, ParseErrorKind(e.what()));
  } catch (const std::exception& e) {
    error = fmt::format("invalid JSON: {}", ParseErrorKind(e.what()));
  }
  return Json();
}

std::string MismatchText(std::string_view where, std::string_view want, std::string_view got) {
  return fmt::format("cannot read JSON {} into {} field {}", got, want, where);
}

std::string OutOfRangeText(std::string_view where, std::string_view got) {
  return fmt::format("JSON {} out of range for field {}", got, where);
}

// The words of nlohmann's type_name(), so that a fault reads the same whichever parser read it.
const char* SimdValue::TypeName() const {
  switch (element_.type()) {
    case simdjson::dom::element_type::ARRAY:
      return "array";
    case simdjson::dom::element_type::OBJECT:
      return "object";
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
    case simdjson::dom::element_type::DOUBLE:
      return "number";
    case simdjson::dom::element_type::STRING:
      return "string";
    case simdjson::dom::element_type::BOOL:
      return "boolean";
    case simdjson::dom::element_type::NULL_VALUE:
      return "null";
  }
  return "unknown";
}

std::string CheckJson(std::string_view text) {
  simdjson::dom::parser parser;
  simdjson::dom::element top;
  if (!text.empty() && parser.parse(text.data(), text.size()).get(top) == simdjson::SUCCESS) return {};
  std::string error;
  ParseJson(text, error);
  return error;
}

std::shared_ptr<Document> Document::Read(std::string raw_text) {
  auto document = std::make_shared<Document>();
  std::string replaced;
  const bool clean = WithoutInvalidSequences(raw_text, replaced).data() == raw_text.data();
  document->text_ = clean ? std::move(raw_text) : std::move(replaced);
  // simdjson reads up to SIMDJSON_PADDING bytes past the end of what it parses. With that room
  // (initialised) in the text's own buffer, it parses the text where it is, rather than in a
  // padded copy that the document would then hold beside the text.
  const size_t size = document->text_.size();
  document->text_.append(simdjson::SIMDJSON_PADDING, ' ');
  document->text_.resize(size);
  const std::string& kept = document->text_;
  simdjson::dom::element top;
  if (!kept.empty() &&
      document->parser_.parse(kept.data(), kept.size(), /*realloc_if_needed=*/false).get(top) == simdjson::SUCCESS) {
    document->simd_top_ = top;
    document->simd_value_ = top;
  } else {
    document->tree_ = ParseJson(kept, document->error_);
    document->tree_value_ = &document->tree_;
  }
  document->value_text_ = kept;
  return document;
}

std::optional<size_t> Document::MembersBeforeLast(std::string_view key) const {
  if (!simd_top_ || !simd_top_->is_object()) return std::nullopt;
  const simdjson::dom::object object = simd_top_->get_object().value_unsafe();
  size_t count = 0;
  std::string_view last;
  for (const simdjson::dom::key_value_pair member : object) {
    last = member.key;
    ++count;
  }
  if (count == 0 || last != key) return std::nullopt;
  return count - 1;
}

void Document::NarrowToMember(std::string_view key, std::string_view raw) {
  value_text_ = raw;
  simd_value_.reset();
  tree_value_ = nullptr;
  if (simd_top_) {
    const simdjson::dom::object object = simd_top_->get_object().value_unsafe();
    for (const simdjson::dom::key_value_pair member : object) {
      if (member.key == key) simd_value_ = member.value;
    }
  } else if (const auto it = tree_.find(key); it != tree_.end()) {
    tree_value_ = &*it;
  }
}

}  // namespace z7::protocol::json_internal

namespace z7::protocol {

Body Body::Of(std::string text) { return Body(json_internal::Document::Read(std::move(text))); }

std::string_view Body::text() const { return document_->valueText(); }

template <typename T>
base::Result<std::shared_ptr<const T>> Read(const Body& body) {
  return body.document().Typed<T>();
}

template <typename T>
base::Result<T> Parse(std::string_view text) {
  return json_internal::ReadValue<T>(*json_internal::Document::Read(std::string(text)));
}

template <typename T>
std::string Dump(const T& body) {
  std::string out;
  json_internal::Writer::Write(out, body);
  return out;
}

template <typename T>
std::string DumpMasked(const T& body, std::span<const std::string_view> masked_keys, std::string_view mask) {
  const json_internal::Masking masking{masked_keys, mask};
  std::string out;
  json_internal::Writer::Write(out, body, &masking);
  return out;
}

#define Z7_INSTANTIATE_CODEC(T)                                         \
  template base::Result<std::shared_ptr<const T>> Read<T>(const Body&); \
  template base::Result<T> Parse<T>(std::string_view);                  \
  template std::string Dump<T>(const T&);                               \
  template std::string DumpMasked<T>(const T&, std::span<const std::string_view>, std::string_view);
Z7_PROTOCOL_BODIES(Z7_INSTANTIATE_CODEC)
#undef Z7_INSTANTIATE_CODEC

}  // namespace z7::protocol
