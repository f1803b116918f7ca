// The arguments of pam_velmz7ia.so in a PAM stack file.
//
//   debug            log each outcome to the authpriv syslog facility
//   nullok           let an empty password reach the agent (refused here otherwise)
//   timeout=SECONDS  bound on each request to the agent (default 15, at most 300)
//   socket=PATH      the agent's socket (default: under $VELMZ7IA_ROOT, or /; the root-only
//                    socket for a caller running as root, else the one open to every user)
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace z7::signin::pam {

struct ModuleOptions {
  bool debug = false;
  bool nullok = false;
  std::chrono::seconds timeout{15};
  std::string socket_path;
  // Arguments that were not understood, for the log.
  std::vector<std::string> unknown;
};

ModuleOptions ParseModuleOptions(int argc, const char** argv);

}  // namespace z7::signin::pam
