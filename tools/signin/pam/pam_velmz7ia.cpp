// pam_velmz7ia.so: PAM's way to a directory user's password through the agent. `auth` proves
// the password over the agent's socket (online from the directory, offline from the
// agent's verifier store); `account` asks whether the directory lets the user sign in now.
// Users the agent does not serve are answered PAM_USER_UNKNOWN, an agent that cannot
// answer PAM_AUTHINFO_UNAVAIL, so that the stack hands both to pam_unix. The password is
// PAM's own item; nothing derived from it outlives the call.
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <syslog.h>

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "lib/ipc/log.h"
#include "tools/signin/client/agent_client.h"
#include "tools/signin/pam/module_options.h"
#include "tools/signin/pam/pam_results.h"

#define Z7_PAM_ENTRY extern "C" __attribute__((visibility("default")))

namespace z7::signin::pam {
namespace {

// What a failed sign-in costs, in microseconds: pam_unix's 2 seconds.
constexpr unsigned int kFailDelayMicroseconds = 2'000'000;

// pam_get_data keys: the user this module signed in during `auth`, the user the agent does not
// serve, and the user it could not answer for, so that `account` in the same transaction need
// not ask the agent again.
constexpr const char* kSignedInKey = "velmz7ia_signed_in_user";
constexpr const char* kNotServedKey = "velmz7ia_not_served_user";
constexpr const char* kUnavailableKey = "velmz7ia_unavailable_user";

// Lines of the socket layer go to syslog, never to the standard output of the program
// that loaded the module (a terminal, or a protocol stream in sshd).
class SyslogSink : public logger::Sink {
 public:
  void Write(std::string_view line) override {
    ::syslog(LOG_AUTHPRIV | LOG_ERR, "pam_velmz7ia: %.*s", static_cast<int>(line.size()), line.data());
  }
};

void RouteSocketLog() {
  static const std::shared_ptr<logger::Sink> sink = std::make_shared<SyslogSink>();
  ipc::Log().SetSink(sink);
}

void FreeUserName(pam_handle_t*, void* data, int) { std::free(data); }

// Keeps the user's name under `key` for the rest of the transaction.
void Remember(pam_handle_t* pamh, const char* key, const char* user) {
  if (char* copy = strdup(user); copy == nullptr || pam_set_data(pamh, key, copy, FreeUserName) != PAM_SUCCESS) {
    std::free(copy);
  }
}

// Whether `key` holds this very user's name in this transaction.
bool Remembered(pam_handle_t* pamh, const char* key, const char* user) {
  const void* data = nullptr;
  return pam_get_data(pamh, key, &data) == PAM_SUCCESS && data != nullptr &&
         std::strcmp(static_cast<const char*>(data), user) == 0;
}

// Logs the outcome and shows its message; returns its result.
int Finish(pam_handle_t* pamh, int flags, const ModuleOptions& options, const char* phase, const char* user,
           const base::Error& err, const Outcome& outcome) {
  if (options.debug || outcome.priority <= LOG_NOTICE) {
    pam_syslog(pamh, outcome.priority, "%s for %s: %s", phase, user, err.message().c_str());
  }
  if (!outcome.message.empty() && (flags & PAM_SILENT) == 0) pam_error(pamh, "%s", outcome.message.c_str());
  return outcome.result;
}

struct Call {
  ModuleOptions options;
  const char* user = nullptr;
};

// The options and the user name; a PAM failure when there is no user to ask about.
int Begin(pam_handle_t* pamh, int argc, const char** argv, Call& call) {
  RouteSocketLog();
  call.options = ParseModuleOptions(argc, argv);
  for (const std::string& arg : call.options.unknown) pam_syslog(pamh, LOG_WARNING, "unknown option '%s'", arg.c_str());
  const int got = pam_get_user(pamh, &call.user, nullptr);
  if (got != PAM_SUCCESS) return got;
  if (call.user == nullptr || *call.user == '\0') return PAM_USER_UNKNOWN;
  return PAM_SUCCESS;
}

base::Result<std::unique_ptr<AgentClient>> ConnectAgent(const ModuleOptions& options) {
  return AgentClient::Connect({options.socket_path, options.timeout});
}

int Authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  Call call;
  if (const int begun = Begin(pamh, argc, argv, call); begun != PAM_SUCCESS) return begun;
  const char* phase = "auth";
  // A failed attempt costs the caller this much, as with pam_unix.
  (void)pam_fail_delay(pamh, kFailDelayMicroseconds);

  // The password first, whoever the user is: what the agent knows of a name (a directory
  // user, disabled, staged ...) is told to nobody who has not proven the password.
  const char* password = nullptr;
  const int got = pam_get_authtok(pamh, PAM_AUTHTOK, &password, nullptr);
  if (got != PAM_SUCCESS) {
    pam_syslog(pamh, LOG_ERR, "auth for %s: no password (%s)", call.user, pam_strerror(pamh, got));
    return got == PAM_CONV_AGAIN ? PAM_INCOMPLETE : got;
  }
  if (password == nullptr) {
    pam_syslog(pamh, LOG_ERR, "auth for %s: no password", call.user);
    return PAM_AUTH_ERR;
  }
  // An empty password never reaches the agent without nullok (and never when the application
  // forbids one): it is not this module's to judge, and goes on to the next, as it would
  // without the agent (pam_unix nullok accepts it for a local account that has none).
  const bool empty_allowed = call.options.nullok && (flags & PAM_DISALLOW_NULL_AUTHTOK) == 0;
  if (*password == '\0' && !empty_allowed) {
    if (call.options.debug) pam_syslog(pamh, LOG_NOTICE, "auth for %s: empty password, not for the agent", call.user);
    return PAM_AUTHINFO_UNAVAIL;
  }

  // What hands the user on is remembered for the account phase.
  auto handed_on = [&](const base::Error& err) {
    const Outcome outcome = AuthOutcome(err);
    if (outcome.result == PAM_USER_UNKNOWN) Remember(pamh, kNotServedKey, call.user);
    if (outcome.result == PAM_AUTHINFO_UNAVAIL) Remember(pamh, kUnavailableKey, call.user);
    return Finish(pamh, flags, call.options, phase, call.user, err, outcome);
  };
  auto client = ConnectAgent(call.options);
  if (!client) return handed_on(client.error());
  auto user = (*client)->LookUp(call.user);
  if (!user) return handed_on(user.error());
  // The proof opens only the very account that the directory user owns: another account that
  // differs in case, or root, is somebody else's and goes on to its own password.
  if (user->account != call.user) {
    pam_syslog(pamh, LOG_NOTICE, "auth for %s: not the account of directory user %s (its account: '%s')", call.user,
               user->user_id.c_str(), user->account.c_str());
    Remember(pamh, kNotServedKey, call.user);
    return PAM_USER_UNKNOWN;
  }
  // The second factor: asked for only once the agent has said that this user needs one.
  std::string code;
  if (user->code_required) {
    char* answer = nullptr;
    const int asked = pam_prompt(pamh, PAM_PROMPT_ECHO_ON, &answer, "Verification code: ");
    if (asked != PAM_SUCCESS || answer == nullptr) {
      std::free(answer);
      pam_syslog(pamh, LOG_ERR, "auth for %s: no verification code (%s)", call.user, pam_strerror(pamh, asked));
      return asked == PAM_CONV_AGAIN ? PAM_INCOMPLETE : PAM_AUTH_ERR;
    }
    code = answer;
    OPENSSL_cleanse(answer, code.size());
    std::free(answer);
  }
  auto proved = (*client)->CompleteSignIn(*user, password, code);
  if (!proved) return Finish(pamh, flags, call.options, phase, call.user, proved.error(), AuthOutcome(proved.error()));

  if (call.options.debug) pam_syslog(pamh, LOG_INFO, "auth for %s: signed in as %s", call.user, user->user_id.c_str());
  Remember(pamh, kSignedInKey, call.user);
  return PAM_SUCCESS;
}

int CheckAccount(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  Call call;
  if (const int begun = Begin(pamh, argc, argv, call); begun != PAM_SUCCESS) return begun;
  // One transaction asks the agent about a name once.
  if (Remembered(pamh, kSignedInKey, call.user)) return PAM_SUCCESS;  // the directory let this user in
  if (Remembered(pamh, kNotServedKey, call.user)) return PAM_USER_UNKNOWN;
  if (Remembered(pamh, kUnavailableKey, call.user)) return PAM_AUTHINFO_UNAVAIL;
  const char* phase = "account";
  auto client = ConnectAgent(call.options);
  if (!client)
    return Finish(pamh, flags, call.options, phase, call.user, client.error(), AccountOutcome(client.error()));
  auto user = (*client)->LookUp(call.user);
  if (!user) return Finish(pamh, flags, call.options, phase, call.user, user.error(), AccountOutcome(user.error()));
  if (user->account != call.user) return PAM_USER_UNKNOWN;  // somebody else's account: not ours to judge
  if (call.options.debug) pam_syslog(pamh, LOG_INFO, "account for %s: active in the directory", call.user);
  return PAM_SUCCESS;
}

}  // namespace
}  // namespace z7::signin::pam

// Nothing here may throw into the C caller: an exception becomes a service error.
Z7_PAM_ENTRY int pam_sm_authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  try {
    return z7::signin::pam::Authenticate(pamh, flags, argc, argv);
  } catch (...) {
    pam_syslog(pamh, LOG_CRIT, "auth: unexpected failure");
    return PAM_SERVICE_ERR;
  }
}

Z7_PAM_ENTRY int pam_sm_setcred(pam_handle_t*, int, int, const char**) { return PAM_SUCCESS; }

Z7_PAM_ENTRY int pam_sm_acct_mgmt(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  try {
    return z7::signin::pam::CheckAccount(pamh, flags, argc, argv);
  } catch (...) {
    pam_syslog(pamh, LOG_CRIT, "account: unexpected failure");
    return PAM_SERVICE_ERR;
  }
}
