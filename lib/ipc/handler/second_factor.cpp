#include "lib/ipc/handler/second_factor.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "lib/base/fd_io.h"
#include "lib/base/strings.h"
#include "lib/crypto/one_time_code.h"
#include "lib/ipc/log.h"
#include "lib/utils/files.h"

namespace z7::ipc::handler {

const base::Error& ErrNoSecondFactor() {
  static const base::Error error("second factor required; the user has no usable key");
  return error;
}

// The file holds one line "<step> <user id>" for each accepted code, appended: a sign-in adds
// one short write and waits for no disk (a flush would double its cost). The system writes the
// line back within seconds, so a restart of the agent or of the PC keeps it; only a power loss
// in those seconds could forget a step, whose code could then be given again while current. A
// line cut short by a crash is left out. The file is written anew, compacted, at the start.
SecondFactor::SecondFactor(utils::ConfigManager& settings, std::string steps_path, Refusals refused,
                           base::WallClock now)
    : settings_(settings), stepsPath_(std::move(steps_path)), refused_(std::move(refused)), now_(std::move(now)) {
  auto text = base::ReadWholeFile(stepsPath_);
  if (!text) return;  // no code accepted yet
  size_t lines = 0;
  for (size_t at = 0; at < text->size();) {
    const size_t end = text->find('\n', at);
    if (end == std::string::npos) break;  // cut short
    const std::string_view line(text->data() + at, end - at);
    at = end + 1;
    ++lines;
    const size_t blank = line.find(' ');
    std::int64_t step = 0;
    const auto [number_end, ec] = std::from_chars(line.data(), line.data() + std::min(blank, line.size()), step);
    if (blank == std::string_view::npos || ec != std::errc() || number_end != line.data() + blank) continue;
    std::int64_t& last = lastSteps_.try_emplace(std::string(line.substr(blank + 1)), step).first->second;
    last = std::max(last, step);
  }
  if (lines > lastSteps_.size()) Compact();
}

base::Result<std::optional<crypto::OneTimeKey>> SecondFactor::Needed(const user::UserCtx& record) {
  // A value written with `echo` ends in a line feed.
  const auto setting = settings_.GetConfig(std::string(kSecondFactorKey));
  const std::string_view rule = setting ? base::TrimSpace(*setting) : std::string_view("off");
  if (rule != "with_key" && rule != "everyone") {
    if (rule != "off") Log().Warn("the setting {} is '{}', not off, with_key or everyone: off", kSecondFactorKey, rule);
    return std::nullopt;
  }
  if (record.TOTPKey.empty()) {
    if (rule == "with_key") return std::nullopt;
    return base::Unexpected(base::Errorf("{} ({} has no key)", ErrNoSecondFactor(), record.Username));
  }
  // A key that does not read could never give a code: refused now, whatever the rule.
  auto key = crypto::ParseOneTimeKey(record.TOTPKey);
  if (!key) {
    Log().Error("the one-time key of {} does not read ({})", record.Username, key.error());
    return base::Unexpected(base::Errorf("{} ({}'s key does not read)", ErrNoSecondFactor(), record.Username));
  }
  return std::move(*key);
}

SecondFactor::Judged SecondFactor::Judge(const user::UserCtx& record, const crypto::OneTimeKey& key,
                                         std::string_view code) {
  const auto step = crypto::AcceptedStep(key, code, now_(), std::nullopt);
  if (!step) return {};
  std::lock_guard lock(mu_);
  const auto last = lastSteps_.find(record.UserID);
  if (last != lastSteps_.end() && last->second >= *step) return {Judged::Kind::kUsed, *step};
  return {Judged::Kind::kRight, *step};
}

bool SecondFactor::Take(const user::UserCtx& record, std::int64_t step) {
  std::lock_guard lock(mu_);
  std::int64_t& last = lastSteps_.try_emplace(record.UserID, std::numeric_limits<std::int64_t>::min()).first->second;
  if (last >= step) return false;
  last = step;
  Append(record.UserID, step);
  return true;
}

void SecondFactor::Refused(const user::UserCtx& record, Judged::Kind kind) {
  const bool reused = kind == Judged::Kind::kUsed;
  Log().Warn("sign-in of '{}' refused: {} verification code", record.Username, reused ? "a used" : "a wrong");
  if (refused_) refused_(record.Username, reused);
}

void SecondFactor::Append(const std::string& user_id, std::int64_t step) {
  const std::string line = fmt::format("{} {}\n", step, user_id);
  auto written =
      utils::WriteFile(stepsPath_, line, O_WRONLY | O_CREAT | O_APPEND, 0600, utils::Flush::kLeftToTheSystem);
  if (!written) Log().Error("keep the accepted code step of {} in {}: {}", user_id, stepsPath_, written.error());
}

void SecondFactor::Compact() {
  std::string text;
  for (const auto& [user_id, step] : lastSteps_) text += fmt::format("{} {}\n", step, user_id);
  if (auto replaced = utils::ReplaceFile(stepsPath_, text, 0600); !replaced) {
    Log().Error("compact the accepted code steps in {}: {}", stepsPath_, replaced.error());
  }
}

}  // namespace z7::ipc::handler
