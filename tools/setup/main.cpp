// velmz7ia-setup: lays down the agent's first state on this PC (or under VELMZ7IA_ROOT) and
// writes the record a cloud needs to enrol the device.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "lib/base/fd_io.h"
#include "tools/common/report_output.h"
#include "tools/setup/setup.h"

namespace {

using z7::tools::ReportOutput;

// These values are what a calling script sees, and the last paragraph of kUsage spells them out,
// so the two change together.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitRefused = 3;

constexpr const char* kUsage = R"(Usage: velmz7ia-setup --tenant NAME --domain HOST[:PORT] [options]

Lays down the Velmoran Z7 Identity Agent's first state: the data folder (settings, device
status newly_installed, device key pair, device signature), the service account
velmz7iaaccount and the systemd unit. Running it again changes nothing that is in place.
The system root is VELMZ7IA_ROOT (default /).

Options:
  --tenant NAME                 tenant of the cloud directory
  --domain HOST[:PORT]          the cloud's domain
  --report-status-period SECS   seconds between status reports (default 3600)
  --sync-period SECS            seconds between user synchronisations (default 43200)
  --login-timeout SECS          seconds a sign-in waits for the cloud (default 5)
  --agent-path PATH             the agent executable the unit starts (default as shipped)
  --enrolment FILE              write the enrolment record to FILE (mode 0600); "-" for the
                                standard output. It holds key2, a secret.
  --random-key FILE             store the device random key of the cloud's random-key record
                                (its answer to the enrolment) for the agent's first start,
                                and start the agent's service where systemd runs
  --force                       give an enrolled device a new identity; its stores tied to
                                the old one are removed and the cloud must enrol it again
  --verbose                     show the libraries' log lines on the standard error
  --help                        this text

Exit status: 0 done, 1 failed, 2 bad usage, 3 refused (enrolled device without --force, or
the agent is running).
)";

// What the arguments ask for. Only `setup` goes to RunSetup; the other two steer the output in
// main. An empty enrolment_path means that no record is written, and "-" means the standard
// output.
struct CommandLine {
  z7::tools::SetupOptions setup;
  std::string enrolment_path;
  bool verbose = false;
};

// Returns the exit status, so that Parse can print the problem and end the run in a single return.
int Usage(const std::string& problem) {
  std::fprintf(stderr, "velmz7ia-setup: %s\n(velmz7ia-setup --help shows the options)\n", problem.c_str());
  return kExitUsage;
}

// Parses the options into `line`; an exit status when the run ends here.
std::optional<int> Parse(int argc, char** argv, CommandLine& line) {
  // The values start at 256, above the character codes, so none can equal the '?' (63) that
  // getopt_long returns for an unknown option or a missing argument; that one falls to the default
  // case.
  enum { kTenant = 256, kDomain, kReport, kSync, kLogin, kAgent, kEnrolment, kRandomKey, kForce, kVerbose, kHelp };
  const option options[] = {
      {"tenant", required_argument, nullptr, kTenant},
      {"domain", required_argument, nullptr, kDomain},
      {"report-status-period", required_argument, nullptr, kReport},
      {"sync-period", required_argument, nullptr, kSync},
      {"login-timeout", required_argument, nullptr, kLogin},
      {"agent-path", required_argument, nullptr, kAgent},
      {"enrolment", required_argument, nullptr, kEnrolment},
      {"random-key", required_argument, nullptr, kRandomKey},
      {"force", no_argument, nullptr, kForce},
      {"verbose", no_argument, nullptr, kVerbose},
      {"help", no_argument, nullptr, kHelp},
      {nullptr, 0, nullptr, 0},
  };
  auto& settings = line.setup.settings;
  // Silences getopt's own messages; Usage words the problem instead.
  opterr = 0;
  for (int option; (option = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
    // A fresh result counts as success, so options without a check pass the test after the switch.
    z7::base::Result<void> checked;
    switch (option) {
      case kTenant:
        checked = z7::tools::CheckTenant(optarg);
        // Stored before the check is looked at; a failed check ends the run after the switch, so a
        // refused value never reaches RunSetup.
        settings.tenant = optarg;
        break;
      case kDomain:
        checked = z7::tools::CheckDomain(optarg);
        settings.domain = optarg;
        break;
      case kReport:
        // From 5 seconds to 31 days (2678400 seconds): 4 is refused, 5 is taken.
        checked = z7::tools::CheckSeconds("--report-status-period", optarg, 5, 31 * 86400);
        settings.report_status_period = optarg;
        break;
      case kSync:
        checked = z7::tools::CheckSeconds("--sync-period", optarg, 5, 31 * 86400);
        settings.two_way_sync_period = optarg;
        break;
      case kLogin:
        checked = z7::tools::CheckSeconds("--login-timeout", optarg, 1, 300);
        settings.login_timeout = optarg;
        break;
      case kAgent:
        // An empty argument is refused here too, as its first character is the terminating zero.
        if (optarg[0] != '/') return Usage(fmt::format("--agent-path must be absolute, not '{}'", optarg));
        line.setup.agent_path = optarg;
        break;
      case kEnrolment:
        line.enrolment_path = optarg;
        break;
      case kRandomKey: {
        // Read and decoded while parsing, so an unreadable or malformed record ends with status 2
        // before RunSetup has touched anything.
        auto text = z7::base::ReadWholeFile(optarg);
        if (!text) return Usage(fmt::format("cannot read --random-key {} ({})", optarg, text.error()));
        auto record = z7::tools::DecodeRandomKeyRecord(*text);
        if (!record) return Usage(fmt::format("--random-key {}: {}", optarg, record.error()));
        line.setup.random_key = std::move(*record);
        break;
      }
      case kForce:
        line.setup.force = true;
        break;
      case kVerbose:
        line.verbose = true;
        break;
      case kHelp:
        std::fputs(kUsage, stdout);
        // Zero is a value as well: main tells it from nullopt, so --help ends the run as done,
        // without looking at later arguments.
        return 0;
      default:
        // getopt_long has already stepped past the option it could not take, which therefore
        // stands one before optind: for a lone --tenant, optind is 2 and argv[1] is named.
        return Usage(fmt::format("unknown or incomplete option '{}'", argv[optind - 1]));
    }
    if (!checked) return Usage(checked.error().message());
  }
  // getopt_long moves plain words behind the options, so what is left from optind on is a stray
  // one such as 'extra'.
  if (optind < argc) return Usage(fmt::format("unexpected argument '{}'", argv[optind]));
  // A missing --tenant is not reported here: RunSetup decides, since a later run may rely on the
  // settings already stored.
  return std::nullopt;
}

void Report(int fd, const z7::tools::SetupOutcome& outcome, const std::string& enrolment_path) {
  // A failed write is ignored: the set-up is done by now, and the exit status speaks of that, not
  // of the report.
  auto print = [fd](const std::string& text) { (void)z7::base::WriteAll(fd, text); };
  const auto& folder = outcome.data_folder;
  const std::string before = folder.status_before.empty() ? "none" : folder.status_before;
  print(fmt::format("data folder  {}: ready, device status newly_installed (was {})\n", folder.folder, before));
  print(fmt::format("device       {}: {}\n", folder.identity.device_id,
                    folder.identity.created ? "new RSA-2048 key pair, sealed under key2" : "stored key pair kept"));
  print(fmt::format("account      velmz7iaaccount: {}\n", outcome.account_created ? "created" : "already present"));
  print(fmt::format("unit         {}{}\n", outcome.unit.file_written ? "installed" : "unchanged",
                    outcome.unit.by_systemctl ? ", enabled with systemctl" : ", enabled (link written)"));
  if (outcome.random_key_written) {
    print("random key   stored in random.db for the agent's first start\n");
    print(outcome.agent_started ? "agent        started (systemctl start velmz7ia-service)\n"
                                : "agent        not started: no systemd manages this system root\n");
  }
  if (enrolment_path.empty()) {
    print("enrolment    not written (give --enrolment FILE to hand the device to a cloud)\n");
  } else if (enrolment_path != "-") {
    print(fmt::format("enrolment    written to {}\n", enrolment_path));
  }
  if (!outcome.random_key_written) {
    print(
        "next         the cloud enrols the device; then velmz7ia-setup --random-key FILE stores its answer and "
        "starts the agent\n");
  } else if (outcome.agent_started) {
    print(
        "next         the agent reports the PC to the cloud and restarts by itself to begin its sessions; "
        "velmz7ia-diag status follows it\n");
  } else {
    print("next         start the agent (Z7IdentityAgent); once it has reported the PC, start it once more\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine line;
  if (auto done = Parse(argc, argv, line)) return *done;

  // Comes before RunSetup, so that --verbose governs the libraries' log lines from the first step
  // on; the record and the report then go out through `output`.
  auto output = ReportOutput::Divert(line.verbose);
  if (!output) {
    std::fprintf(stderr, "velmz7ia-setup: %s\n", output.error().message().c_str());
    return kExitFailed;
  }
  auto outcome = z7::tools::RunSetup(line.setup);
  if (!outcome) {
    const auto& error = outcome.error();
    std::fprintf(stderr, "velmz7ia-setup: %s\n", error.message().c_str());
    // Both refusals wait for a decision by the operator (give --force, or stop the agent), so they
    // get a status of their own; other errors end with 1.
    const bool refused = error.Is(z7::tools::ErrDeviceEnrolled()) || error.Is(z7::tools::ErrAgentRunning());
    return refused ? kExitRefused : kExitFailed;
  }
  // The record goes out alone on its stream, so a reader can decode the standard output as a
  // whole.
  if (line.enrolment_path == "-") {
    output->Print(z7::tools::EncodeEnrolment(outcome->enrolment));
  } else if (!line.enrolment_path.empty()) {
    // The data folder, the account and the unit are in place by now, and a failure here undoes
    // none of them. On a device not yet started, running again with just --enrolment keeps the key
    // pair and writes the same record.
    if (auto written = z7::tools::WriteEnrolmentFile(line.enrolment_path, outcome->enrolment); !written) {
      std::fprintf(stderr, "velmz7ia-setup: cannot write the enrolment record (%s)\n",
                   written.error().message().c_str());
      return kExitFailed;
    }
  }
  // With the record on the standard output, the report goes to the standard error.
  Report(line.enrolment_path == "-" ? STDERR_FILENO : output->fd(), *outcome, line.enrolment_path);
  return 0;
}
