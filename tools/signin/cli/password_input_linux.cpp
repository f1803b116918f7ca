/*
 * Prompts on /dev/tty rather than the standard streams, turns echo off around ReadLine, and puts
 * the saved settings back before returning, whether the read succeeded or failed.
 */
#include <errno.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "lib/base/fd_io.h"
#include "tools/signin/cli/password_input.h"

namespace z7::signin::cli {

base::Result<Secret> ReadPasswordFromTerminal(std::string_view prompt) {
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (tty < 0) {
    return base::Unexpected(base::Errorf("no terminal to read the password from ({}); use --password-stdin",
                                         base::Error::FromErrno(errno, "open /dev/tty")));
  }
  termios saved{};
  const bool is_terminal = ::tcgetattr(tty, &saved) == 0;
  if (is_terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // The line feed is still echoed, so the cursor moves to a new line after Enter although the
    // password stays hidden.
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  (void)base::WriteAll(tty, prompt);
  auto password = ReadLine(tty, "the terminal");
  if (is_terminal) ::tcsetattr(tty, TCSAFLUSH, &saved);
  ::close(tty);
  return password;
}

}  // namespace z7::signin::cli
