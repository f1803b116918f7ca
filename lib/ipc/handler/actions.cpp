/*
 * Answers the sign-in socket's actions: each one that takes data parses it as JSON and checks its
 * fields before it acts on the objects or callbacks given at construction. The connection switch
 * blocks its caller until the connected flag has the wanted state, while the readiness checks
 * answer at once. The random key handler keeps state between calls: Handle counts a use that
 * AfterHandle must give back, once, for the same response.
 */
#include "lib/logger/local_time.h"
#include "lib/ipc/handler/actions.h"

#include <chrono>
#include <ctime>

#include "lib/ipc/json_record.h"
#include "lib/ipc/log.h"

namespace z7::ipc::handler {
namespace {

constexpr std::chrono::milliseconds kWaitForever{-1};

Response Succeeded(Json data = Json::object()) {
  Response response;
  response.SetData(true, std::move(data));
  return response;
}

Response Failed(int error_code, std::string reason) {
  Response response;
  response.SetData(false, ErrorResult{error_code, std::move(reason)}.ToJson());
  return response;
}

// Parses the action's data; a failure is logged and answered with code 2 "request error".
base::Result<JsonRecord> ParseData(std::string_view data) {
  auto record = JsonRecord::Parse(data);
  if (!record) Log().Error("Fail to parse request ({})", record.error());
  return record;
}

// AfterHandle of the random key handler takes this code to mean that no use was counted, so a path
// past ++refCnt_ must answer with another code.
Response RequestError() { return Failed(code::kMalformedRequest, "request error"); }

}  // namespace

// For 1700000000123 the offset is looked up at second 1700000000, while the returned moment keeps
// the 123 ms. The offset belongs to the given moment, not to the time of the call.
db::ZonedTime FromUnixMillis(std::int64_t millis) {
  const std::chrono::sys_time<std::chrono::milliseconds> when{std::chrono::milliseconds(millis)};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  return {std::chrono::time_point_cast<std::chrono::nanoseconds>(when),
          std::chrono::seconds(logger::ToLocalTime(seconds).utc_offset_seconds)};
}

bool SetConnectedHandler::WaitConnected(bool wanted) const {
  return flags_.Wait(utils::kConnected, wanted, abort_, kWaitForever);
}

Response SetConnectedHandler::Handle(std::string_view data) {
  auto record = ParseData(data);
  if (!record) return RequestError();
  auto connected = record->Bool("connected");
  if (!connected) {
    Log().Error("Fail to parse request ({})", connected.error());
    return RequestError();
  }
  Log().Info("===== setconnected!!!! {}", *connected);
  bool reached = false;
  if (*connected) {
    flags_.set(false, {utils::kOfflineOnRequest});
    reached = WaitConnected(true);
  } else {
    // Going offline starts from an established connection, so a request that comes while
    // disconnected waits here. If the stop ends this wait, the offline flag stays untouched and
    // nothing is closed.
    reached = WaitConnected(true);
    if (reached) {
      // Set before the close, so that whoever notices the lost connection already finds the
      // offline request.
      flags_.set(true, {utils::kOfflineOnRequest});
      closeCloud_();
      reached = WaitConnected(false);
    }
  }
  // Only the service's stop ends a wait early.
  if (!reached) {
    Log().Warn("===== setconnected!!!! {} given up: service aborted", *connected);
    return Failed(code::kFailure, "internal error");
  }
  Log().Info("===== setconnected!!!! {} done", *connected);
  return Succeeded();
}

Response GetRandomKeyHandler::Handle(std::string_view data) {
  auto record = ParseData(data);
  if (!record) return RequestError();
  if (auto username = record->String("username"); !username) {  // read, and not used
    Log().Error("Fail to parse request ({})", username.error());
    return RequestError();
  }
  // Held through opening and encoding, so an overlapping request waits and then reuses the key
  // instead of opening it again.
  std::lock_guard guard(mux);
  // Counted before the key is opened: the failures below answer with kFailure, for which
  // AfterHandle also takes one off. Two overlapping requests go 0, 1, 2, 1, 0, and only the last
  // step drops the key.
  ++refCnt_;
  if (randomKey == nullptr) {
    auto opened = fetch_();
    if (!opened) {
      Log().Error("getMasterEncryptedKey ({})", opened.error());
      return Failed(code::kFailure, "db access error");
    }
    randomKey = std::move(*opened);
  }
  auto text = randomKey->NewBase64String();
  if (!text) {
    Log().Error("getMasterEncryptedKey ({})", text.error());
    return Failed(code::kFailure, "internal error");
  }
  return Succeeded(Json{{"key", std::string(*text)}});
}

void GetRandomKeyHandler::AfterHandle(const Response& response) {
  // Only a request that could not be parsed took no use of the key.
  if (!response.success && response.data.value("code", 0) == code::kMalformedRequest) return;
  std::lock_guard guard(mux);
  // Keeps the unsigned count from wrapping below zero.
  if (refCnt_ == 0) return;
  if (--refCnt_ == 0) randomKey.reset();  // the holder wipes its page
}

std::uint32_t GetRandomKeyHandler::refCnt() const {
  std::lock_guard guard(mux);
  return refCnt_;
}

Response CheckWebsocketConnectedHandler::Handle(std::string_view) {
  return Succeeded(Json{{"ready", flags_.Get(utils::kConnected)}});
}

Response CheckMasterKeyHandler::Handle(std::string_view) { return Succeeded(Json{{"ready", hasMasterKey_()}}); }

Response CheckLoginHandler::Handle(std::string_view data) {
  auto record = ParseData(data);
  if (!record) return RequestError();
  auto process_id = record->Uint("process_id");
  if (!process_id) {
    Log().Error("Fail to parse request ({})", process_id.error());
    return RequestError();
  }
  Log().Info("ProcessId={}", *process_id);
  notifyErrorFired_();
  return Succeeded();
}

Response AddActivityHandler::Handle(std::string_view data) {
  // This action's refusal carries an empty object, without the code and reason that RequestError
  // gives.
  Response failed;
  failed.SetData(false, Json::object());
  auto record = ParseData(data);
  if (!record) return failed;
  auto level = record->Int("level");
  auto log_time = record->Int("log_time");
  auto actor = record->String("actor");
  auto event = record->String("event");
  auto display_args = record->Strings("display_args");
  // All five reads are done first; the loop then logs the first failure in this order and answers.
  // error() is asked only of a read that failed.
  for (const base::Error* error :
       {level ? nullptr : &level.error(), log_time ? nullptr : &log_time.error(), actor ? nullptr : &actor.error(),
        event ? nullptr : &event.error(), display_args ? nullptr : &display_args.error()}) {
    if (error != nullptr) {
      Log().Error("Fail to parse request ({})", *error);
      return failed;
    }
  }
  activities_.AddToCache(static_cast<int>(*level), FromUnixMillis(*log_time), std::move(*actor), std::move(*event),
                         std::move(*display_args));
  return Succeeded();
}

}  // namespace z7::ipc::handler
