// Reading the agent's answers: one frame, one JSON object whose `success` says whether the
// request succeeded and whose error record (under `error` in the handshake, under `data` in
// an action's answer) gives the code and reason otherwise.
#pragma once

#include <string_view>

#include "lib/base/error.h"
#include "lib/ipc/channel.h"
#include "lib/ipc/json_record.h"

namespace z7::signin {

// The next answer, if it says success; a failure answer becomes AnswerError of its code and
// reason, the end of input ErrAgentClosed, a body that is not a JSON object ErrProtocol.
base::Result<ipc::JsonRecord> ReadAnswer(ipc::IChannel& channel, std::string_view error_key);

// Encodes the record and writes it as one frame.
base::Result<void> WriteRecord(ipc::IChannel& channel, const ipc::Json& record);

}  // namespace z7::signin
