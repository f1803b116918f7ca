/*
 * Runs the client's half of the sign-in over a channel, as strict pairs of one request and one
 * answer. RequestUser must come first, because ProvePassword needs its salt, user id and hash
 * parameters and continues on the same channel. The first fault ends the run, except that a failed
 * agent proof is still reported to the agent. The session key is handed out only after both sides
 * have accepted each other.
 */
#include "tools/signin/client/client_handshake.h"

#include "lib/ipc/encrypted_channel.h"
#include "lib/base/encoding.h"
#include "lib/base/strings.h"
#include "lib/ipc/envelope.h"
#include "lib/ipc/handler/sign_in_params.h"
#include "lib/ipc/string_ipc.h"
#include "lib/srp/srp.h"
#include "tools/signin/client/answer.h"
#include "tools/signin/client/errors.h"
#include "tools/signin/client/password_key.h"

namespace z7::signin {
namespace {

constexpr std::string_view kErrorKey = "error";

// A missing or malformed field is the agent's fault, so the getter's error is wrapped in
// ErrProtocol; AnswerString does the same for text.
base::Result<srp::Bytes> AnswerBytes(const ipc::JsonRecord& answer, std::string_view key) {
  auto text = answer.Bytes(key);
  if (!text) return base::Unexpected(base::Errorf("{} ({})", ErrProtocol(), text.error()));
  return srp::Bytes(text->begin(), text->end());
}

base::Result<std::string> AnswerString(const ipc::JsonRecord& answer, std::string_view key) {
  auto text = answer.String(key);
  if (!text) return base::Unexpected(base::Errorf("{} ({})", ErrProtocol(), text.error()));
  return text;
}

// Nothing is read when the write fails. A refusal by the agent comes back as an error, so callers
// see only records whose `success` is true.
base::Result<ipc::JsonRecord> Exchange(ipc::IChannel& channel, const ipc::Json& record) {
  if (auto written = WriteRecord(channel, record); !written) return base::Unexpected(written.error());
  return ReadAnswer(channel, kErrorKey);
}

}  // namespace

base::Result<void> ValidateUsername(std::string_view username) {
  if (username.empty()) return base::Unexpected(base::Errorf("{}: empty", ErrBadUsername()));
  // Counts bytes, not characters: 200 two-byte letters are 400 bytes and are refused.
  if (username.size() > kMaxUsernameSize) {
    return base::Unexpected(
        base::Errorf("{}: {} bytes, at most {}", ErrBadUsername(), username.size(), kMaxUsernameSize));
  }
  // Steps by whole characters while `i` stays a byte offset. For a two-byte letter followed by a
  // tab, `i` goes from 0 to 2 and the error names byte 2.
  for (size_t i = 0; i < username.size();) {
    char32_t c = 0;
    const size_t n = base::DecodeUtf8(username, i, c);
    if (n == 0) return base::Unexpected(base::Errorf("{}: not UTF-8 at byte {}", ErrBadUsername(), i));
    if (c < 0x20 || c == 0x7f)
      return base::Unexpected(base::Errorf("{}: control character at byte {}", ErrBadUsername(), i));
    i += n;
  }
  if (username.find(ipc::kDelimiter) != std::string_view::npos) {
    return base::Unexpected(base::Errorf("{}: holds the frame delimiter", ErrBadUsername()));
  }
  return {};
}

base::Result<UserParameters> RequestUser(ipc::IChannel& channel, std::string_view username) {
  if (auto valid = ValidateUsername(username); !valid) return base::Unexpected(valid.error());
  auto answer = Exchange(channel, ipc::Json{{"action", "auth"}, {"data", {{"username", username}}}});
  if (!answer) return base::Unexpected(answer.error());

  UserParameters user;
  auto salt = AnswerBytes(*answer, "s_base64");
  auto user_id = AnswerString(*answer, "user_id");
  auto hash_type = AnswerString(*answer, "hash_type");
  auto hash_meta = AnswerString(*answer, "hash_meta");
  auto account = AnswerString(*answer, "account");
  // Every field has been read by now; the first fault in this order is the one reported, and the
  // values are moved out only when there is none.
  for (const base::Error* fault :
       {salt ? nullptr : &salt.error(), user_id ? nullptr : &user_id.error(), hash_type ? nullptr : &hash_type.error(),
        hash_meta ? nullptr : &hash_meta.error(), account ? nullptr : &account.error()}) {
    if (fault != nullptr) return base::Unexpected(*fault);
  }
  user.salt = std::move(*salt);
  user.user_id = std::move(*user_id);
  user.hash_type = std::move(*hash_type);
  user.hash_meta = std::move(*hash_meta);
  user.account = std::move(*account);
  // An agent from before the second factor sends no such key.
  auto code_required = answer->Bool("code_required");
  if (!code_required) return base::Unexpected(base::Errorf("{} ({})", ErrProtocol(), code_required.error()));
  user.code_required = *code_required;
  return user;
}

base::Result<srp::SecretBytes> ProvePassword(ipc::IChannel& channel, const UserParameters& user,
                                             std::string_view password, base::Deadline deadline,
                                             std::string_view code) {
  // Derived before step 2 sends anything, so an unsupported scheme or a passed deadline ends the
  // attempt without another message.
  auto x = PasswordKey(user.hash_type, user.hash_meta, user.salt, password, deadline);
  if (!x) return base::Unexpected(x.error());
  auto exchange = srp::newSRP(false, &ipc::handler::SignInGroup(), *x, &ipc::handler::SignInMultiplier());
  if (!exchange) return base::Unexpected(exchange.error());
  srp::SRP& srp = *exchange;

  // Step 2: A for B.
  auto step2 = Exchange(channel, ipc::Json{{"A_base64", base::Base64Encode(srp.EphemeralPublic().ToBytes())}});
  if (!step2) return base::Unexpected(step2.error());
  auto b = AnswerBytes(*step2, "B_base64");
  if (!b) return base::Unexpected(b.error());
  // The key and both proofs depend on B, so it has to be set first. A value that the engine
  // refuses ends the handshake here.
  if (auto taken = srp.SetOthersPublic(srp::Number::FromBytes(*b)); !taken) {
    return base::Unexpected(base::Errorf("{} (B: {})", ErrProtocol(), taken.error()));
  }

  // Step 3: our proof H(A | M | K) for the agent's M. This side computes M itself before the
  // agent sends it, so it counts its own M as the server's proof to let the engine make the
  // client proof; the agent's M is checked against it below before anything is trusted.
  auto key = srp.Key();
  if (!key) return base::Unexpected(base::Errorf("{} (session key: {})", ErrProtocol(), key.error()));
  // M covers the salt and the user id from step 1, not the name that was typed. Both sides must
  // use the same values or the proofs will not match.
  auto m = srp.M(user.salt, user.user_id);
  if (!m) return base::Unexpected(m.error());
  srp.GoodServerProof(user.salt, user.user_id, *m);
  auto proof = srp.ClientProof();
  if (!proof) return base::Unexpected(proof.error());
  ipc::Json step3_record{{"M_base64", base::Base64Encode(*proof)}};
  if (user.code_required) {
    // Sealed as the encrypted channel will seal every frame after step 4.
    auto seal = ipc::NewEncryptedChannel(*key);
    if (!seal) return base::Unexpected(seal.error());
    // Used only to turn the code into sealed bytes, which travel inside step 3's record and not as
    // a frame of their own. `code` is ignored when step 1 did not ask for one.
    auto sealed = (*seal)->Write(code);
    if (!sealed) return base::Unexpected(sealed.error());
    step3_record["code_base64"] = base::Base64Encode(*sealed);
  }
  auto step3 = Exchange(channel, step3_record);
  if (!step3) return base::Unexpected(step3.error());
  auto server_m = AnswerBytes(*step3, "server_M_base64");
  if (!server_m) return base::Unexpected(server_m.error());
  // This time the agent's own M is checked, and only this result decides whether the agent is
  // accepted.
  const bool proved = srp.GoodServerProof(user.salt, user.user_id, *server_m);

  // Step 4: tell the agent whether its proof verified.
  auto step4 = Exchange(channel, ipc::Json{{"check", proved}});
  // Tested before step 4's answer: after a `check` of false the exchange may itself fail, and that
  // error would hide the real cause.
  if (!proved) return base::Unexpected(ErrServerNotProved());
  if (!step4) return base::Unexpected(step4.error());
  return std::move(*key);
}

}  // namespace z7::signin
