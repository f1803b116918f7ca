// The JSON machinery behind the body codec: the writer and the strict reader that walk each
// body's field list, a view of each parser's values, and the reading of a text once. Only the
// codec's own sources include it; everyone else sees json_codec.h, which names no JSON library.
#pragma once

#include <charconv>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "lib/base/error.h"
#include "lib/protocol/json_codec.h"
#include "lib/protocol/messages.h"

namespace z7::protocol {

namespace json_internal {

using Json = nlohmann::ordered_json;

// Invalid UTF-8 in a text becomes U+FFFD rather than failing the whole message.
std::string DumpCompact(const Json& json);

// The keys whose values a writer replaces, wherever they stand, and what by.
struct Masking {
  std::span<const std::string_view> keys;
  std::string_view mask;
  bool Masks(std::string_view key) const {
    for (std::string_view masked : keys) {
      if (masked == key) return true;
    }
    return false;
  }
};

// Appends `text` as a JSON string, written as nlohmann's compact dump writes it (invalid UTF-8
// as U+FFFD).
void AppendString(std::string& out, std::string_view text);

// Writes a body as compact JSON text straight into a string, in the order of its field list.
class Writer {
 public:
  Writer(std::string& out, const Masking* masking) : out_(out), masking_(masking) {}
  template <typename T>
  void operator()(const char* key, const T& value) {
    if (!first_) out_ += ',';
    first_ = false;
    AppendString(out_, key);
    out_ += ':';
    if (masking_ != nullptr && masking_->Masks(key)) {
      AppendString(out_, masking_->mask);
    } else {
      Write(out_, value, masking_);
    }
  }

  template <typename T>
  static void Write(std::string& out, const T& value, const Masking* masking = nullptr) {
    if constexpr (std::is_same_v<T, std::string>) {
      AppendString(out, value);
    } else if constexpr (std::is_same_v<T, bool>) {
      out += value ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
      char digits[24];
      const auto written = std::to_chars(std::begin(digits), std::end(digits), value);
      out.append(digits, written.ptr);
    } else if constexpr (requires { value.begin(); }) {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        Write(out, item, masking);
      }
      out += ']';
    } else {
      out += '{';
      Writer writer(out, masking);
      VisitFields(value, writer);
      out += '}';
    }
  }

 private:
  std::string& out_;
  const Masking* masking_;
  bool first_ = true;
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

// Parses the text as it is. An error names the byte offset and the kind of fault, never the
// text itself: messages carry keys and verifiers.
Json ParseJson(std::string_view text, std::string& error);

// Why the text, taken as it is, is not JSON; empty when it is.
std::string CheckJson(std::string_view text);

// One text read once, and the value in it that its Body stands for (the whole text, or an
// envelope's "data"). simdjson reads what it can, at a fraction of the cost and memory of
// nlohmann's tree; the texts it refuses (faults, and integers beyond 64 bits or nesting deeper
// than it goes, which are valid) go to nlohmann, which decides and words the fault.
class Document {
 public:
  // Reads the text with every invalid sequence inside its strings replaced.
  static std::shared_ptr<Document> Read(std::string raw_text);

  // Hands the top value of the text to `visit`, which takes a DomValue or a SimdValue and
  // returns a Result; the reading's fault when the text is not JSON.
  template <typename Visit>
  auto VisitTop(Visit&& visit) const -> decltype(visit(std::declval<const DomValue&>())) {
    if (!error_.empty()) return base::Unexpected(base::Error(error_));
    if (simd_top_) return visit(SimdValue(*simd_top_));
    return visit(DomValue(tree_));
  }
  // The same for the value the Body stands for.
  template <typename Visit>
  auto VisitValue(Visit&& visit) const -> decltype(visit(std::declval<const DomValue&>())) {
    if (!error_.empty()) return base::Unexpected(base::Error(error_));
    if (simd_value_) return visit(SimdValue(*simd_value_));
    if (tree_value_ != nullptr) return visit(DomValue(*tree_value_));
    return base::Unexpected(base::Error(std::string(kAbsentText)));
  }

  // When simdjson read the text and the last member of its top object is named `key`: how
  // many members come before it.
  std::optional<size_t> MembersBeforeLast(std::string_view key) const;

  // Makes the top object's member `key` the value (the last of duplicate keys), `raw` its
  // text within the read text. No member makes the value absent: it reads as empty text does.
  void NarrowToMember(std::string_view key, std::string_view raw);

  const std::string& text() const { return text_; }
  std::string_view valueText() const { return value_text_; }

  // The value read as T, made on the first call and shared by the later ones.
  template <typename T>
  base::Result<std::shared_ptr<const T>> Typed() const;

  static constexpr std::string_view kAbsentText = "unexpected end of JSON input";

 private:
  std::string text_;
  std::string error_;  // why the text does not read; empty when it does
  simdjson::dom::parser parser_;
  std::optional<simdjson::dom::element> simd_top_;  // when simdjson read the text
  std::optional<simdjson::dom::element> simd_value_;
  Json tree_;  // when simdjson refused the text and nlohmann read it
  const Json* tree_value_ = nullptr;
  std::string_view value_text_;

  mutable std::mutex typed_mu_;  // guards the two below
  mutable std::shared_ptr<const void> typed_;
  mutable const std::type_info* typed_type_ = nullptr;
};

// Reads the value of `document` into a T.
template <typename T>
base::Result<T> ReadValue(const Document& document) {
  return document.VisitValue([](const auto& json) -> base::Result<T> {
    T body{};
    Reader reader(json);
    reader.Read(json, "body", body);
    if (!reader.error().empty()) return base::Unexpected(base::Error(reader.error()));
    return body;
  });
}

template <typename T>
base::Result<std::shared_ptr<const T>> Document::Typed() const {
  std::lock_guard lock(typed_mu_);
  if (typed_type_ != nullptr && *typed_type_ == typeid(T)) return std::static_pointer_cast<const T>(typed_);
  auto read = ReadValue<T>(*this);
  if (!read) return base::Unexpected(read.error());
  auto shared = std::make_shared<const T>(std::move(*read));
  typed_ = shared;
  typed_type_ = &typeid(T);
  return shared;
}

}  // namespace json_internal
}  // namespace z7::protocol
