// Windows keeps its local accounts in the security accounts manager (netapi32). Wine has no
// such manager (NetUserSetInfo ends the process there): under wine the account platform is
// never asked of it, and answers that its accounts are not available.
#include "lib/base/win32.h"
#include "lib/user/platform/account_platform.h"
#include "lib/user/platform/log.h"
#include "lib/user/platform/unavailable_accounts.h"

namespace z7::user::platform {
namespace {

const base::Error& ErrAccountsUnderWine() {
  static const base::Error error("local accounts are not available under wine");
  return error;
}

}  // namespace

std::unique_ptr<UserInterface> MakeAccountPlatform(const utils::SystemRoot&) {
  if (const auto& wine = base::WineVersion()) {
    Log().Warn("running under wine {}: {}", *wine, ErrAccountsUnderWine());
    return std::make_unique<UnavailableAccounts>(ErrAccountsUnderWine());
  }
  return std::make_unique<UnavailableAccounts>(base::NotYetPorted(
      "the account platform", "NetUserGetInfo, NetUserSetInfo, NetLocalGroup* and WTSEnumerateSessions"));
}

}  // namespace z7::user::platform
