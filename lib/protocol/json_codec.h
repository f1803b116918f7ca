// JSON form of the message bodies: writing puts every key in table order, reading is strict
// about types (one wrong type makes the whole body unreadable) and lenient about unknown and
// missing keys; a body of JSON null reads as an empty body.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"
#include "lib/protocol/messages.h"

namespace z7::protocol {

namespace json_internal {

using Json = nlohmann::ordered_json;

// Invalid UTF-8 in a text becomes U+FFFD rather than failing the whole message.
std::string DumpCompact(const Json& json);

class Writer {
 public:
  explicit Writer(Json& out) : out_(out) {}
  template <typename T>
  void operator()(const char* key, const T& value) { out_[key] = ToJson(value); }

  template <typename T>
  static Json ToJson(const T& value) {
    if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
      return Json(value);
    } else if constexpr (requires { value.begin(); }) {
      Json array = Json::array();
      for (const auto& item : value) array.push_back(ToJson(item));
      return array;
    } else {
      Json object = Json::object();
      Writer writer(object);
      VisitFields(value, writer);
      return object;
    }
  }

 private:
  Json& out_;
};

// Reads into the fields; the first type mismatch is kept in `error` and stops the reading.
class Reader {
 public:
  explicit Reader(const Json& in) : in_(in) {}
  template <typename T>
  void operator()(const char* key, T& field) {
    if (!error_.empty()) return;
    const auto it = in_.find(key);
    if (it == in_.end()) return;
    Read(*it, key, field);
  }
  const std::string& error() const { return error_; }

  template <typename T>
  void Read(const Json& json, std::string_view where, T& field) {
    if (!error_.empty() || json.is_null()) return;  // null leaves the field as it is
    if constexpr (std::is_same_v<T, std::string>) {
      if (!json.is_string()) return Mismatch(where, "string", json);
      field = json.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!json.is_boolean()) return Mismatch(where, "boolean", json);
      field = json.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
      ReadInteger(json, where, field);
    } else if constexpr (requires { field.push_back(typename T::value_type{}); }) {
      if (!json.is_array()) return Mismatch(where, "array", json);
      T items;
      for (const Json& item : json) {
        typename T::value_type value{};
        Read(item, where, value);
        items.push_back(std::move(value));
      }
      field = std::move(items);
    } else {
      if (!json.is_object()) return Mismatch(where, "object", json);
      Reader inner(json);
      VisitFields(field, inner);
      if (!inner.error().empty()) error_ = inner.error();
    }
  }

 private:
  template <typename T>
  void ReadInteger(const Json& json, std::string_view where, T& field) {
    if (json.is_number_integer() && !json.is_number_unsigned()) {
      const std::int64_t value = json.get<std::int64_t>();
      if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) {
        return OutOfRange(where, json);
      }
      field = static_cast<T>(value);
    } else if (json.is_number_unsigned()) {
      const std::uint64_t value = json.get<std::uint64_t>();
      if (value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return OutOfRange(where, json);
      field = static_cast<T>(value);
    } else {
      Mismatch(where, "integer", json);
    }
  }
  void Mismatch(std::string_view where, std::string_view want, const Json& got);
  void OutOfRange(std::string_view where, const Json& got);

  const Json& in_;
  std::string error_;
};

// The JSON text with every invalid UTF-8 byte and every lone surrogate escape ("\ud800"
// without its pair) inside a string replaced by U+FFFD, so that one odd string does not make
// a whole message unreadable. Text outside strings is left as it is.
std::string ReplaceInvalidSequences(std::string_view text);

// Parses the text as it is. An error names the byte offset and the kind of fault, never the
// text itself: messages carry keys and verifiers.
Json ParseJson(std::string_view text, std::string& error);

}  // namespace json_internal

// The body as compact JSON with every key present, in wire order.
template <typename T>
std::string Dump(const T& body) {
  return json_internal::DumpCompact(json_internal::Writer::ToJson(body));
}

// Reads a body (an object, or a list of objects for channel "log"). Empty text, invalid JSON,
// a different top-level shape or any field of the wrong type fail the whole body; invalid
// sequences inside strings are read as U+FFFD.
template <typename T>
base::Result<T> Parse(std::string_view text) {
  std::string error;
  const json_internal::Json json = json_internal::ParseJson(json_internal::ReplaceInvalidSequences(text), error);
  if (!error.empty()) return base::Unexpected(base::Error(error));
  T body{};
  json_internal::Reader reader(json);
  reader.Read(json, "body", body);
  if (!reader.error().empty()) return base::Unexpected(base::Error(reader.error()));
  return body;
}

}  // namespace z7::protocol
