/*
 * Turns text into a record and reads typed values out of it by key. The constructor is private, so
 * a record starts from Parse, which lets the readers count on json_ being an object. They look the
 * key up through Find, settle the missing and null cases first, and check the JSON type before
 * converting. Bytes builds on String and then decodes. Failures come back as results, with type
 * mismatches worded by WrongType.
 */
#include "lib/ipc/json_record.h"

#include <strings.h>

#include <limits>

#include "lib/base/encoding.h"

namespace z7::ipc {
namespace {

// Sizes are compared first: "user" must not match "username", and the views need not end in a null
// byte, so the comparison is bounded by the shared length.
bool SameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Names the value's JSON type in place of its content: a string under "n" read as a number gives
// "n is a JSON string, not a 64-bit integer".
base::Error WrongType(std::string_view key, const Json& value, std::string_view wanted) {
  return base::Errorf("{} is a JSON {}, not {}", key, value.type_name(), wanted);
}

}  // namespace

base::Result<JsonRecord> JsonRecord::Parse(std::string_view text) {
  Json parsed;
  try {
    parsed = Json::parse(text);
  } catch (const Json::parse_error& e) {
    // e.what() quotes the bytes last read: only the position goes out.
    return base::Unexpected(base::Errorf("not JSON: syntax error at byte {}", e.byte));
  } catch (const Json::out_of_range&) {
    // A number too large for a double; the message would quote it.
    return base::Unexpected(base::Error("not JSON: a number out of range"));
  }
  // Arrays, scalars and null are valid JSON too and get past the parser: "[1]" is refused here as
  // a JSON array.
  if (!parsed.is_object())
    return base::Unexpected(base::Errorf("record is a JSON {}, not an object", parsed.type_name()));
  return JsonRecord(std::move(parsed));
}

// Does not stop at the first match, so the last one in json_'s iteration order is returned. The
// pointer refers into json_ and must not outlive the record.
const Json* JsonRecord::Find(std::string_view key) const {
  const Json* found = nullptr;
  for (const auto& [name, value] : json_.items()) {
    if (SameKey(name, key)) found = &value;
  }
  return found;
}

// A missing key, null and "" all read as an empty string; a caller that must tell them apart needs
// Find.
base::Result<std::string> JsonRecord::String(std::string_view key) const {
  const Json* value = Find(key);
  if (value == nullptr || value->is_null()) return std::string();
  if (!value->is_string()) return base::Unexpected(WrongType(key, *value, "a string"));
  return value->get<std::string>();
}

base::Result<bool> JsonRecord::Bool(std::string_view key) const {
  const Json* value = Find(key);
  if (value == nullptr || value->is_null()) return false;
  if (!value->is_boolean()) return base::Unexpected(WrongType(key, *value, "a boolean"));
  return value->get<bool>();
}

base::Result<std::int64_t> JsonRecord::Int(std::string_view key) const {
  const Json* value = Find(key);
  if (value == nullptr || value->is_null()) return 0;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_unsigned() &&
      value->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return value->get<std::int64_t>();
  }
  return base::Unexpected(WrongType(key, *value, "a 64-bit integer"));
}

// The parser stores 5 as unsigned, -1 as signed and 5.0 as floating point, so only the first
// passes. An integer above the 64-bit range is stored as floating point and is refused too.
base::Result<std::uint64_t> JsonRecord::Uint(std::string_view key) const {
  const Json* value = Find(key);
  if (value == nullptr || value->is_null()) return 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  return base::Unexpected(WrongType(key, *value, "an unsigned 64-bit integer"));
}

base::Result<std::vector<std::string>> JsonRecord::Strings(std::string_view key) const {
  const Json* value = Find(key);
  std::vector<std::string> out;
  if (value == nullptr || value->is_null()) return out;
  if (!value->is_array()) return base::Unexpected(WrongType(key, *value, "a list of strings"));
  for (const Json& item : *value) {
    // One bad item fails the whole list: ["a", 1] yields an error, not ["a"]. A null item is
    // refused as well, although null in place of the list reads as empty.
    if (!item.is_string()) return base::Unexpected(WrongType(key, item, "a list of strings"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

base::Result<std::string> JsonRecord::Bytes(std::string_view key) const {
  auto text = String(key);
  // A value of the wrong type keeps String's error, so it is not reported as bad Base64.
  if (!text) return text;
  auto decoded = base::Base64Decode(*text);
  if (!decoded) return base::Unexpected(base::Errorf("{} is not Base64 ({})", key, decoded.error()));
  return decoded;
}

}  // namespace z7::ipc
