// The second factor of a sign-in: the one-time code of the user's directory key, sent with the
// password's proof. The setting "second_factor" says who needs one: "off" (nobody, the
// default), "with_key" (users whose record carries a key) or "everyone" (a user without a
// usable key cannot sign in). A code is accepted within one step of drift and only once per
// user: the last accepted step of each user is kept in a file of the data folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/crypto/one_time_code.h"
#include "lib/user/context/user_ctx.h"
#include "lib/utils/config_manager.h"

namespace z7::ipc::handler {

inline constexpr std::string_view kSecondFactorKey = "second_factor";
// The file of the last accepted steps, in the data folder.
inline constexpr std::string_view kCodeStepsFile = "signin_code_steps";
// The record cannot give the code the setting asks for.
const base::Error& ErrNoSecondFactor();

class SecondFactor {
 public:
  // Told the user name of a sign-in whose password was right and whose code was not (`reused`
  // when the code was right but used already).
  using Refusals = std::function<void(const std::string& username, bool reused)>;

  // `steps_path` keeps the last accepted steps (made when needed).
  SecondFactor(utils::ConfigManager& settings, std::string steps_path, Refusals refused,
               base::WallClock now = &std::chrono::system_clock::now);

  // The key whose code a sign-in of the record needs, none when it needs no code;
  // ErrNoSecondFactor (wrapped with the reason) when the setting asks for a code that the
  // record's key cannot give.
  base::Result<std::optional<crypto::OneTimeKey>> Needed(const user::UserCtx& record);

  // A code judged against the record's key: the step it is for, or why it is none.
  struct Judged {
    enum class Kind { kRight, kWrong, kUsed } kind = Kind::kWrong;
    std::int64_t step = 0;
  };
  Judged Judge(const user::UserCtx& record, const crypto::OneTimeKey& key, std::string_view code);
  // Takes the step of a right code for the user; false when another sign-in took it, or a later
  // one, first.
  bool Take(const user::UserCtx& record, std::int64_t step);
  // Tells of a refused code (a right password with it).
  void Refused(const user::UserCtx& record, Judged::Kind kind);

 private:
  void Append(const std::string& user_id, std::int64_t step);  // mu_ held
  void Compact();                                              // at construction

  utils::ConfigManager& settings_;
  const std::string stepsPath_;
  Refusals refused_;
  base::WallClock now_;
  std::mutex mu_;
  std::map<std::string, std::int64_t> lastSteps_;  // by user id; guarded by mu_
};

}  // namespace z7::ipc::handler
