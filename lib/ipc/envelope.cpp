#include "lib/ipc/envelope.h"

#include <strings.h>

namespace z7::ipc {

const base::Error& ErrUserForbidden() {
  static const base::Error err("user forbidden");
  return err;
}

const base::Error& ErrLoginRequestTimeout() {
  static const base::Error err("login request timeout");
  return err;
}

namespace {

bool SameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

base::Result<Request> ParseRequest(std::string_view body) {
  Json parsed = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return base::Unexpected(base::Error("body is not JSON"));
  if (!parsed.is_object()) return base::Unexpected(base::Errorf("request is a JSON {}, not an object", parsed.type_name()));
  Request request;
  // In document order, so that of two keys differing only in case the later one counts.
  for (const auto& [key, value] : parsed.items()) {
    if (SameKey(key, "action")) {
      if (value.is_string()) {
        request.action = value.get<std::string>();
      } else if (!value.is_null()) {
        return base::Unexpected(base::Errorf("action is a JSON {}, not a string", value.type_name()));
      }
    } else if (SameKey(key, "data")) {
      request.data = value.dump();
    }
  }
  return request;
}

void ResponseWithError::SetErrorCode(int error_code, std::string reason) {
  success = false;
  error.code = error_code;
  error.reason = std::move(reason);
}

void ResponseWithError::SetError(const std::optional<base::Error>& err, std::string reason) {
  int error_code = code::kNoError;
  if (err) {
    error_code = err->Is(ErrUserForbidden())         ? code::kUserForbidden
                 : err->Is(ErrLoginRequestTimeout()) ? code::kLoginTimeout
                                                     : code::kFailure;
  }
  SetErrorCode(error_code, std::move(reason));
}

base::Result<std::string> EncodeJson(const Json& record) {
  try {
    return record.dump();
  } catch (const Json::exception& e) {
    return base::Unexpected(base::Errorf("encode JSON ({})", e.what()));
  }
}

}  // namespace z7::ipc
