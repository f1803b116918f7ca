// Starting other programs: always with an argument vector (never through a shell), with an
// empty signal mask and the default dispositions of the signals a daemon typically blocks
// or ignores, so the child behaves as if started from a clean shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace z7::base {

// A program to start: the file to execute and its argument vector, argv[0] first.
struct Command {
  std::string path;
  std::vector<std::string> argv;
};

// The argument vector joined with spaces, for error texts.
std::string CommandLine(const Command& command);

// How much of a child's standard error an error text carries; the rest is read and dropped.
inline constexpr std::size_t kMaxChildStderrBytes = 16 * 1024;

// Runs `command` with `input` on its standard input, standard output on /dev/null and
// standard error captured, and waits for it. The child inherits the environment. A program
// that cannot be started, exits non-zero or is killed fails with an error naming the command
// line, the exit status or signal, and the (trimmed, bounded) standard error. The exit status
// is kept in `exit_status` when asked for (-1 when killed by a signal).
Result<void> RunChild(const Command& command, std::string_view input = {}, int* exit_status = nullptr);

// Starts `command` in a session of its own and returns once it runs (its program was
// executed), without waiting for it: it is handed to init (or the nearest subreaper) at once,
// so it outlives this process's stop and leaves no zombie behind. Standard input is
// /dev/null, standard output and error are this process's; no other descriptor is passed
// on. `environment` entries ("NAME=value") are added to the inherited environment. A program
// that cannot be executed fails with an error naming the command line and carrying errno.
Result<void> StartDetached(const Command& command, const std::vector<std::string>& environment = {});

}  // namespace z7::base
