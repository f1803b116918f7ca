#include "lib/identity/identity.h"
#include "lib/ipc/handler/srp_handshake.h"

#include "lib/ipc/encrypted_channel.h"

#include "lib/user/platform/account_map.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <source_location>
#include <string>

#include "lib/ipc/handler/sign_in_params.h"
#include "lib/ipc/log.h"
#include "lib/ipc/respond.h"
#include "lib/login_manager/errors.h"
#include "lib/user/errors.h"
#include "lib/user/platform/user_platform.h"
#include "lib/utils/system_lock.h"

namespace z7::ipc::handler {
namespace {

// The agent answers within what its clients wait for: the directory's look-up, then the
// verifier store's section.
static_assert(kLongestDirectoryWait + utils::kCriticalTimeout < kLongestAnswer);

// A stored verifier or salt: hexadecimal digits in either case, nothing else.
std::optional<srp::Number> PlainHex(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) return std::nullopt;
  return srp::NumberFromString(text);
}

const base::Error& ErrClosedByClient() {
  static const base::Error err("connection closed by client");
  return err;
}

// The next frame of the handshake; the client closing the connection is a failure too.
base::Result<std::string> readFrame(IChannel& channel) {
  auto frame = channel.Read();
  if (!frame) return base::Unexpected(frame.error());
  if (!frame->has_value()) return base::Unexpected(ErrClosedByClient());
  return std::move(**frame);
}

// What a step logs when its client record cannot be read or parsed.
struct RecordFailures {
  std::string_view read;
  std::string_view parse;
  // A client that only looks its user up ends the connection before this step: no error.
  bool close_is_normal = false;
};

// Reads and parses the step's client record. A failure is logged at the step's place in the
// code and answered in `response`: "read request failed" with the code of the error, or
// code 2 "parse request failed".
template <typename Record>
base::Result<Record> readRecord(IChannel& channel, ResponseWithError& response, RecordFailures failures,
                                std::source_location where = std::source_location::current()) {
  auto frame = readFrame(channel);
  if (!frame) {
    const bool normal = failures.close_is_normal && frame.error().Is(ErrClosedByClient());
    Log().Log(normal ? logger::Level::kInfo : logger::Level::kError, where,
              fmt::format("{} ({})", normal ? "Client ended after the look-up" : failures.read, frame.error()));
    response.SetError(frame.error(), "read request failed");
    if (normal) return base::Unexpected(base::Errorf("{} ({})", ErrClientEndedAfterLookUp(), frame.error()));
    return base::Unexpected(frame.error());
  }
  auto record = Record::Parse(*frame);
  if (!record) {
    Log().Log(logger::Level::kError, where, fmt::format("{} ({})", failures.parse, record.error()));
    response.SetErrorCode(code::kMalformedRequest, "parse request failed");
  }
  return record;
}

// Runs one step and then writes its answer, whichever way the step ended, unless the client has
// gone: nobody would read it.
template <typename Response, typename Step>
auto answerAfter(IChannel& channel, Step step) {
  Response response;
  auto result = step(response);
  const bool client_gone =
      !result && (result.error().Is(ErrClosedByClient()) || result.error().Is(ErrClientEndedAfterLookUp()));
  if (!client_gone) responseClient(response.ToJson(), channel);
  return result;
}

// Step 2: takes A, answers B.
base::Result<srp::SRP> exchangePartialKey(const srp::Number& verifier, IChannel& channel) {
  Log().Info("srp: exchange partial key");
  return answerAfter<exchangePartialKeyResponse>(channel, [&](auto& response) -> base::Result<srp::SRP> {
    auto request = readRecord<exchangePartialKeyRequest>(
        channel, response,
        {.read = "Failed to read key request", .parse = "Failed to parse key request", .close_is_normal = true});
    if (!request) return base::Unexpected(request.error());
    auto exchange = srp::newSRP(true, &SignInGroup(), verifier, &SignInMultiplier());
    if (!exchange) {
      Log().Error("Failed to start srp exchange ({})", exchange.error());
      response.SetError(exchange.error(), "set partial key failed");
      return base::Unexpected(exchange.error());
    }
    if (auto accepted = exchange->SetOthersPublic(srp::Number::FromBytes(request->A)); !accepted) {
      Log().Error("Failed to set other key ({})", accepted.error());
      response.SetError(accepted.error(), "set partial key failed");
      return base::Unexpected(accepted.error());
    }
    response.success = true;
    response.B = exchange->EphemeralPublic().ToBytes();
    return exchange;
  });
}

// The one-time code sealed with the session key; empty when it does not open (a client whose
// password was wrong has another key).
std::string OpenCode(const srp::Bytes& sealed, const srp::SecretBytes& key) {
  auto seal = NewEncryptedChannel(key);
  if (!seal) return {};
  auto code = (*seal)->Read(std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size()));
  return code ? std::move(*code) : std::string();
}

// Steps 3 and 4 log their record failures alike.
constexpr RecordFailures kChallengeFailures{"Fail to read challenge request failed", "Fail to parse challenge request"};

// Step 3: checks the client's proof (and, when step 1 asked for it, its one-time code) and
// answers the server's. The throttle judges the attempt, proof and code as one, only once the
// user's delay has passed; before that the attempt is answered at once with the time left, and
// counts for nothing. A wrong or used code is refused like a wrong password.
base::Result<void> challengeKey(srp::SRP& exchange, const user::UserCtx& user, const srp::Bytes& salt,
                                IChannel& channel, SignInThrottle& throttle, SecondFactor& second_factor,
                                const crypto::OneTimeKey* code_key) {
  const std::string& identity = user.UserID;
  Log().Info("srp: challenge key");
  return answerAfter<challengeKeyResponse>(channel, [&](auto& response) -> base::Result<void> {
    auto request = readRecord<challengeKeyRequest>(channel, response, kChallengeFailures);
    if (!request) return base::Unexpected(request.error());
    auto key = exchange.Key();
    if (!key) {
      Log().Error("Fail to get server session key ({})", key.error());
      response.SetErrorCode(code::kFailure, "get session key failed");
      return base::Unexpected(key.error());
    }
    auto proof = exchange.M(salt, identity);
    if (!proof) {
      Log().Error("Fail to generate challenge request ({})", proof.error());
      response.SetError(proof.error(), "generate challenge failed");
      return base::Unexpected(proof.error());
    }
    const bool proof_right = exchange.GoodClientProof(request->M);
    SecondFactor::Judged code;
    if (code_key != nullptr) code = second_factor.Judge(user, *code_key, OpenCode(request->sealed_code, *key));
    const bool code_right = code_key == nullptr || code.kind == SecondFactor::Judged::Kind::kRight;
    const auto judged = throttle.Judge(identity, user.Username, proof_right && code_right);
    if (proof_right && !code_right && judged.verdict != SignInThrottle::Verdict::kThrottled) {
      second_factor.Refused(user, code.kind);
    }
    // Two sign-ins with one code: the second to take its step is refused.
    const bool taken = judged.verdict != SignInThrottle::Verdict::kAccepted || code_key == nullptr ||
                       second_factor.Take(user, code.step);
    switch (judged.verdict) {
      case SignInThrottle::Verdict::kThrottled:
        Log().Warn("sign-in of '{}' not judged: too many failures in a row", user.Username);
        response.SetThrottled(judged.time_left);
        return base::Unexpected(base::Error(response.error.reason));
      case SignInThrottle::Verdict::kRefused:
        if (!proof_right) Log().Warn("srp_server GoodClientProof failed");
        response.SetErrorCode(code::kWrongProof, "challenge failed");
        return base::Unexpected(base::Error("client proof does not match"));
      case SignInThrottle::Verdict::kAccepted:
        if (!taken) {
          second_factor.Refused(user, SecondFactor::Judged::Kind::kUsed);
          response.SetErrorCode(code::kWrongProof, "challenge failed");
          return base::Unexpected(base::Error("the one-time code was used already"));
        }
        break;
    }
    response.success = true;
    response.server_M = std::move(*proof);
    return {};
  });
}

// Step 4: the client tells whether it accepted the server's proof.
base::Result<void> doubleCheck(IChannel& channel) {
  Log().Info("srp: double check");
  return answerAfter<doubleCheckResponse>(channel, [&](auto& response) -> base::Result<void> {
    auto request = readRecord<doubleCheckRequest>(channel, response, kChallengeFailures);
    if (!request) return base::Unexpected(request.error());
    if (!request->check) {
      response.SetErrorCode(code::kFailure, "srp validation failed");
      return base::Unexpected(base::Error("Client check srp failed"));
    }
    response.success = true;
    return {};
  });
}

}  // namespace

void setUserStatusError(authResponse& response, std::string_view status) {
  if (status == "Disabled") {
    response.SetErrorCode(code::kUserDisabled, "user disabled");
  } else if (status == "Staged") {
    response.SetErrorCode(code::kUserStaged, "user staged");
  } else if (status == "PasswordPending") {
    response.SetErrorCode(code::kPasswordPending, "user password pending");
  } else if (status == "PasswordExpired") {
    response.SetErrorCode(code::kPasswordExpired, "user password expired");
  } else {
    response.SetErrorCode(code::kUnknownUserStatus, fmt::format("unknown user status ({})", status));
  }
}

namespace {

// Whether root or a system account of the PC bears the name (in any letter case).
bool IsSystemAccountName(const std::optional<user::platform::AccountMap>& accounts, const std::string& name) {
  if (!accounts) return false;
  auto found = accounts->Find(name);
  return !found && found.error().Is(user::ErrSystemAccount());
}

// The name of the account `uid`, which a connection scoped to it may sign in; empty when the
// PC has no such account.
std::string AccountOf(const std::optional<user::platform::AccountMap>& accounts, std::uint32_t uid) {
  auto account = accounts ? accounts->ById(std::to_string(uid)) : std::nullopt;
  if (!account) return {};
  // Root and the system accounts open to no directory user: nothing to scope a sign-in to.
  auto opened = accounts->SignInAccount(account->name);
  return opened && opened->id == account->id ? account->name : std::string();
}

}  // namespace

base::Result<user::UserCtx> SrpHandshake::LookUp(const std::string& username, const SignInScope& scope,
                                                 const std::optional<user::platform::AccountMap>& accounts,
                                                 authResponse& response) {
  using login_manager::ErrLoginRequestTimeout;
  using user::platform::SameUsernameFolded;
  base::Result<user::UserCtx> found = base::Unexpected(login_manager::ErrUserForbidden());
  if (const auto problem = user::platform::SignInNameProblem(username)) {
    // Neither the directory nor the store is asked: no answer about a look-alike can reach
    // the user it looks like.
    Log().Warn("sign-in name refused ({}): '{}'", *problem, username);
  } else if (IsSystemAccountName(accounts, username)) {
    // Root and the system accounts open to no directory user: the directory is not asked.
    Log().Info("sign-in of '{}' not taken to the directory: root or a system account bears the name", username);
  } else if (!SameUsernameFolded(username, identity::kGuestAccount) &&
             !SameUsernameFolded(username, identity::kServiceAccount)) {
    // A peer without privileges waits for the directory in a few look-ups at most.
    const std::optional<PerPeerLimit::Slot> slot =
        scope.only_uid ? lookUpsPerPeer_.TryTake(*scope.only_uid) : std::nullopt;
    if (scope.only_uid && !slot) {
      Log().Warn("sign-in refused: uid {} has {} look-ups waiting already", *scope.only_uid, lookUpsPerPeer_.limit());
      response.SetErrorCode(code::kFailure, "too many sign-ins at once");
      return base::Unexpected(base::Error(response.error.reason));
    }
    found = broker_.Request(username, DirectoryWait(), scope.client_gone);
  }
  if (found) return found;

  const base::Error& failure = found.error();
  if (failure.Is(ErrLoginRequestTimeout()) && flags_.Get(utils::kVerifierStoreReady)) {
    Log().Info("fallback to get db user data");
    auto stored = local_users_.getUserInfo(username);
    if (stored) return stored;
    if (stored.error().Is(ErrOfflineExpired())) {
      response.SetErrorCode(code::kOfflineExpired, std::string(kOfflineExpiredReason));
      return stored;
    }
    Log().Warn("login request failed with db ({})", stored.error());
  } else {
    // A name the directory refuses or does not know (every local account's) is no warning.
    Log().Log(failure.Is(login_manager::ErrUserForbidden()) ? logger::Level::kInfo : logger::Level::kWarning,
              std::source_location::current(), fmt::format("login request failed ({})", failure));
  }
  response.SetError(failure, "request server failed");
  return found;
}

std::chrono::milliseconds SrpHandshake::DirectoryWait() {
  const std::int64_t seconds = config_.GetIntConfig(std::string(kLoginTimeoutKey), kDefaultLoginTimeoutSeconds);
  return std::chrono::seconds(std::clamp<std::int64_t>(seconds, 1, kLongestDirectoryWait.count()));
}

std::optional<user::platform::AccountMap> SrpHandshake::ReadAccounts() {
  auto accounts = user::platform::AccountMap::Read(accounts_);
  if (!accounts) {
    Log().Error("Failed to list local accounts, {}", accounts.error());
    return std::nullopt;
  }
  return std::move(*accounts);
}

std::string SrpHandshake::SignInAccount(const std::string& directory_name) {
  auto accounts = ReadAccounts();
  auto account = accounts ? accounts->SignInAccount(directory_name) : std::nullopt;
  return account ? account->name : std::string();
}

base::Result<SrpHandshake::SignInUser> SrpHandshake::syncData(std::string_view data, IChannel& channel,
                                                              const SignInScope& scope) {
  Log().Info("srp: sync data");
  return answerAfter<authResponse>(channel, [&](authResponse& response) -> base::Result<SignInUser> {
    auto request = authRequest::Parse(data);
    if (!request) {
      Log().Error("Fail to parse auth request ({})", request.error());
      response.SetErrorCode(code::kMalformedRequest, "parse request failed");
      return base::Unexpected(request.error());
    }
    // A connection scoped to its peer's account asks nothing about anybody else, not even the
    // directory: the name must be its own before the look-up, and the account it opens after.
    // The PC's accounts before the look-up, whose reply may rename them.
    const auto accounts = ReadAccounts();
    std::string own_account;
    auto refuse_other_account = [&](std::string_view opens) {
      Log().Warn("sign-in refused: uid {} (account '{}') may sign in only its own account; '{}' opens {}",
                 *scope.only_uid, own_account, request->username,
                 opens.empty() ? "another" : fmt::format("'{}'", opens));
      response.SetError(login_manager::ErrUserForbidden(), "sign-in of another user's account");
      return base::Unexpected(base::Error("sign-in of another user's account"));
    };
    if (scope.only_uid) {
      own_account = AccountOf(accounts, *scope.only_uid);
      if (own_account.empty() || !user::platform::SameUsernameFolded(request->username, own_account)) {
        return refuse_other_account("");
      }
    }
    auto record = LookUp(request->username, scope, accounts, response);
    if (!record) return base::Unexpected(record.error());

    if (record->UserStatus != "Active") {
      Log().Info("user disabled ({})", request->username);
      setUserStatusError(response, record->UserStatus);
      return base::Unexpected(base::Error(response.error.reason));
    }
    // A record whose verifier or salt cannot be read could never finish the exchange: the
    // client is told now rather than after sending its proof.
    auto verifier = PlainHex(record->SrpVerifier);
    auto salt = PlainHex(record->SrpSalt);
    if (!verifier || !srp::IsVerifierUsable(SignInGroup(), *verifier) || !salt) {
      Log().Error("user {} has no usable verifier or salt", request->username);
      response.SetErrorCode(code::kFailure, "internal error");
      return base::Unexpected(base::Error("stored verifier or salt is not hexadecimal, or the verifier is 0 modulo N"));
    }
    auto code_required = secondFactor_.Needed(*record);
    if (!code_required) {
      Log().Info("sign-in of {} refused: {}", request->username, code_required.error());
      response.SetErrorCode(code::kNoSecondFactor, std::string(ErrNoSecondFactor().message()));
      return base::Unexpected(code_required.error());
    }
    response.code_required = code_required->has_value();
    response.success = true;
    response.s = salt->ToBytes();
    response.user_id = record->UserID;
    response.hash_type = record->HashType;
    response.hash_meta = record->HashMeta;
    response.account = SignInAccount(record->Username);
    if (scope.only_uid && response.account != own_account) return refuse_other_account(response.account);
    return SignInUser{std::move(*record), std::move(*verifier), *response.s, std::move(*code_required)};
  });
}

base::Result<srp::SecretBytes> SrpHandshake::srpHandshake(std::string_view data, IChannel& channel,
                                                          const SignInScope& scope) {
  auto user = syncData(data, channel, scope);
  if (!user) return base::Unexpected(user.error());
  auto exchange = exchangePartialKey(user->verifier, channel);
  if (!exchange) return base::Unexpected(exchange.error());
  const crypto::OneTimeKey* code_key = user->code_key ? &*user->code_key : nullptr;
  if (auto proved = challengeKey(*exchange, user->record, user->salt, channel, throttle_, secondFactor_, code_key);
      !proved) {
    return base::Unexpected(proved.error());
  }
  if (auto checked = doubleCheck(channel); !checked) return base::Unexpected(checked.error());
  return exchange->Key();
}

}  // namespace z7::ipc::handler
