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

std::string DumpCompact(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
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

void Reader::Mismatch(std::string_view where, std::string_view want, const Json& got) {
  error_ = fmt::format("cannot read JSON {} into {} field {}", got.type_name(), want, where);
}

void Reader::OutOfRange(std::string_view where, const Json& got) {
  error_ = fmt::format("JSON {} out of range for field {}", got.type_name(), where);
}

}  // namespace z7::protocol::json_internal
