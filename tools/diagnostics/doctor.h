// The doctor: checks that an installation is whole and that the agent can work from it, one
// line per check. It only reads; it never prints a secret.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace z7::tools {

enum class Verdict { kOk, kWarn, kFail };

struct CheckResult {
  Verdict verdict = Verdict::kFail;
  std::string name;
  std::string detail;
};

struct DoctorOptions {
  std::chrono::milliseconds network_timeout{5000};  // for the cloud's certificate
  std::string enrolment_path;                       // an enrolment record to hold against this device; empty: none
};

std::vector<CheckResult> RunDoctor(const DoctorOptions& options = {});

// "ok    key2          derived ..." — the verdict, the check's name, what was found.
std::string FormatCheck(const CheckResult& check);

}  // namespace z7::tools
