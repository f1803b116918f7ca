/*
 * Turns one frame from the agent into either a parsed record or one of the client's fixed errors,
 * and sends records the other way. Anything that does not have the expected shape becomes
 * ErrProtocol with the detail in brackets, while channel errors pass through unchanged.
 */
#include "tools/signin/client/answer.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "lib/ipc/envelope.h"
#include "tools/signin/client/errors.h"

namespace z7::signin {

base::Result<ipc::JsonRecord> ReadAnswer(ipc::IChannel& channel, std::string_view error_key) {
  auto frame = channel.Read();
  if (!frame) return base::Unexpected(frame.error());
  // The read worked but brought no frame: the input has ended.
  if (!*frame) return base::Unexpected(ErrAgentClosed());
  auto answer = ipc::JsonRecord::Parse(**frame);
  if (!answer) return base::Unexpected(base::Errorf("{} ({})", ErrProtocol(), answer.error()));
  auto success = answer->Bool("success");
  if (!success) return base::Unexpected(base::Errorf("{} ({})", ErrProtocol(), success.error()));
  if (*success) return answer;

  const ipc::Json* error = answer->Find(error_key);
  if (error == nullptr || !error->is_object()) {
    // "add_activity" answers a failure with an empty result: no code to tell.
    return base::Unexpected(AnswerError(ipc::code::kFailure, "no reason given"));
  }
  // Parsed again from its own text so that the nested object gets the same typed, checked getters.
  // If that fails, code and reason both carry the parse error.
  auto record = ipc::JsonRecord::Parse(error->dump());
  auto code = record ? record->Int("code") : base::Result<std::int64_t>(base::Unexpected(record.error()));
  auto reason = record ? record->String("reason") : base::Result<std::string>(base::Unexpected(record.error()));
  if (!code || !reason) {
    return base::Unexpected(base::Errorf("{} (error record: {})", ErrProtocol(), code ? reason.error() : code.error()));
  }
  // Here the agent's reason is dropped in favour of the wait, which RetryAfter can read back. A
  // missing key, 0 or -5 gives 1 second; 30 stays 30.
  if (*code == ipc::code::kThrottled) {
    // The wait is told in its own key; an agent that leaves it out asks for at least a second.
    const auto seconds = answer->Int(ipc::kRetryAfterKey);
    return base::Unexpected(ThrottledError(std::chrono::seconds(std::max<std::int64_t>(1, seconds.value_or(1)))));
  }
  return base::Unexpected(AnswerError(static_cast<int>(*code), *reason));
}

base::Result<void> WriteRecord(ipc::IChannel& channel, const ipc::Json& record) {
  auto body = ipc::EncodeJson(record);
  if (!body) return base::Unexpected(body.error());
  return channel.Write(*body);
}

}  // namespace z7::signin
