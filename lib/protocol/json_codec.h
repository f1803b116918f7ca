// JSON form of the message bodies: writing puts every key in table order, reading is strict
// about types (one wrong type makes the whole body unreadable) and lenient about unknown and
// missing keys; a body of JSON null reads as an empty body. Invalid UTF-8 and lone surrogate
// escapes inside strings read and write as U+FFFD rather than failing the whole message.
//
// The codec is built once for every body in Z7_PROTOCOL_BODIES; this header names no JSON
// library, so that the code which only sends and receives bodies does not compile one.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/protocol/messages.h"

namespace z7::protocol {

namespace json_internal {
class Document;
}  // namespace json_internal

// A JSON text read once: its text and its parsed value, or why it does not parse. Copies
// share the one reading, and so does each typed form made of it (Read).
class Body {
 public:
  // Reads the text; every Read of a text that is not JSON fails with the reading's fault.
  static Body Of(std::string text);
  explicit Body(std::shared_ptr<const json_internal::Document> document) : document_(std::move(document)) {}

  // The value's text as it was read (invalid sequences replaced); empty when absent.
  std::string_view text() const;
  const json_internal::Document& document() const { return *document_; }

 private:
  std::shared_ptr<const json_internal::Document> document_;
};

// The body read as T; the first Read of a body as T is kept and shared by the later ones.
// Fails as Parse does.
template <typename T>
base::Result<std::shared_ptr<const T>> Read(const Body& body);

// Reads a body (an object, or a list of objects for channel "log"). Empty text, invalid JSON,
// a different top-level shape or any field of the wrong type fail the whole body.
template <typename T>
base::Result<T> Parse(std::string_view text);

// The body as compact JSON with every key present, in wire order.
template <typename T>
std::string Dump(const T& body);

// The same with the value of every key named in `masked_keys`, wherever it stands, written
// as the string `mask`.
template <typename T>
std::string DumpMasked(const T& body, std::span<const std::string_view> masked_keys, std::string_view mask);

}  // namespace z7::protocol
