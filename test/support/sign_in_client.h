// Test support: the sign-in component's side of the handshake. A directory user with a
// password and the verifier made from it, and a client that runs the four steps over the
// socket, step by step or all at once.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/ipc/envelope.h"
#include "test/support/ipc_client.h"
#include "lib/srp/number.h"
#include "lib/user/context/user_ctx.h"

namespace z7::testing {

// The client's password key: x = SHA-256(salt | password). How the real component derives x
// is its own business; the agent only stores the verifier g^x.
srp::Number PasswordKey(const srp::Bytes& salt, std::string_view password);

// A directory user whose verifier was made from `password` and a salt given in hexadecimal.
user::UserCtx MakeUser(std::string name, std::string_view password, std::string salt_hex = "00c0ffee0123456789abcdef",
                       std::string status = "Active");

// The agent's throttle with one free failure (data file "signin_free_failures" holding 1): the
// wrong passwords of a row, each with the delay that the failures before it earned.
struct ThrottledGuess {
  const char* password;
  std::chrono::seconds delay;
};
inline constexpr std::array<ThrottledGuess, 6> kThrottledGuesses{{{"wrong 1", std::chrono::seconds(0)},
                                                                  {"wrong 2", std::chrono::seconds(0)},
                                                                  {"wrong 3", std::chrono::seconds(1)},
                                                                  {"wrong 4", std::chrono::seconds(2)},
                                                                  {"wrong 5", std::chrono::seconds(4)},
                                                                  {"wrong 6", std::chrono::seconds(8)}}};

// The latest failed sign-in as the agent's failure counts (the data file "signin_failures" at
// `path`) keep it: the failures in its row, and when the agent judged it. A guess after it is
// judged no earlier than that time plus the delay the row earned. None when the file is
// missing or holds no failure.
struct KeptFailure {
  int failures = 0;
  std::chrono::system_clock::time_point judged;
};
std::optional<KeptFailure> LatestKeptFailure(const std::string& path);

// How one attempt on the road under test ended.
enum class Attempt { kAccepted, kWrongPassword, kThrottled, kOther };

// Makes the row of wrong guesses through `guess`, against the agent whose failure counts are
// at `failures_file`. Before each guess whose delay has more than a second left, an attempt
// made at once is answered as throttled and counts for nothing; once the delay has passed
// since the agent judged the failure before (by its own record), the guess is judged and
// counted. Returns when
// the agent judged the last guess (none when it kept no failure, which fails the test).
std::optional<std::chrono::system_clock::time_point> ExpectGuessesThrottled(
    std::span<const ThrottledGuess> guesses, const std::string& failures_file,
    const std::function<Attempt(const char* password)>& guess);

class SignInClient {
 public:
  explicit SignInClient(testing::Client& conn) : conn_(conn) {}

  // Step 1 with this request data; the parsed answer (null when none came).
  ipc::Json Auth(std::string_view data);
  ipc::Json AuthUser(std::string_view username) { return Auth(ipc::Json{{"username", username}}.dump()); }
  // Step 2 with the A of a fresh exchange for `password` and the salt of step 1's answer;
  // `a_base64` replaces A on the wire when given.
  ipc::Json ExchangeKey(std::string_view password, const ipc::Json& auth_answer,
                        std::optional<std::string> a_base64 = {});
  // Step 3 with the proof of the exchange, or with `wrong_proof` instead, and `code` beside it
  // when given.
  ipc::Json Challenge(const ipc::Json& auth_answer, bool wrong_proof = false, std::optional<std::string> code = {});
  // Step 4.
  ipc::Json DoubleCheck(bool check);
  // True when the server's proof of step 3's answer is the one this side computed.
  bool ServerProved(const ipc::Json& challenge_answer) const;
  // Encrypts the connection with this side's session key, as after a successful step 4.
  bool EncryptConnection();

  // All four steps; on success the session key, with the connection encrypted under it.
  std::optional<srp::Bytes> SignIn(std::string_view username, std::string_view password,
                                   std::optional<std::string> code = {});

 private:
  ipc::Json ReadAnswer();
  struct Exchange;

  testing::Client& conn_;
  std::shared_ptr<Exchange> exchange_;
};

}  // namespace z7::testing
