/*
 * Decides whether a sign-in attempt is judged now, from a per-user count of failures in a row and
 * the time of the last one. The constructor loads the counts from the file; from then on decisions
 * read the map in memory, and a change to it is followed by rewriting the file whole. TimeLeft and
 * Judge take the mutex, and the helpers they call expect it to be held already, since it is not
 * recursive.
 */
#include "lib/ipc/handler/sign_in_throttle.h"

#include <algorithm>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "lib/base/fd_io.h"
#include "lib/ipc/log.h"
#include "lib/utils/files.h"

namespace z7::ipc::handler {

namespace {

// The entry's integer under `key`, when it is one that 64 signed bits hold.
std::optional<std::int64_t> IntegerOf(const nlohmann::json& entry, std::string_view key) {
  const auto found = entry.find(key);
  if (found == entry.end() || !found->is_number_integer()) return std::nullopt;
  // Checked before the conversion below, which would wrap: 18446744073709551615 would come out as
  // -1.
  if (found->is_number_unsigned() &&
      found->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return found->get<std::int64_t>();
}

}  // namespace

FailureRecords ParseFailureRecords(std::string_view text) {
  FailureRecords read;
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, malformed text parses to a discarded value, which is no object either, so
  // one test covers both cases.
  if (!json.is_object()) {
    read.readable = false;
    return read;
  }
  for (const auto& [user_id, entry] : json.items()) {
    const auto failures = entry.is_object() ? IntegerOf(entry, "failures") : std::nullopt;
    const auto last = entry.is_object() ? IntegerOf(entry, "last_failure") : std::nullopt;
    // Anything else was not written by the agent.
    if (!failures || !last || *failures < 0 || *failures > std::numeric_limits<int>::max()) {
      read.dropped.push_back(user_id);
      continue;
    }
    // The range check above makes this narrowing lossless. A time in the future is kept here and
    // corrected by TimeLeftLocked.
    read.records[user_id] = FailureRecord{static_cast<int>(*failures), *last};
  }
  return read;
}

std::chrono::seconds DelayAfter(int failures, const ThrottleSettings& settings) {
  const int over = failures - settings.free_failures;
  if (over <= 0) return std::chrono::seconds(0);
  // 2^(over-1) seconds, without overflowing before the ceiling applies.
  std::chrono::seconds delay(1);
  // Doubles over - 1 times at most. With 3 free failures and a 60 s ceiling, 6 failures give 1, 2,
  // 4 s; 10 or 1000 failures stop at 64, which the minimum below cuts to 60.
  for (int i = 1; i < over && delay < settings.max_delay; ++i) delay *= 2;
  return std::min(delay, settings.max_delay);
}

SignInThrottle::SignInThrottle(std::string path, ThrottleSettings settings,
                               std::function<void(const std::string&)> on_throttled, base::WallClock now)
    : path_(std::move(path)), settings_(settings), onThrottled_(std::move(on_throttled)), now_(std::move(now)) {
  Load();
}

std::int64_t SignInThrottle::NowMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch()).count();
}

std::chrono::milliseconds SignInThrottle::TimeLeft(const std::string& user_id) {
  std::lock_guard lock(mu_);
  return TimeLeftLocked(user_id);
}

std::chrono::milliseconds SignInThrottle::TimeLeftLocked(const std::string& user_id) {
  const auto found = records_.find(user_id);
  if (found == records_.end()) return std::chrono::milliseconds(0);
  FailureRecord& record = found->second;
  const std::int64_t now = NowMillis();
  if (record.last_failure > now) {
    // The clock went back (or the file says so): the delay runs from now, not from a time
    // that may be years ahead.
    record.last_failure = now;
    // Without saving, a restart while the clock is still behind would read the future date again
    // and start the delay over.
    Save();
  }
  const std::int64_t delay = std::chrono::milliseconds(DelayAfter(record.failures, settings_)).count();
  // With a delay of 1000 ms and 400 ms elapsed, 600 ms are left; once the delay has passed, the
  // difference goes negative and is held at zero.
  return std::chrono::milliseconds(std::max<std::int64_t>(0, delay - (now - record.last_failure)));
}

SignInThrottle::Judgement SignInThrottle::Judge(const std::string& user_id, const std::string& username,
                                                bool proof_right) {
  bool throttled_now = false;
  {
    // Held from the check to the recorded outcome: otherwise parallel guesses could all see no
    // delay before one of them is counted.
    std::lock_guard lock(mu_);
    if (const auto left = TimeLeftLocked(user_id); left > std::chrono::milliseconds(0)) {
      return {Verdict::kThrottled, left};
    }
    if (proof_right) {
      RecordSuccess(user_id);
      return {Verdict::kAccepted};
    }
    throttled_now = RecordFailure(user_id, username);
  }
  // Called after the lock is released, so the callback may use this throttle without deadlock.
  if (throttled_now && onThrottled_) onThrottled_(username);
  return {Verdict::kRefused};
}

bool SignInThrottle::RecordFailure(const std::string& user_id, const std::string& username) {
  FailureRecord& record = records_[user_id];
  // Stops at the largest int, which ParseFailureRecords still accepts.
  if (record.failures < std::numeric_limits<int>::max()) ++record.failures;
  record.last_failure = NowMillis();
  if (record.failures > settings_.free_failures) {
    Log().Warn("{} failed sign-ins of '{}' in a row: the next is judged after {} s", record.failures, username,
               DelayAfter(record.failures, settings_).count());
  }
  Save();
  // Equality makes this true once per run of failures: with 2 free, on the third but not the
  // fourth.
  return record.failures == settings_.free_failures + 1;
}

void SignInThrottle::RecordSuccess(const std::string& user_id) {
  // A user without failures signs in without a file write.
  if (records_.erase(user_id) > 0) Save();
}

void SignInThrottle::Load() {
  auto text = base::ReadWholeFile(path_);
  if (!text) return;
  FailureRecords read = ParseFailureRecords(*text);
  if (!read.readable) {
    Log().Error("sign-in failure counts in {} are unreadable; starting from none", path_);
    return;
  }
  for (const std::string& user_id : read.dropped) {
    Log().Warn("sign-in failure count of '{}' in {} is not a count; left out", user_id, path_);
  }
  records_ = std::move(read.records);
}

void SignInThrottle::Save() {
  // Starts as an object so that an empty map is written as {} and not null, which Load would
  // report as unreadable.
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [user_id, record] : records_) {
    json[user_id] = {{"failures", record.failures}, {"last_failure", record.last_failure}};
  }
  // A user id that is not UTF-8 is written with replacement characters rather than throwing.
  const std::string text = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // A failed write is only logged: the counts in memory still apply, but a restart would load the
  // older file.
  if (auto replaced = utils::ReplaceFile(path_, text, 0600); !replaced) {
    Log().Error("save sign-in failure counts to {}: {}", path_, replaced.error());
  }
}

}  // namespace z7::ipc::handler
