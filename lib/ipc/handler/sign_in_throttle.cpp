/*
 * Makes each sign-in attempt take a turn: Wait blocks until the user has no other attempt in
 * progress and the delay is over, the caller reports the verdict on the Turn, and its destructor
 * lets the next one in. One mutex guards the failure records and the set of users being judged,
 * and one condition variable serves the waiters of all users. The verdict has to come before the
 * Turn ends, or the next attempt is timed by the old count.
 */
#include "lib/ipc/handler/sign_in_throttle.h"

#include <fcntl.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "lib/base/fd_io.h"
#include "lib/ipc/log.h"
#include "lib/utils/files.h"

namespace z7::ipc::handler {
namespace {

std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::chrono::seconds DelayAfter(int failures, const ThrottleSettings& settings) {
  const int over = failures - settings.free_failures;
  if (over <= 0) return std::chrono::seconds(0);
  // 2^(over-1) seconds, without overflowing before the ceiling applies.
  std::chrono::seconds delay(1);
  for (int i = 1; i < over && delay < settings.max_delay; ++i) delay *= 2;
  // With 3 free failures and a ceiling of 60 s, the 4th failure gives 1 s, the 5th 2 s and the 9th
  // 32 s; the 10th doubles to 64 s and is cut to 60 s here.
  return std::min(delay, settings.max_delay);
}

SignInThrottle::SignInThrottle(std::string path, ThrottleSettings settings,
                               std::function<void(const std::string&)> on_throttled)
    : path_(std::move(path)), settings_(settings), onThrottled_(std::move(on_throttled)) {
  Load();
}

std::optional<SignInThrottle::Turn> SignInThrottle::Wait(const std::string& user_id, const base::Signal& stop) {
  // Made before the lock is taken and ended after it is released: the signal calls back with
  // its own lock held.
  base::Signal::Subscription wake(&stop, [this] {
    // Holding mu_ keeps this notification from falling between a waiter's check of stop and its
    // wait, where it would be lost.
    std::lock_guard guard(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  while (!stop.Fired()) {
    if (!judging_.contains(user_id)) {
      const auto found = records_.find(user_id);
      const std::int64_t ready_at =
          found == records_.end()
              ? 0
              : found->second.last_failure +
                    std::chrono::milliseconds(DelayAfter(found->second.failures, settings_)).count();
      const std::int64_t now = NowMillis();
      if (now >= ready_at) {
        judging_.insert(user_id);
        // The temporary Turn is destroyed while mu_ is still held. Moving it into the result
        // clears its throttle_, so its destructor skips Release, which would lock mu_ a second
        // time.
        return Turn(this, user_id);
      }
      cv_.wait_for(lock, std::chrono::milliseconds(ready_at - now));
    } else {
      cv_.wait(lock);
    }
  }
  return std::nullopt;
}

SignInThrottle::Turn::~Turn() {
  if (throttle_ != nullptr) throttle_->Release(user_id_);
}

void SignInThrottle::Turn::Failed(const std::string& username) { throttle_->RecordFailure(user_id_, username); }

void SignInThrottle::Turn::Succeeded() { throttle_->RecordSuccess(user_id_); }

void SignInThrottle::Release(const std::string& user_id) {
  std::lock_guard lock(mu_);
  judging_.erase(user_id);
  // Wakes everyone because waiters of different users share cv_; a single wake-up could go to
  // another user's attempt, which would just wait again.
  cv_.notify_all();
}

void SignInThrottle::RecordFailure(const std::string& user_id, const std::string& username) {
  bool throttled_now = false;
  {
    std::lock_guard lock(mu_);
    Record& record = records_[user_id];
    ++record.failures;
    record.last_failure = NowMillis();
    // Equality, not greater-than, so the callback runs once per streak: at the 4th failure with 3
    // free ones, not at the 5th.
    throttled_now = record.failures == settings_.free_failures + 1;
    if (record.failures > settings_.free_failures) {
      Log().Warn("{} failed sign-ins of '{}' in a row: the next is answered after {} s", record.failures, username,
                 DelayAfter(record.failures, settings_).count());
    }
    Save();
  }
  // Called after mu_ is released, so a slow callback does not hold up other users.
  if (throttled_now && onThrottled_) onThrottled_(username);
}

void SignInThrottle::RecordSuccess(const std::string& user_id) {
  std::lock_guard lock(mu_);
  // A user without failures has no record, so an ordinary sign-in writes no file.
  if (records_.erase(user_id) > 0) Save();
}

void SignInThrottle::Load() {
  auto text = base::ReadWholeFile(path_);
  if (!text) return;
  const auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) {
    Log().Error("sign-in failure counts in {} are unreadable; starting from none", path_);
    return;
  }
  for (const auto& [user_id, entry] : json.items()) {
    const auto failures = entry.value("failures", nlohmann::json());
    const auto last = entry.value("last_failure", nlohmann::json());
    if (!failures.is_number_integer() || !last.is_number_integer()) continue;
    records_[user_id] = Record{failures.get<int>(), last.get<std::int64_t>()};
  }
}

void SignInThrottle::Save() {
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [user_id, record] : records_) {
    json[user_id] = {{"failures", record.failures}, {"last_failure", record.last_failure}};
  }
  const std::string next = path_ + ".new";
  auto written = utils::WriteFile(next, json.dump(), utils::kWriteWholeFile, 0600);
  std::error_code moved;
  // Moved only after a complete write, so a failed write leaves the old counts in place.
  if (written) std::filesystem::rename(next, path_, moved);
  if (!written || moved) {
    Log().Error("save sign-in failure counts to {}: {}", path_, written ? moved.message() : written.error().message());
  }
}

}  // namespace z7::ipc::handler
