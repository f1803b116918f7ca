// A software TPM 2.0 (swtpm) of one test: its state in a folder of its own, its command and
// control channels on Unix sockets there, ended with the fixture (or with the test process).
#pragma once

#include <sys/types.h>

#include <string>

namespace z7::testing {

class SoftwareTpm {
 public:
  // A TPM that has never been used, its state and sockets in `folder` (made when missing).
  // Throws when swtpm cannot be started.
  explicit SoftwareTpm(std::string folder);
  ~SoftwareTpm();
  SoftwareTpm(const SoftwareTpm&) = delete;
  SoftwareTpm& operator=(const SoftwareTpm&) = delete;

  // The transmission interface that reaches it, in tpm2-tss's form.
  std::string tcti() const { return "swtpm:path=" + socket_; }
  // What swtpm logged.
  std::string Log() const;

 private:
  const std::string folder_;
  const std::string socket_;
  pid_t pid_ = -1;
};

}  // namespace z7::testing
