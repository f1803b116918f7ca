#include "test/support/sign_in_client.h"

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"
#include <thread>
#include <openssl/bn.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "lib/ipc/encrypted_channel.h"
#include "lib/base/encoding.h"
#include "lib/base/fd_io.h"
#include "lib/ipc/handler/sign_in_params.h"
#include "lib/srp/srp.h"

namespace z7::testing {
namespace {

srp::Bytes Decode(const ipc::Json& value) {
  if (!value.is_string()) return {};
  auto bytes = base::Base64Decode(value.get<std::string>());
  return bytes ? srp::Bytes(bytes->begin(), bytes->end()) : srp::Bytes{};
}

}  // namespace

std::optional<KeptFailure> LatestKeptFailure(const std::string& path) {
  const auto text = base::ReadWholeFile(path);
  if (!text) return std::nullopt;
  const auto records = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // Unparsable text gives a discarded value, which is no object, so it ends here as well.
  if (!records.is_object()) return std::nullopt;
  std::optional<KeptFailure> latest;
  for (const auto& record : records) {
    const auto failures = record.value("failures", nlohmann::json());
    const auto millis = record.value("last_failure", nlohmann::json());
    if (!failures.is_number_integer() || !millis.is_number_integer()) continue;
    const KeptFailure kept{failures.get<int>(), std::chrono::system_clock::time_point(
                                                    std::chrono::milliseconds(millis.get<std::int64_t>()))};
    if (!latest || kept.judged > latest->judged) latest = kept;
  }
  return latest;
}

std::optional<std::chrono::system_clock::time_point> ExpectGuessesThrottled(
    std::span<const ThrottledGuess> guesses, const std::string& failures_file,
    const std::function<Attempt(const char* password)>& guess) {
  using namespace std::chrono_literals;
  std::optional<KeptFailure> kept;
  int throttled = 0;
  for (const auto& [password, delay] : guesses) {
    // The road's own failure delay (PAM's 2 s, give or take one) may have used the delay up.
    if (kept && kept->judged + delay - std::chrono::system_clock::now() > 1s) {
      ++throttled;
      EXPECT_EQ(guess(password), Attempt::kThrottled) << password << ": judged before its delay";
      const auto still = LatestKeptFailure(failures_file);
      EXPECT_TRUE(still && still->failures == kept->failures && still->judged == kept->judged)
          << password << ": a throttled attempt was counted";
    }
    if (kept) std::this_thread::sleep_until(kept->judged + delay);
    EXPECT_EQ(guess(password), Attempt::kWrongPassword) << password;
    const auto now_kept = LatestKeptFailure(failures_file);
    EXPECT_OK(now_kept) << password << ": the agent kept no failure";
    if (!now_kept) return std::nullopt;
    if (kept) {
      EXPECT_EQ(now_kept->failures, kept->failures + 1) << password;
    }
    kept = now_kept;
  }
  EXPECT_GT(throttled, 0) << "no guess came before its delay";
  return kept->judged;
}

struct SignInClient::Exchange {
  srp::SRP srp;
  srp::Bytes salt;
  std::string identity;
  srp::Bytes m;
};

srp::Number PasswordKey(const srp::Bytes& salt, std::string_view password) {
  srp::Bytes input(salt);
  input.insert(input.end(), password.begin(), password.end());
  srp::Bytes digest(SHA256_DIGEST_LENGTH);
  SHA256(input.data(), input.size(), digest.data());
  return srp::Number::FromBytes(digest);
}

user::UserCtx MakeUser(std::string name, std::string_view password, std::string salt_hex, std::string status) {
  const srp::Bytes salt = srp::NumberFromString(salt_hex)->ToBytes();
  const srp::Number x = PasswordKey(salt, password);
  srp::Number v;
  BN_CTX* ctx = BN_CTX_new();
  BN_mod_exp(v.get(), ipc::handler::SignInGroup().g.get(), x.get(), ipc::handler::SignInGroup().n.get(), ctx);
  BN_CTX_free(ctx);

  user::UserCtx user;
  user.UserID = "id-" + name;
  user.Username = name;
  user.DisplayName = name + " Example";
  user.HashType = "sha256-salt-password";
  user.HashMeta = R"({"memory":65536})";
  user.SrpVerifier = base::HexEncode(v.ToBytes());
  user.SrpSalt = std::move(salt_hex);
  user.UserStatus = std::move(status);
  user.Privilege = "general";
  user.Version = 1;
  return user;
}

ipc::Json SignInClient::ReadAnswer() {
  auto frame = conn_.Receive();
  if (!frame) return nullptr;
  ipc::Json answer = ipc::Json::parse(*frame, nullptr, /*allow_exceptions=*/false);
  return answer.is_discarded() ? ipc::Json(nullptr) : answer;
}

ipc::Json SignInClient::Auth(std::string_view data) {
  conn_.Send(ipc::Json{{"action", "auth"}, {"data", ipc::Json::parse(data, nullptr, false)}}.dump());
  return ReadAnswer();
}

ipc::Json SignInClient::ExchangeKey(std::string_view password, const ipc::Json& auth_answer,
                                    std::optional<std::string> a_base64) {
  srp::Bytes salt = Decode(auth_answer.value("s_base64", ipc::Json()));
  auto srp =
      srp::newSRP(false, &ipc::handler::SignInGroup(), PasswordKey(salt, password), &ipc::handler::SignInMultiplier());
  if (!srp) return nullptr;
  exchange_ = std::make_shared<Exchange>(
      Exchange{std::move(*srp), std::move(salt), auth_answer.value("user_id", std::string()), {}});
  if (!a_base64) a_base64 = base::Base64Encode(exchange_->srp.EphemeralPublic().ToBytes());
  conn_.Send(ipc::Json{{"A_base64", *a_base64}}.dump());
  ipc::Json answer = ReadAnswer();
  if (answer.value("success", false)) {
    (void)exchange_->srp.SetOthersPublic(srp::Number::FromBytes(Decode(answer["B_base64"])));
  }
  return answer;
}

ipc::Json SignInClient::Challenge(const ipc::Json&, bool wrong_proof, std::optional<std::string> code) {
  srp::Bytes proof(srp::kKeySize, 0);
  if (exchange_ && !wrong_proof) {
    Exchange& e = *exchange_;
    if (e.srp.Key()) {
      auto m = e.srp.M(e.salt, e.identity);
      if (m) {
        e.m = *m;
        // This side can compute M itself; it counts the server as proved so that the engine
        // makes the client proof, and checks the server's M when it comes (ServerProved).
        e.srp.GoodServerProof(e.salt, e.identity, e.m);
        if (auto p = e.srp.ClientProof()) proof = *p;
      }
    }
  }
  ipc::Json record{{"M_base64", base::Base64Encode(proof)}};
  if (code && exchange_) {
    auto key = exchange_->srp.Key();
    auto seal = key ? ipc::NewEncryptedChannel(*key) : base::Unexpected(key.error());
    auto sealed = seal ? (*seal)->Write(*code) : base::Unexpected(seal.error());
    if (sealed) record["code_base64"] = base::Base64Encode(*sealed);
  }
  conn_.Send(record.dump());
  return ReadAnswer();
}

ipc::Json SignInClient::DoubleCheck(bool check) {
  conn_.Send(ipc::Json{{"check", check}}.dump());
  return ReadAnswer();
}

bool SignInClient::ServerProved(const ipc::Json& challenge_answer) const {
  return exchange_ && !exchange_->m.empty() &&
         Decode(challenge_answer.value("server_M_base64", ipc::Json())) == exchange_->m;
}

bool SignInClient::EncryptConnection() {
  if (!exchange_) return false;
  auto key = exchange_->srp.Key();
  if (!key) return false;
  conn_.Encrypt(*key);
  return true;
}

std::optional<srp::Bytes> SignInClient::SignIn(std::string_view username, std::string_view password,
                                               std::optional<std::string> code) {
  const ipc::Json auth = AuthUser(username);
  if (!auth.value("success", false)) return std::nullopt;
  if (!ExchangeKey(password, auth).value("success", false)) return std::nullopt;
  const ipc::Json challenge = Challenge(auth, false, std::move(code));
  if (!challenge.value("success", false) || !ServerProved(challenge)) return std::nullopt;
  if (!DoubleCheck(true).value("success", false)) return std::nullopt;
  auto key = exchange_->srp.Key();
  if (!key) return std::nullopt;
  conn_.Encrypt(*key);
  return srp::Bytes(key->begin(), key->end());
}

}  // namespace z7::testing
