// A brake on password guessing: after a few failed sign-ins of a directory user in a row, each
// further attempt of that user is judged only once a delay that doubles up to a ceiling has
// passed since the last failure; an attempt before that is answered at once with the time
// left, and never judged. A correct password clears the count. The counts are kept in a file,
// so a restart of the agent does not clear them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"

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

// One directory user's failed sign-ins in a row, as the file keeps them.
struct FailureRecord {
  int failures = 0;
  std::int64_t last_failure = 0;  // milliseconds since 1970
};

// The records of a failure file's text: a text that is not a JSON object holds none
// (`readable` false), and an entry that is not a record (of the wrong type, or a negative
// count) is left out, its user id in `dropped`. Any text is read without failing.
struct FailureRecords {
  std::map<std::string, FailureRecord> records;
  std::vector<std::string> dropped;
  bool readable = true;
};
FailureRecords ParseFailureRecords(std::string_view text);

// The delay that `failures` failures in a row earn: none up to the free ones, then 1 s, 2 s,
// 4 s ... up to the ceiling.
std::chrono::seconds DelayAfter(int failures, const ThrottleSettings& settings);

class SignInThrottle {
 public:
  // `path` keeps the counts (created when needed); `on_throttled` is told the user name when
  // a user's failures first reach a delay. `now` tells the time the counts are dated by.
  SignInThrottle(std::string path, ThrottleSettings settings,
                 std::function<void(const std::string& username)> on_throttled = {},
                 base::WallClock now = &std::chrono::system_clock::now);

  // How long the user must still wait before an attempt of it is judged; zero when one may be
  // judged now. Never more than the delay its failures earned, even when the clock was set
  // back after the last failure.
  std::chrono::milliseconds TimeLeft(const std::string& user_id);

  enum class Verdict { kAccepted, kRefused, kThrottled };
  struct Judgement {
    Verdict verdict;
    std::chrono::milliseconds time_left{0};  // for kThrottled
  };
  // Judges one attempt whose proof was right or wrong, unless the user's delay has not passed
  // yet (kThrottled: nothing is counted). Parallel attempts of a user are judged one after the
  // other, each against the delay the ones before it earned.
  Judgement Judge(const std::string& user_id, const std::string& username, bool proof_right);

 private:
  // TimeLeft with the lock held; a failure dated after now is dated now.
  std::chrono::milliseconds TimeLeftLocked(const std::string& user_id);
  // Returns whether the user's failures have just reached a delay.
  bool RecordFailure(const std::string& user_id, const std::string& username);
  void RecordSuccess(const std::string& user_id);
  std::int64_t NowMillis() const;
  // The records as the file holds them (ParseFailureRecords); a missing file holds none.
  void Load();
  // Writes the records whole under a new name and moves it over the old file.
  void Save();

  const std::string path_;
  const ThrottleSettings settings_;
  const std::function<void(const std::string&)> onThrottled_;
  const base::WallClock now_;
  std::mutex mu_;
  std::map<std::string, FailureRecord> records_;
};

}  // namespace z7::ipc::handler
