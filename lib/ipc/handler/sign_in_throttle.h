// A brake on password guessing: after a few failed sign-ins of a directory user in a row, each
// further attempt of that user is judged only after a delay that doubles up to a ceiling, and
// one at a time. A correct password clears the count. The counts are kept in a file, so a
// restart of the agent does not clear them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "lib/base/signal.h"

namespace z7::ipc::handler {

struct ThrottleSettings {
  // Failures in a row that cost nothing.
  int free_failures = 3;
  // The longest delay; the first is one second.
  std::chrono::seconds max_delay{60};
};

// The configuration keys of the settings.
inline constexpr std::string_view kThrottleFreeFailuresKey = "signin_free_failures";
inline constexpr std::string_view kThrottleMaxDelayKey = "signin_max_delay_seconds";

// The delay that `failures` failures in a row earn: none up to the free ones, then 1 s, 2 s,
// 4 s ... up to the ceiling.
std::chrono::seconds DelayAfter(int failures, const ThrottleSettings& settings);

class SignInThrottle {
 public:
  // `path` keeps the counts (created when needed); `on_throttled` is told the user name when
  // a user's failures first reach a delay.
  SignInThrottle(std::string path, ThrottleSettings settings,
                 std::function<void(const std::string& username)> on_throttled = {});

  // One attempt's turn to be judged: while it lives no other attempt of the user is.
  class Turn {
   public:
    Turn(Turn&& other) noexcept : throttle_(other.throttle_), user_id_(std::move(other.user_id_)) {
      other.throttle_ = nullptr;
    }
    Turn& operator=(Turn&&) = delete;
    ~Turn();
    // The verdict; the last one given counts.
    void Failed(const std::string& username);
    void Succeeded();

   private:
    friend class SignInThrottle;
    Turn(SignInThrottle* throttle, std::string user_id) : throttle_(throttle), user_id_(std::move(user_id)) {}
    SignInThrottle* throttle_;
    std::string user_id_;
  };

  // Waits until no other attempt of the user is being judged and the delay that its failures
  // earned has passed; none when `stop` fires first.
  std::optional<Turn> Wait(const std::string& user_id, const base::Signal& stop);

 private:
  struct Record {
    int failures = 0;
    std::int64_t last_failure = 0;  // milliseconds since 1970
  };
  void Release(const std::string& user_id);
  void RecordFailure(const std::string& user_id, const std::string& username);
  void RecordSuccess(const std::string& user_id);
  // The records as the file holds them; a missing or unreadable file holds none.
  void Load();
  // Writes the records whole under a new name and moves it over the old file.
  void Save();

  const std::string path_;
  const ThrottleSettings settings_;
  const std::function<void(const std::string&)> onThrottled_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Record> records_;
  std::set<std::string> judging_;
};

}  // namespace z7::ipc::handler
