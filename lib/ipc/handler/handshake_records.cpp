/*
 * Turns the handshake's JSON texts into typed records and its answers back into JSON. Each Parse
 * stops at the first field that does not read and returns that error, so the caller gets a
 * complete record or none. Each ToJson starts from the base answer and adds its step's keys, with
 * byte strings going through BytesJson. Nothing is kept between calls.
 */
#include "lib/ipc/handler/handshake_records.h"

#include "lib/base/encoding.h"
#include "lib/ipc/json_record.h"

namespace z7::ipc::handler {
namespace {

// An absent value becomes null, while a present but empty one becomes the empty string, so the
// reader of the answer can tell them apart.
Json BytesJson(const std::optional<srp::Bytes>& bytes) {
  if (!bytes) return nullptr;
  return base::Base64Encode(*bytes);
}

// Copies by length, byte for byte, so zero bytes inside the value are kept and do not end it.
srp::Bytes AsBytes(const std::string& text) { return srp::Bytes(text.begin(), text.end()); }

// Reads the one byte-string key of a client record.
base::Result<srp::Bytes> ReadBytes(std::string_view text, std::string_view key) {
  auto record = JsonRecord::Parse(text);
  if (!record) return base::Unexpected(record.error());
  auto bytes = record->Bytes(key);
  if (!bytes) return base::Unexpected(bytes.error());
  return AsBytes(*bytes);
}

}  // namespace

base::Result<authRequest> authRequest::Parse(std::string_view text) {
  auto record = JsonRecord::Parse(text);
  if (!record) return base::Unexpected(record.error());
  auto username = record->String("username");
  if (!username) return base::Unexpected(username.error());
  return authRequest{std::move(*username)};
}

Json authResponse::ToJson() const {
  Json json = ResponseWithError::ToJson();
  json["s_base64"] = BytesJson(s);
  json["user_id"] = user_id;
  json["hash_type"] = hash_type;
  json["hash_meta"] = hash_meta;
  json["account"] = account;
  // Only when true: the answer of a sign-in without a second factor stays as it was.
  if (code_required) json["code_required"] = true;
  return json;
}

base::Result<exchangePartialKeyRequest> exchangePartialKeyRequest::Parse(std::string_view text) {
  auto a = ReadBytes(text, "A_base64");
  if (!a) return base::Unexpected(a.error());
  return exchangePartialKeyRequest{std::move(*a)};
}

Json exchangePartialKeyResponse::ToJson() const {
  Json json = ResponseWithError::ToJson();
  json["B_base64"] = BytesJson(B);
  return json;
}

// Both byte strings are taken from one parsed record; ReadBytes would parse the text again for
// each key. M is read first, so its error is the one returned when both are bad.
base::Result<challengeKeyRequest> challengeKeyRequest::Parse(std::string_view text) {
  auto record = JsonRecord::Parse(text);
  if (!record) return base::Unexpected(record.error());
  auto m = record->Bytes("M_base64");
  if (!m) return base::Unexpected(m.error());
  auto code = record->Bytes("code_base64");
  if (!code) return base::Unexpected(code.error());
  return challengeKeyRequest{AsBytes(*m), AsBytes(*code)};
}

Json challengeKeyResponse::ToJson() const {
  Json json = ResponseWithError::ToJson();
  json["server_M_base64"] = BytesJson(server_M);
  return json;
}

base::Result<doubleCheckRequest> doubleCheckRequest::Parse(std::string_view text) {
  auto record = JsonRecord::Parse(text);
  if (!record) return base::Unexpected(record.error());
  auto check = record->Bool("check");
  if (!check) return base::Unexpected(check.error());
  return doubleCheckRequest{*check};
}

}  // namespace z7::ipc::handler
