#include "lib/ipc/handler/second_factor.h"

#include "lib/crypto/one_time_code.h"
#include "lib/ipc/log.h"

namespace z7::ipc::handler {

const base::Error& ErrNoSecondFactor() {
  static const base::Error error("second factor required; the user has no usable key");
  return error;
}

base::Result<bool> SecondFactor::Needed(const user::UserCtx& record) {
  const std::string rule = settings_.GetConfig(std::string(kSecondFactorKey)).value_or("off");
  if (rule != "with_key" && rule != "everyone") {
    if (rule != "off") Log().Warn("the setting {} is '{}', not off, with_key or everyone: off", kSecondFactorKey, rule);
    return false;
  }
  if (record.TOTPKey.empty()) {
    if (rule == "with_key") return false;
    return base::Unexpected(base::Errorf("{} ({} has no key)", ErrNoSecondFactor(), record.Username));
  }
  // A key that does not read could never give a code: refused now, whatever the rule.
  if (auto key = crypto::ParseOneTimeKey(record.TOTPKey); !key) {
    Log().Error("the one-time key of {} does not read ({})", record.Username, key.error());
    return base::Unexpected(base::Errorf("{} ({}'s key does not read)", ErrNoSecondFactor(), record.Username));
  }
  return true;
}

SecondFactor::Judged SecondFactor::Judge(const user::UserCtx& record, std::string_view code) {
  auto key = crypto::ParseOneTimeKey(record.TOTPKey);
  if (!key) return {};
  const auto now = now_();
  const auto step = crypto::AcceptedStep(*key, code, now, std::nullopt);
  if (!step) return {};
  auto last = store_.LastCodeStep(record.UserID);
  if (!last) {
    Log().Error("the last code step of {} cannot be read ({})", record.Username, last.error());
    return {};
  }
  if (*last && **last >= *step) return {Judged::Kind::kUsed, *step};
  return {Judged::Kind::kRight, *step};
}

bool SecondFactor::Take(const user::UserCtx& record, std::int64_t step) {
  auto taken = store_.TakeCodeStep(record.UserID, step);
  if (!taken) Log().Error("the code step of {} cannot be kept ({})", record.Username, taken.error());
  return taken && *taken;
}

void SecondFactor::Refused(const user::UserCtx& record, Judged::Kind kind) {
  const bool reused = kind == Judged::Kind::kUsed;
  Log().Warn("sign-in of '{}' refused: {} verification code", record.Username, reused ? "a used" : "a wrong");
  if (refused_) refused_(record.Username, reused);
}

}  // namespace z7::ipc::handler
