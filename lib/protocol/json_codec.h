// JSON form of the message bodies: writing puts every key in table order, reading is strict
// about types (one wrong type makes the whole body unreadable) and lenient about unknown and
// missing keys; a body of JSON null reads as an empty body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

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
  void operator()(const char* key, const T& value) {
    out_[key] = ToJson(value);
  }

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

std::string MismatchText(std::string_view where, std::string_view want, std::string_view got);
std::string OutOfRangeText(std::string_view where, std::string_view got);

// A value of nlohmann's tree as the reader sees it.
class DomValue {
 public:
  explicit DomValue(const Json& json) : json_(json) {}
  bool IsNull() const { return json_.is_null(); }
  bool IsString() const { return json_.is_string(); }
  bool IsBoolean() const { return json_.is_boolean(); }
  bool IsArray() const { return json_.is_array(); }
  bool IsObject() const { return json_.is_object(); }
  std::string_view String() const { return json_.get_ref<const std::string&>(); }
  bool Boolean() const { return json_.get<bool>(); }
  // A number written without fraction or exponent that fits 64 bits, signed or unsigned.
  std::optional<std::int64_t> Signed() const {
    if (!json_.is_number_integer() || json_.is_number_unsigned()) return std::nullopt;
    return json_.get<std::int64_t>();
  }
  std::optional<std::uint64_t> Unsigned() const {
    if (!json_.is_number_unsigned()) return std::nullopt;
    return json_.get<std::uint64_t>();
  }
  const char* TypeName() const { return json_.type_name(); }
  // The member of an object; of duplicate keys the last one.
  std::optional<DomValue> Member(const char* key) const {
    const auto it = json_.find(key);
    if (it == json_.end()) return std::nullopt;
    return DomValue(*it);
  }
  template <typename Visit>
  void ForEachItem(Visit&& visit) const {
    for (const Json& item : json_) visit(DomValue(item));
  }

 private:
  const Json& json_;
};

// A value of simdjson's document as the reader sees it.
class SimdValue {
 public:
  explicit SimdValue(simdjson::dom::element element) : element_(element) {}
  bool IsNull() const { return element_.is_null(); }
  bool IsString() const { return element_.is_string(); }
  bool IsBoolean() const { return element_.is_bool(); }
  bool IsArray() const { return element_.is_array(); }
  bool IsObject() const { return element_.is_object(); }
  std::string_view String() const { return element_.get_string().value_unsafe(); }
  bool Boolean() const { return element_.get_bool().value_unsafe(); }
  std::optional<std::int64_t> Signed() const {
    if (element_.type() != simdjson::dom::element_type::INT64) return std::nullopt;
    return element_.get_int64().value_unsafe();
  }
  std::optional<std::uint64_t> Unsigned() const {
    if (element_.type() != simdjson::dom::element_type::UINT64) return std::nullopt;
    return element_.get_uint64().value_unsafe();
  }
  const char* TypeName() const;
  // The member of an object; of duplicate keys the last one, as with nlohmann's tree.
  std::optional<SimdValue> Member(std::string_view key) const {
    std::optional<SimdValue> found;
    const simdjson::dom::object object = element_.get_object().value_unsafe();
    for (const simdjson::dom::key_value_pair member : object) {
      if (member.key == key) found = SimdValue(member.value);
    }
    return found;
  }
  template <typename Visit>
  void ForEachItem(Visit&& visit) const {
    const simdjson::dom::array array = element_.get_array().value_unsafe();
    for (const simdjson::dom::element item : array) visit(SimdValue(item));
  }

 private:
  simdjson::dom::element element_;
};

// Reads into the fields; the first type mismatch is kept in `error` and stops the reading.
template <typename Value>
class Reader {
 public:
  explicit Reader(const Value& in) : in_(in) {}
  template <typename T>
  void operator()(const char* key, T& field) {
    if (!error_.empty()) return;
    if (const auto member = in_.Member(key)) Read(*member, key, field);
  }
  const std::string& error() const { return error_; }

  template <typename T>
  void Read(const Value& json, std::string_view where, T& field) {
    if (!error_.empty() || json.IsNull()) return;  // null leaves the field as it is
    if constexpr (std::is_same_v<T, std::string>) {
      if (!json.IsString()) return Mismatch(where, "string", json);
      field = json.String();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!json.IsBoolean()) return Mismatch(where, "boolean", json);
      field = json.Boolean();
    } else if constexpr (std::is_integral_v<T>) {
      ReadInteger(json, where, field);
    } else if constexpr (requires { field.push_back(typename T::value_type{}); }) {
      if (!json.IsArray()) return Mismatch(where, "array", json);
      T items;
      json.ForEachItem([&](const Value& item) {
        typename T::value_type value{};
        Read(item, where, value);
        items.push_back(std::move(value));
      });
      field = std::move(items);
    } else {
      if (!json.IsObject()) return Mismatch(where, "object", json);
      Reader inner(json);
      VisitFields(field, inner);
      if (!inner.error().empty()) error_ = inner.error();
    }
  }

 private:
  template <typename T>
  void ReadInteger(const Value& json, std::string_view where, T& field) {
    if (const auto value = json.Signed()) {
      if (!std::in_range<T>(*value)) return OutOfRange(where, json);
      field = static_cast<T>(*value);
    } else if (const auto unsigned_value = json.Unsigned()) {
      if (!std::in_range<T>(*unsigned_value)) return OutOfRange(where, json);
      field = static_cast<T>(*unsigned_value);
    } else {
      Mismatch(where, "integer", json);
    }
  }
  void Mismatch(std::string_view where, std::string_view want, const Value& got) {
    error_ = MismatchText(where, want, got.TypeName());
  }
  void OutOfRange(std::string_view where, const Value& got) { error_ = OutOfRangeText(where, got.TypeName()); }

  const Value& in_;
  std::string error_;
};

// The JSON text with every invalid UTF-8 byte and every lone surrogate escape ("\ud800"
// without its pair) inside a string replaced by U+FFFD, so that one odd string does not make
// a whole message unreadable. Text outside strings is left as it is.
std::string ReplaceInvalidSequences(std::string_view text);
// The same for a text that may well be clean: the text itself when nothing in it needs
// replacing (told without copying it), else the replaced copy, kept in `storage`.
std::string_view WithoutInvalidSequences(std::string_view text, std::string& storage);

// Parses the text as it is. An error names the byte offset and the kind of fault, never the
// text itself: messages carry keys and verifiers.
Json ParseJson(std::string_view text, std::string& error);

// Parses the text (invalid sequences replaced) and hands its top value to `read`, which takes
// a DomValue or a SimdValue and returns a Result. simdjson reads what it can, at a fraction of
// the cost and memory of nlohmann's tree; the texts it refuses (faults, and integers beyond 64
// bits or nesting deeper than it goes, which are valid) go to nlohmann, which decides and words
// the fault.
template <typename Read>
auto ReadParsed(std::string_view raw_text, Read&& read) -> decltype(read(std::declval<const DomValue&>())) {
  std::string storage;
  const std::string_view text = WithoutInvalidSequences(raw_text, storage);
  if (!text.empty()) {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(text.data(), text.size()).get(root) == simdjson::SUCCESS) return read(SimdValue(root));
  }
  std::string error;
  const Json json = ParseJson(text, error);
  if (!error.empty()) return base::Unexpected(base::Error(error));
  return read(DomValue(json));
}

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
  return json_internal::ReadParsed(text, [](const auto& json) -> base::Result<T> {
    T body{};
    json_internal::Reader reader(json);
    reader.Read(json, "body", body);
    if (!reader.error().empty()) return base::Unexpected(base::Error(reader.error()));
    return body;
  });
}

}  // namespace z7::protocol
