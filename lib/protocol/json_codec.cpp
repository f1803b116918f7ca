// Out-of-line parts of the body codec: compact dumping, parsing and its error texts.
#include "lib/protocol/json_codec.h"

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

}  // namespace z7::protocol::json_internal
