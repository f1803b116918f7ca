/*
 * Reads a password byte by byte from the terminal or standard input straight into a Secret's
 * buffer. Both entry points share one line reader; the terminal one switches echo off around it
 * and restores the saved settings whether or not the read succeeded.
 */
#include <errno.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "lib/base/fd_io.h"
#include "tools/signin/cli/password_input.h"

namespace z7::signin::cli {
namespace {

// Reads one line from the descriptor into a buffer reserved up front, so that the password
// is never copied into memory that is freed unwiped.
base::Result<Secret> ReadLine(int fd, std::string_view source) {
  Secret secret;
  std::string& line = secret.buffer();
  // The size check in the loop stops at kMaxPasswordSize, so push_back stays within this capacity
  // and the buffer never moves.
  line.reserve(kMaxPasswordSize + 1);
  char c = 0;
  while (true) {
    // Single-byte reads leave whatever follows the line feed unread in the descriptor.
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(base::Error::FromErrno(errno, fmt::format("read password from {}", source)));
    }
    // End of input closes the line too, so input with no line feed is accepted and no input at all
    // gives an empty password.
    if (n == 0 || c == '\n') break;
    if (line.size() == kMaxPasswordSize) {
      return base::Unexpected(base::Errorf("password from {} longer than {} bytes", source, kMaxPasswordSize));
    }
    line.push_back(c);
  }
  c = 0;
  // Only one CR is dropped, and it counted towards the size limit while being read.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return secret;
}

}  // namespace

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
    // Still echoes the line feed, so later output starts on a new line although the typed
    // characters stay hidden.
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  (void)base::WriteAll(tty, prompt);
  auto password = ReadLine(tty, "the terminal");
  if (is_terminal) ::tcsetattr(tty, TCSAFLUSH, &saved);
  ::close(tty);
  return password;
}

base::Result<Secret> ReadPasswordFromStdin() { return ReadLine(STDIN_FILENO, "standard input"); }

}  // namespace z7::signin::cli
