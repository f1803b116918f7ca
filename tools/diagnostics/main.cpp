// velmz7ia-diag: what the agent on this PC (or under VELMZ7IA_ROOT) is doing, and whether its
// installation is whole.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/common/report_output.h"
#include "tools/diagnostics/doctor.h"
#include "tools/diagnostics/status.h"

namespace {

constexpr int kExitProblem = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage = R"(Usage: velmz7ia-diag status|doctor [--enrolment FILE] [--verbose]

  status    device status, the agent's cloud connection, store sizes
  doctor    checks the data folder and its modes, key2 and the private key, the device
            signature, the service account, the unit, the socket and the cloud's certificate;
            one line per check
  --enrolment FILE  (doctor) also checks that the enrolment record in FILE is this device's
  --verbose shows the libraries' log lines on the standard error

The system root is VELMZ7IA_ROOT (default /). Exit status: 0 fine, 1 a check failed (doctor)
or the program could not run, 2 bad usage. Nothing secret is ever printed.
)";

// Returns the exit status so that a caller can report the problem and leave in one statement.
int Usage(const char* problem) {
  std::fprintf(stderr, "velmz7ia-diag: %s\n%s", problem, kUsage);
  return kExitUsage;
}

}  // namespace

// Arguments are fully checked before the output is diverted, so usage errors go straight to the
// standard error. After that, one command runs and its result becomes the exit status.
int main(int argc, char** argv) {
  std::string command;
  bool verbose = false;
  z7::tools::DoctorOptions doctor;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--verbose") == 0) {
      verbose = true;
    } else if (std::strcmp(argv[i], "--enrolment") == 0 && i + 1 < argc) {
      // Takes the following argument as the file, whatever it looks like. With nothing behind it,
      // --enrolment matches no branch and is refused below as an unexpected argument.
      doctor.enrolment_path = argv[++i];
    } else if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (command.empty() && argv[i][0] != '-') {
      command = argv[i];
    } else {
      return Usage((std::string("unexpected argument '") + argv[i] + "'").c_str());
    }
  }
  // An empty command means that no word without a leading hyphen was given, which gets its own
  // message.
  if (command != "status" && command != "doctor") return Usage(command.empty() ? "no command" : "unknown command");
  if (command == "status" && !doctor.enrolment_path.empty()) return Usage("--enrolment belongs to doctor");

  auto output = z7::tools::ReportOutput::Divert(verbose);
  if (!output) {
    std::fprintf(stderr, "velmz7ia-diag: %s\n", output.error().message().c_str());
    return kExitProblem;
  }
  if (command == "status") {
    output->Print(z7::tools::FormatStatus(z7::tools::GatherStatus()));
    // Status succeeds even when some of its lines read "unknown" or "not running"; only doctor
    // turns findings into an exit status.
    return 0;
  }
  bool failed = false;
  // RunDoctor returns the finished list, so the first line appears once all checks are done. A
  // failure does not stop the printing.
  for (const auto& check : z7::tools::RunDoctor(doctor)) {
    output->Print(z7::tools::FormatCheck(check));
    // One kFail is enough and later passes do not clear it; kWarn leaves the exit status at 0.
    failed = failed || check.verdict == z7::tools::Verdict::kFail;
  }
  return failed ? kExitProblem : 0;
}
