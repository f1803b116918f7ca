// velmz7ia-devcloud: a development cloud for one tenant on this machine, and the commands
// an administrator gives it.
#include <openssl/rand.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/base/encoding.h"
#include "lib/base/fd_io.h"
#include "lib/crypto/aes_gcm.h"
#include "tools/common/install_files.h"
#include "tools/devcloud/admin_client.h"
#include "tools/devcloud/admin_server.h"
#include "tools/devcloud/dev_cloud.h"
#include "tools/devcloud/directory.h"
#include "tools/enrolment/enrolment.h"

namespace {

using namespace z7;
using nlohmann::ordered_json;

// These two and 0 are the exit statuses that the last line of kUsage promises to scripts, so the
// three places change together.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The text is written by hand and nothing ties it to the code: a new option also needs an entry in
// kOptions in Parse, and a new command needs a branch in Run.
constexpr const char* kUsage = R"(Usage: velmz7ia-devcloud [--state DIR] COMMAND [ARGUMENTS]

A development cloud for one tenant: its directory of users comes from a JSON file, devices
enrol with the record that velmz7ia-setup writes, and an administrator approves them here.
DIR (default $VELMZ7IA_DEVCLOUD_STATE, else ./devcloud-state) keeps the enrolled devices
with their keys, the administration token and the endpoints of the running cloud.

  serve --directory FILE --cert PEM --key PEM [--listen ADDRESS] [--port N] [--admin-port N]
        [--max-handshakes-per-second N [--busy-retry-after SECONDS]]
        Runs the cloud until SIGINT or SIGTERM. Devices connect over TLS with the certificate
        chain PEM (its names must cover the domain the devices are set up with) on ADDRESS
        (default 127.0.0.1) port N; the status page and the administration endpoint listen on
        127.0.0.1 port N of --admin-port (a browser's, for GET requests that name 127.0.0.1 or
        localhost); the commands below reach the cloud over DIR/admin.sock. Port 0 (the
        default) takes a free one; both are written to DIR/endpoints while the cloud runs.
        Past N upgrades in one second, a device is turned away with "503 Service Unavailable"
        and Retry-After SECONDS (default 10), as a cloud under load sheds it.

Commands for the running cloud:
  enrol ENROLMENT_FILE [--random-key-out FILE] [--replace]
        Admits a device as staged. Writes its random-key record (mode 0600; standard output
        without --random-key-out), which velmz7ia-setup --random-key stores on the device.
        --replace takes a new key pair for a device identifier already enrolled.
  approve|restrict|unrestrict|remove DEVICE_ID
        Changes the device's standing; a connected device is told to reconnect.
  notify DEVICE_ID ACTION        sends notifyDevice (remove, approve, restrict, unrestrict, fullsync)
  error DEVICE_ID CODE [TEXT]    sends an error (3 removed, 4 duplicate identifier, 5 restricted)
  upgrade DEVICE_ID BUILD URL MD5 [--version MAJOR.MINOR.HOTFIX]
                                 offers another agent build
  upgrade DEVICE_ID BUILD --package FILE [--package-host HOST]
                                 serves the package FILE at https://HOST:PORT/packages/ (HOST as
                                 the device reaches the cloud, default localhost) and offers it
                                 with its MD5
  user USER_NAME FIELDS_JSON     changes a directory user, for example '{"password":"new one"}'
                                 or '{"userStatus":"Disabled"}', and tells the approved devices
  code USER_NAME                 prints the user's current verification code (the one-time
                                 code of the user's totpKey, as an authenticator app shows it)
  devices                        lists the enrolled devices

Exit status: 0 done, 1 failed, 2 bad usage.
)";

// Returns the status as well as printing, so that a caller can write "return Usage(...)" and leave
// in one step. Parse uses the same form, where the number becomes an engaged optional.
int Usage(const std::string& problem) {
  std::fprintf(stderr, "velmz7ia-devcloud: %s\n(velmz7ia-devcloud --help shows the commands)\n", problem.c_str());
  return kExitUsage;
}

int Failed(const std::string& problem) {
  std::fprintf(stderr, "velmz7ia-devcloud: %s\n", problem.c_str());
  return kExitFailed;
}

// Once Parse has returned nullopt, words holds at least the command and state is set; Run and the
// commands rely on both.
struct CommandLine {
  std::string state;
  std::vector<std::string> words;              // the command and its arguments
  std::map<std::string, std::string> options;  // --name -> value ("" for flags)
};

std::optional<int> Parse(int argc, char** argv, CommandLine& line) {
  static const std::map<std::string, bool> kOptions = {// name -> takes a value
                                                       {"--state", true},
                                                       {"--directory", true},
                                                       {"--cert", true},
                                                       {"--key", true},
                                                       {"--listen", true},
                                                       {"--port", true},
                                                       {"--admin-port", true},
                                                       {"--random-key-out", true},
                                                       {"--version", true},
                                                       {"--replace", false},
                                                       {"--help", false},
                                                       {"--package", true},
                                                       {"--package-host", true},
                                                       {"--max-handshakes-per-second", true},
                                                       {"--busy-retry-after", true}};
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (!word.starts_with("--")) {
      line.words.push_back(word);
      continue;
    }
    const auto known = kOptions.find(word);
    if (known == kOptions.end()) return Usage(fmt::format("unknown option '{}'", word));
    if (known->second && i + 1 >= argc) return Usage(fmt::format("{} needs a value", word));
    line.options[word] = known->second ? argv[++i] : "";
  }
  if (line.options.contains("--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (line.words.empty()) return Usage("no command");
  if (auto state = line.options.find("--state"); state != line.options.end()) {
    line.state = state->second;
  } else if (const char* env = std::getenv("VELMZ7IA_DEVCLOUD_STATE"); env != nullptr && *env != '\0') {
    line.state = env;
  } else {
    line.state = "devcloud-state";
  }
  return std::nullopt;
}

// The option's whole number from 0 to `most`, or `absent` when it is not given; none when its
// value is no such number.
std::optional<int> NumberOption(const CommandLine& line, const std::string& name, int absent, int most) {
  const auto it = line.options.find(name);
  if (it == line.options.end()) return absent;
  char* end = nullptr;
  const long number = std::strtol(it->second.c_str(), &end, 10);
  if (it->second.empty() || *end != '\0' || number < 0 || number > most) return std::nullopt;
  return static_cast<int>(number);
}

std::optional<std::uint16_t> PortOption(const CommandLine& line, const std::string& name) {
  const auto port = NumberOption(line, name, 0, 65535);
  if (!port) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

std::optional<int> CountOption(const CommandLine& line, const std::string& name, int absent) {
  return NumberOption(line, name, absent, 1000000);
}

// A secret of the state folder: the stored one, or a new one that Keep then stores (mode 0600).
struct StateSecret {
  // Where the secret is, or where Keep will put it; the file need not exist yet.
  std::string path;
  std::string text;
  // True when text came from the file, in which case Keep has nothing to write.
  bool stored = false;
};
// Writes nothing itself: a new secret exists only in memory until the caller passes it to Keep, so
// a start that fails in between leaves no file.
base::Result<StateSecret> ReadOrMakeSecret(const std::filesystem::path& state, const char* name) {
  StateSecret secret{(state / name).string(), "", false};
  if (std::filesystem::exists(secret.path)) {
    auto text = base::ReadWholeFile(secret.path);
    if (!text) return base::Unexpected(text.error());
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
    // A file with nothing but line ends is an error too. It is not replaced by a new secret, so an
    // existing file is never overwritten here.
    if (text->empty()) return base::Unexpected(base::Errorf("{} is empty", secret.path));
    secret.text = std::move(*text);
    secret.stored = true;
    return secret;
  }
  std::vector<std::uint8_t> bytes(32);
  // RAND_bytes reports success with 1 alone; after any other result the buffer must not be used as
  // a secret.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return base::Unexpected(base::Error("the random source failed"));
  }
  // The 32 random bytes become 64 hexadecimal digits, so the secret is plain text that survives
  // the trimming of line ends when it is read back.
  secret.text = base::HexEncode(bytes);
  return secret;
}
base::Result<void> Keep(const StateSecret& secret) {
  return secret.stored ? base::Result<void>{} : tools::ReplaceFile(secret.path, secret.text, 0600);
}

int Serve(const CommandLine& line) {
  for (const char* required : {"--directory", "--cert", "--key"}) {
    if (!line.options.contains(required)) return Usage(fmt::format("serve needs {}", required));
  }
  const auto port = PortOption(line, "--port");
  const auto admin_port = PortOption(line, "--admin-port");
  if (!port || !admin_port) return Usage("a port is a number from 0 to 65535");
  const auto handshake_limit = CountOption(line, "--max-handshakes-per-second", 0);
  const auto busy_retry_after = CountOption(line, "--busy-retry-after", 10);
  if (!handshake_limit || !busy_retry_after) return Usage("a handshake limit or a wait is a whole number from 0");

  // Everything that can be wrong with the input is found before anything is written.
  const std::filesystem::path state(line.state);
  auto token = ReadOrMakeSecret(state, devcloud::kTokenFile);
  auto salt_secret = ReadOrMakeSecret(state, devcloud::kSaltSecretFile);
  if (!token) return Failed(fmt::format("cannot read the administration token ({})", token.error()));
  if (!salt_secret) return Failed(fmt::format("cannot read the directory's salt secret ({})", salt_secret.error()));
  auto directory = devcloud::Directory::Load(line.options.at("--directory"), crypto::AsBytes(salt_secret->text));
  if (!directory) return Failed(directory.error().message());
  auto cert = base::ReadWholeFile(line.options.at("--cert"));
  auto key = base::ReadWholeFile(line.options.at("--key"));
  if (!cert) return Failed(fmt::format("cannot read the certificate ({})", cert.error()));
  if (!key) return Failed(fmt::format("cannot read the certificate's key ({})", key.error()));

  if (auto made = tools::MakeFolders(std::filesystem::absolute(state).string(), 0700); !made) {
    return Failed(fmt::format("cannot make the state folder {} ({})", line.state, made.error()));
  }
  for (const StateSecret* secret : {&*token, &*salt_secret}) {
    if (auto kept = Keep(*secret); !kept) return Failed(fmt::format("cannot keep {} ({})", secret->path, kept.error()));
  }

  // SIGINT and SIGTERM are waited for below; every thread started from here inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const size_t user_count = directory->records().size();
  devcloud::DevCloudOptions options{{*cert, *key},
                                    line.options.contains("--listen") ? line.options.at("--listen") : "127.0.0.1",
                                    *port,
                                    state.string()};
  options.max_handshakes_per_second = *handshake_limit;
  options.busy_retry_after = std::chrono::seconds(*busy_retry_after);
  std::unique_ptr<devcloud::DevCloud> cloud;
  try {
    auto started = devcloud::DevCloud::Start(std::move(*directory), options);
    if (!started) return Failed(started.error().message());
    cloud = std::move(*started);
  } catch (const std::exception& e) {  // the certificate or key did not load
    return Failed(fmt::format("cannot use the certificate and key ({})", e.what()));
  }
  const std::string admin_socket = (std::filesystem::absolute(state) / devcloud::kAdminSocketFile).string();
  auto admin = devcloud::AdminServer::Start(*cloud, token->text, *admin_port, admin_socket);
  if (!admin) return Failed(admin.error().message());
  const std::string endpoints = fmt::format("devices_port={}\nadmin_port={}\n", cloud->port(), (*admin)->port());
  if (auto written = tools::ReplaceFile((state / devcloud::kEndpointsFile).string(), endpoints, 0600); !written) {
    return Failed(fmt::format("cannot write the endpoints ({})", written.error()));
  }
  std::printf(
      "development cloud for tenant %s: %zu directory user(s), %zu enrolled device(s)\n"
      "  devices connect to  %s port %u (set them up with --domain HOST:%u, a name the certificate covers)\n"
      "  status page         http://127.0.0.1:%u/\n"
      "  administration      velmz7ia-devcloud --state %s COMMAND\n",
      cloud->tenant().c_str(), user_count, cloud->Devices().size(), options.listen_address.c_str(), cloud->port(),
      cloud->port(), (*admin)->port(), line.state.c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop_signals, &signal);
  std::fprintf(stderr, "development cloud stopping (%s)\n", strsignal(signal));
  admin->reset();  // removes the socket
  cloud.reset();
  // A stopped cloud names no port: someone else may take it.
  std::filesystem::remove(state / devcloud::kEndpointsFile);
  return 0;
}

// Sends a request to the running cloud and prints its answer; the exit status follows it.
int Ask(const CommandLine& line, const std::string& method, const std::string& target, const std::string& body,
        const std::string& output_path = "") {
  auto client = devcloud::AdminClient::ForStateFolder(line.state);
  if (!client) return Failed(client.error().message());
  auto answer = client->Request(method, target, body);
  if (!answer) return Failed(answer.error().message());
  // Failed adds a line end of its own, so those of the answer are cut: "gone\n" has its last other
  // character at 3 and keeps 4. With no other character, npos + 1 wraps to 0 and the text is
  // empty.
  if (answer->status != 200) return Failed(answer->body.substr(0, answer->body.find_last_not_of('\n') + 1));
  // With a path the answer goes to the file alone, readable by its owner only, and nothing is
  // printed.
  if (!output_path.empty()) {
    if (auto written = tools::ReplaceFile(output_path, answer->body, 0600); !written) {
      return Failed(fmt::format("cannot write {} ({})", output_path, written.error()));
    }
    return 0;
  }
  std::fputs(answer->body.c_str(), stdout);
  return 0;
}

// Does not go through Ask because the answer is laid out as a table here instead of being printed
// as it came.
int Devices(const CommandLine& line) {
  auto client = devcloud::AdminClient::ForStateFolder(line.state);
  if (!client) return Failed(client.error().message());
  auto answer = client->Request("GET", "/api/devices", "");
  if (!answer) return Failed(answer.error().message());
  // The last argument turns exceptions off: a body that is not JSON gives a discarded value, which
  // is no array and so fails the next test.
  const auto devices = nlohmann::json::parse(answer->body, nullptr, false);
  if (answer->status != 200 || !devices.is_array()) return Failed("the cloud's device list does not read");
  for (const auto& device : devices) {
    // A field missing from the answer prints as its default. The widths only pad, so a longer host
    // name shifts its row and is not cut.
    std::printf("%s  %-20s %-11s %s\n", device.value("device_id", "").c_str(), device.value("hostname", "").c_str(),
                device.value("status", "").c_str(), device.value("connected", false) ? "connected" : "not connected");
  }
  return 0;
}

int Run(const CommandLine& line) {
  const auto& words = line.words;
  const std::string& command = words[0];
  auto arguments = [&](size_t min, size_t max) { return words.size() - 1 >= min && words.size() - 1 <= max; };
  const auto option = [&](const char* name) {
    const auto it = line.options.find(name);
    return it == line.options.end() ? std::string() : it->second;
  };

  if (command == "serve") return arguments(0, 0) ? Serve(line) : Usage("serve takes options only");
  if (command == "devices") return arguments(0, 0) ? Devices(line) : Usage("devices takes no argument");
  if (command == "enrol") {
    if (!arguments(1, 1)) return Usage("enrol takes the enrolment file");
    auto record = base::ReadWholeFile(words[1]);
    if (!record) return Failed(fmt::format("cannot read {} ({})", words[1], record.error()));
    if (auto decoded = tools::DecodeEnrolment(*record); !decoded)
      return Failed(fmt::format("{}: {}", words[1], decoded.error()));
    return Ask(line, "POST", line.options.contains("--replace") ? "/api/enrol?replace=1" : "/api/enrol", *record,
               option("--random-key-out"));
  }
  if (command == "approve" || command == "restrict" || command == "unrestrict" || command == "remove") {
    if (!arguments(1, 1)) return Usage(command + " takes the device identifier");
    return Ask(line, "POST", fmt::format("/api/devices/{}/{}", words[1], command), "");
  }
  if (command == "notify") {
    if (!arguments(2, 2)) return Usage("notify takes the device identifier and the action");
    return Ask(line, "POST", fmt::format("/api/devices/{}/push/notifyDevice", words[1]),
               ordered_json{{"action", words[2]}}.dump());
  }
  if (command == "error") {
    if (!arguments(2, 3)) return Usage("error takes the device identifier, the code and maybe a text");
    char* end = nullptr;
    const long code = std::strtol(words[2].c_str(), &end, 10);
    if (words[2].empty() || *end != '\0') return Usage(fmt::format("error code '{}' is not a number", words[2]));
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    return Ask(
        line, "POST", fmt::format("/api/devices/{}/push/error", words[1]),
        ordered_json{{"code", code}, {"message", words.size() > 3 ? words[3] : ""}, {"timestamp", now.count()}}.dump());
  }
  if (command == "upgrade" && line.options.contains("--package")) {
    if (!arguments(2, 2)) return Usage("upgrade --package FILE takes the device identifier and the build number");
    const std::string host = line.options.contains("--package-host") ? option("--package-host") : "localhost";
    return Ask(line, "POST", fmt::format("/api/devices/{}/package", words[1]),
               ordered_json{{"build_number", words[2]},
                            {"path", std::filesystem::absolute(option("--package")).string()},
                            {"host", host}}
                   .dump());
  }
  if (command == "upgrade") {
    if (!arguments(4, 4)) return Usage("upgrade takes the device identifier, build number, URL and MD5");
    std::string version = option("--version");
    std::vector<std::string> parts(3);
    for (size_t i = 0, start = 0; i < 3 && start <= version.size() && !version.empty(); ++i) {
      const size_t dot = version.find('.', start);
      parts[i] = version.substr(start, dot - start);
      start = dot == std::string::npos ? version.size() + 1 : dot + 1;
    }
    return Ask(line, "POST", fmt::format("/api/devices/{}/push/deviceUpgrade", words[1]),
               ordered_json{{"major", parts[0]},
                            {"minor", parts[1]},
                            {"hotfix", parts[2]},
                            {"build_number", words[2]},
                            {"url", words[3]},
                            {"checksum", words[4]}}
                   .dump());
  }
  if (command == "code") {
    if (!arguments(1, 1)) return Usage("code takes the user name");
    return Ask(line, "POST", fmt::format("/api/users/{}/code", words[1]), "{}");
  }
  if (command == "user") {
    if (!arguments(2, 2)) return Usage("user takes the user name and the fields as JSON");
    if (nlohmann::json::parse(words[2], nullptr, false).is_discarded()) return Usage("the fields are not JSON");
    return Ask(line, "POST", fmt::format("/api/users/{}", words[1]), words[2]);
  }
  return Usage(fmt::format("unknown command '{}'", command));
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine line;
  if (auto done = Parse(argc, argv, line)) return *done;
  return Run(line);
}
