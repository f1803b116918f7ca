/*
 * Splits a request body into its action and the JSON text of its data, and builds the error heads
 * of answers. Both other setters end in SetErrorCode; ToJson then makes the record that EncodeJson
 * can turn into text.
 */
#include "lib/ipc/envelope.h"

#include <algorithm>

#include <fmt/format.h>

#include "lib/ipc/json_record.h"
#include "lib/login_manager/errors.h"

namespace z7::ipc {

base::Result<Request> ParseRequest(std::string_view body) {
  auto record = JsonRecord::Parse(body);
  if (!record) return base::Unexpected(record.error());
  auto action = record->String("action");
  if (!action) return base::Unexpected(action.error());
  Request request{.action = std::move(*action), .data = {}};
  // Serialised anew from the parsed value, so spacing can differ from the received body.
  if (const Json* data = record->Find("data")) request.data = data->dump();
  return request;
}

void ResponseWithError::SetErrorCode(int error_code, std::string reason) {
  success = false;
  error.code = error_code;
  error.reason = std::move(reason);
}

// Even with no `err` and code 0, `success` ends up false; a caller reporting success sets it
// afterwards.
void ResponseWithError::SetError(const std::optional<base::Error>& err, std::string reason) {
  int error_code = code::kNoError;
  if (err) {
    error_code = err->Is(login_manager::ErrUserForbidden())         ? code::kUserForbidden
                 : err->Is(login_manager::ErrLoginRequestTimeout()) ? code::kLoginTimeout
                                                                    : code::kFailure;
  }
  SetErrorCode(error_code, std::move(reason));
}

void ResponseWithError::SetThrottled(std::chrono::milliseconds time_left) {
  // Rounds up so the wait is never understated: 1200 ms gives 2, and zero or less gives 1.
  const std::int64_t seconds = std::max<std::int64_t>(1, (time_left.count() + 999) / 1000);
  SetErrorCode(code::kThrottled, fmt::format("too many failed sign-ins, try again in {} s", seconds));
  retry_after_s = seconds;
}

Json ResponseWithError::ToJson() const {
  Json json{{"success", success}, {"error", error.ToJson()}};
  if (retry_after_s) json[std::string(kRetryAfterKey)] = *retry_after_s;
  return json;
}

base::Result<std::string> EncodeJson(const Json& record) {
  try {
    // Invalid UTF-8 in a string makes dump() throw; callers get an error result instead.
    return record.dump();
  } catch (const Json::exception& e) {
    return base::Unexpected(base::Errorf("encode JSON ({})", e.what()));
  }
}

}  // namespace z7::ipc
