// velmz7ia-signin: the agent's sign-in socket from the command line. Checks readiness, signs
// a user in with a password, and calls the agent's actions; the exit status says what
// happened (see exit_status.h and --help).
#include <openssl/sha.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lib/base/encoding.h"
#include "lib/ipc/log.h"
#include "tools/signin/cli/exit_status.h"
#include "tools/signin/cli/password_input.h"
#include "tools/signin/client/agent_client.h"
#include "tools/signin/client/errors.h"

namespace z7::signin::cli {
namespace {

constexpr std::string_view kHelpText = R"(usage: velmz7ia-signin [--socket PATH] [--timeout SECONDS] COMMAND [ARGUMENTS]

Talks to the Velmoran Z7 Identity Agent over its sign-in socket
($VELMZ7IA_ROOT/run/velmz7ia-service.sock for root, run/velmz7ia-user.sock for any
other user, who may sign in only their own account; --socket PATH chooses another).

commands:
  ready                         whether the agent holds its master key and is connected
  sign-in USER [--password-stdin] [--code CODE]
                                signs USER in; the password is read from the terminal
                                without echo, or as one line of standard input; a user
                                whose sign-in needs a verification code gives it with
                                --code or is asked for it on the terminal
  random-key USER [--password-stdin] [--code CODE]
                                signs USER in and fetches the device random key; shows its
                                length and SHA-256 fingerprint, never the key itself
  set-connected on|off          lets the agent connect to the cloud, or takes it offline
  check-login PID               reports a sign-in problem of process PID (logs get uploaded)
  add-activity --level N --actor NAME --event EVENT [ARGUMENT...]
                                records an audit activity, dated now

exit status:
  0 success            1 usage or no password     2 agent not reachable or not answering
  3 wrong password     4 user unknown/forbidden   5 user disabled, staged or password expired
  6 directory away and no offline record          7 agent failed the request
  8 not ready          9 the agent's proof did not verify
  10 too many failed sign-ins in a row: try again in the seconds shown
  11 offline sign-in expired: the directory must confirm the user first; connect to the network
  12 a verification code is required: none was given, or the user has no key in the directory
)";

// The lib_ipc logger writes frame failures to the standard output by default, which is
// this program's answer channel: send its lines to the standard error instead.
class StderrSink : public logger::Sink {
 public:
  // A string_view need not end in a null, so the length is passed; the line is written as it
  // comes, with no newline added.
  void Write(std::string_view line) override { std::fwrite(line.data(), 1, line.size(), stderr); }
};

// Returns the status for callers to pass straight on. With an empty `problem`, as when no command
// is given, only the help text is shown.
int Usage(std::string_view problem) {
  if (!problem.empty()) fmt::print(stderr, "velmz7ia-signin: {}\n", problem);
  fmt::print(stderr, "{}", kHelpText);
  return kUsage;
}

int Fail(std::string_view what, const base::Error& err) {
  fmt::print(stderr, "velmz7ia-signin: {}: {}\n", what, err);
  return StatusOf(err);
}

template <typename T>
std::optional<T> ParseNumber(std::string_view text) {
  T value{};
  // from_chars skips no leading space, takes no plus sign, nor a minus for an unsigned T, and
  // reports overflow in `ec`. The `end` check refuses leftovers: "12x" stops at the x and gives
  // nullopt.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct Arguments {
  ClientOptions options;
  // Views into argv, which lives as long as the process; words[0] is the command.
  std::vector<std::string_view> words;
};

// Splits global options from the command. They count only before the first word: `--timeout 5
// ready` sets five seconds and leaves {"ready"}, while in `ready --timeout 5` all three are words
// for the command to judge. A repeated option overrides the earlier one. On nullopt, `problem`
// holds the text to show.
std::optional<Arguments> ParseGlobal(std::span<char*> args, std::string& problem) {
  Arguments parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if ((arg == "--socket" || arg == "--timeout") && parsed.words.empty()) {
      if (i + 1 == args.size()) {
        problem = fmt::format("{} needs a value", arg);
        return std::nullopt;
      }
      const std::string_view value = args[++i];
      if (arg == "--socket") {
        parsed.options.socket_path = value;
      } else if (auto seconds = ParseNumber<unsigned>(value); seconds && *seconds > 0 && *seconds <= 3600) {
        parsed.options.timeout = std::chrono::seconds(*seconds);
      } else {
        problem = fmt::format("--timeout takes whole seconds from 1 to 3600, not '{}'", value);
        return std::nullopt;
      }
    } else {
      parsed.words.push_back(arg);
    }
  }
  return parsed;
}

// Signs the user in; a user whose sign-in needs a one-time code gives `code`, or is asked for it
// on the terminal.
base::Result<std::unique_ptr<AgentClient>> SignedIn(const ClientOptions& options, std::string_view user,
                                                    Secret password, const std::optional<std::string>& code) {
  // Lookup and proof run on this one connection, which is handed back signed in so that the caller
  // can go on to fetch the key over it.
  auto client = AgentClient::Connect(options);
  if (!client) return client;
  auto looked_up = (*client)->LookUp(user);
  if (!looked_up) return base::Unexpected(looked_up.error());
  // Declared out here because `given` below may be a view into it, needed until CompleteSignIn
  // returns.
  std::optional<Secret> asked;
  // Asked only after the lookup, so a user who needs no code sees no prompt.
  if (looked_up->code_required && !code) {
    auto entered = ReadPasswordFromTerminal("Verification code: ");
    if (!entered) return base::Unexpected(base::Errorf("{} ({})", ErrCodeRequired(), entered.error()));
    asked = std::move(*entered);
  }
  // With neither --code nor a code from the terminal, an empty view is passed on.
  const std::string_view given = code ? std::string_view(*code) : asked ? asked->view() : std::string_view();
  if (auto proved = (*client)->CompleteSignIn(*looked_up, password.view(), given); !proved) {
    return base::Unexpected(proved.error());
  }
  return client;
}

int SignInCommand(const Arguments& a, bool fetch_key) {
  const auto& w = a.words;
  bool from_stdin = false;
  std::optional<std::string> code;
  // w[0] is the command and w[1] the user, so options start at index 2. An unknown word, a
  // repeated option or a --code without a value clears `understood` and ends the loop.
  bool understood = w.size() >= 2;
  for (size_t i = 2; understood && i < w.size(); ++i) {
    if (w[i] == "--password-stdin" && !from_stdin) {
      from_stdin = true;
    } else if (w[i] == "--code" && !code && i + 1 < w.size()) {
      code = w[++i];
    } else {
      understood = false;
    }
  }
  if (!understood) return Usage(fmt::format("{} takes a user name, --password-stdin and --code CODE at most", w[0]));
  // Read before connecting, so that no open connection waits while the password is typed.
  auto password =
      from_stdin ? ReadPasswordFromStdin() : ReadPasswordFromTerminal(fmt::format("Password for {}: ", w[1]));
  // Only a failed read ends here; an empty line is passed on as an empty password.
  if (!password) {
    fmt::print(stderr, "velmz7ia-signin: {}\n", password.error());
    return kUsage;
  }
  auto client = SignedIn(a.options, w[1], std::move(*password), code);
  if (!client) return Fail(fmt::format("sign-in of {}", w[1]), client.error());
  if (!fetch_key) {
    fmt::print("{} signed in\n", w[1]);
    return kOk;
  }
  auto key = (*client)->GetRandomKey(w[1]);
  if (!key) return Fail("get_random_key", key.error());
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const std::uint8_t*>(key->view().data()), key->size(), digest);
  fmt::print("{} signed in; device random key: {} bytes, SHA-256 fingerprint {}\n", w[1], key->size(),
             base::HexEncode(std::span(digest, 8)));
  return kOk;
}

// Both answers are fetched and printed before the status is chosen, so a missing master key does
// not hide the cloud state. kNotReady means the agent answered and at least one answer was no; a
// call that fails exits through Fail instead.
int ReadyCommand(const Arguments& a) {
  if (a.words.size() != 1) return Usage("ready takes no arguments");
  auto client = AgentClient::Connect(a.options);
  if (!client) return Fail("connect", client.error());
  auto master = (*client)->CheckMasterKey();
  if (!master) return Fail("check_master_key", master.error());
  auto connected = (*client)->CheckWebsocketConnected();
  if (!connected) return Fail("check_websocket_connected", connected.error());
  fmt::print("master key: {}\ncloud: {}\n", *master ? "held" : "not held", *connected ? "connected" : "not connected");
  return *master && *connected ? kOk : kNotReady;
}

int SetConnectedCommand(const Arguments& a) {
  const auto& w = a.words;
  // Checked before connecting, so a wrong word gives kUsage even with no agent running.
  if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) return Usage("set-connected takes on or off");
  auto client = AgentClient::Connect(a.options);
  if (!client) return Fail("connect", client.error());
  if (auto done = (*client)->SetConnected(w[1] == "on"); !done) return Fail("set_connected", done.error());
  fmt::print("agent {}\n", w[1] == "on" ? "connected to the cloud" : "offline");
  return kOk;
}

int CheckLoginCommand(const Arguments& a) {
  const auto& w = a.words;
  // A missing, surplus or malformed id becomes nullopt and gets the same usage message; "-1" is
  // malformed because the type is unsigned.
  const auto pid = w.size() == 2 ? ParseNumber<std::uint64_t>(w[1]) : std::nullopt;
  if (!pid) return Usage("check-login takes a process id");
  auto client = AgentClient::Connect(a.options);
  if (!client) return Fail("connect", client.error());
  if (auto done = (*client)->CheckLogin(*pid); !done) return Fail("check_login", done.error());
  return kOk;
}

int AddActivityCommand(const Arguments& a) {
  Activity activity;
  activity.log_time_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Any int is accepted as a level, so no value of activity.level could show that --level was
  // missing.
  bool has_level = false;
  const auto& w = a.words;
  for (size_t i = 1; i < w.size(); ++i) {
    // False for the last word, so an option name left there without its value is kept as a display
    // argument.
    const bool has_value = i + 1 < w.size();
    if (w[i] == "--level" && has_value) {
      auto level = ParseNumber<int>(w[++i]);
      // w[i] is already the value here, as the index moved on in the line above.
      if (!level) return Usage(fmt::format("--level takes a whole number, not '{}'", w[i]));
      activity.level = *level;
      has_level = true;
    } else if (w[i] == "--actor" && has_value) {
      activity.actor = w[++i];
    } else if (w[i] == "--event" && has_value) {
      activity.event = w[++i];
    } else {
      activity.display_args.emplace_back(w[i]);
    }
  }
  // `--level 3` alone stops here, with actor and event still empty; an actor or event given as ""
  // counts as missing too.
  if (!has_level || activity.actor.empty() || activity.event.empty()) {
    return Usage("add-activity needs --level, --actor and --event");
  }
  auto client = AgentClient::Connect(a.options);
  if (!client) return Fail("connect", client.error());
  if (auto done = (*client)->AddActivity(activity); !done) return Fail("add_activity", done.error());
  return kOk;
}

// Splits the arguments, then hands them to the command named by the first word, whose return value
// becomes the exit status.
int Run(std::span<char*> args) {
  std::string problem;
  auto parsed = ParseGlobal(args, problem);
  if (!parsed) return Usage(problem);
  if (parsed->words.empty()) return Usage("");
  const std::string_view command = parsed->words[0];
  // Help that was asked for goes to standard output with kOk; the same text shown by Usage goes to
  // standard error with kUsage.
  if (command == "--help" || command == "help") {
    fmt::print("{}", kHelpText);
    return kOk;
  }
  if (command == "ready") return ReadyCommand(*parsed);
  if (command == "sign-in") return SignInCommand(*parsed, false);
  if (command == "random-key") return SignInCommand(*parsed, true);
  if (command == "set-connected") return SetConnectedCommand(*parsed);
  if (command == "check-login") return CheckLoginCommand(*parsed);
  if (command == "add-activity") return AddActivityCommand(*parsed);
  return Usage(fmt::format("unknown command '{}'", command));
}

}  // namespace
}  // namespace z7::signin::cli

int main(int argc, char** argv) {
  // Set before any command runs, so that none of its log lines reaches the default sink and mixes
  // with the answers.
  z7::ipc::Log().SetSink(std::make_shared<z7::signin::cli::StderrSink>());
  return z7::signin::cli::Run(std::span(argv + 1, static_cast<size_t>(argc - 1)));
}
