/*
 * Runs swtpm as a child process with its two Unix sockets already listening, so clients can queue
 * up before it is ready. The constructor binds the sockets, forks, moves them to the descriptor
 * numbers named on swtpm's command line and executes it. The destructor sends SIGTERM and waits
 * for the child, and the log can be read from the folder at any point.
 */
#include "test/support/software_tpm.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "test/support/temp_root.h"

namespace z7::testing {
namespace {

// The fds the channels have in swtpm.
constexpr int kServerFd = 3;
constexpr int kControlFd = 4;

// A listening socket at `path`: a client can connect as soon as it exists, before swtpm has
// even started, so nobody waits for swtpm to come up.
int Listen(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating null, which the copy below includes, so a path of
  // exactly sizeof(sun_path) bytes is refused too.
  if (path.size() >= sizeof(address.sun_path)) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A socket file already at `path` makes bind fail, so each instance needs a folder without old
  // sockets.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 16) != 0) {
    // Taken before close, which may overwrite errno.
    const std::string why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot listen on " + path + ": " + why);
  }
  return fd;
}

}  // namespace

SoftwareTpm::SoftwareTpm(std::string folder) : folder_(std::move(folder)), socket_(folder_ + "/tpm.sock") {
  std::filesystem::create_directories(folder_);
  const int server = Listen(socket_);
  const int control = Listen(socket_ + ".ctrl");
  const std::vector<std::string> args{"swtpm",
                                      "socket",
                                      "--tpm2",
                                      "--tpmstate",
                                      "dir=" + folder_,
                                      "--server",
                                      "type=unixio,fd=" + std::to_string(kServerFd),
                                      "--ctrl",
                                      "type=unixio,fd=" + std::to_string(kControlFd),
                                      "--flags",
                                      "not-need-init,startup-clear",
                                      "--log",
                                      "file=" + folder_ + "/swtpm.log"};
  // Built before the fork, so the child has no memory to allocate. The pointers refer into `args`,
  // which must stay unchanged until execvp.
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Ends with the test process, even one that crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; the changed parent
    // id reveals that.
    if (::getppid() != parent) ::_exit(127);
    // Moved above both target numbers first: either socket may hold the other's number.
    const int high_server = ::fcntl(server, F_DUPFD, kControlFd + 1);
    // With server on 4 and control on 3, a direct dup2 onto 3 would overwrite control. Copies from
    // 5 up avoid that, and dup2 leaves the targets without close-on-exec.
    const int high_control = ::fcntl(control, F_DUPFD, kControlFd + 1);
    if (high_server < 0 || high_control < 0 || ::dup2(high_server, kServerFd) < 0 ||
        ::dup2(high_control, kControlFd) < 0) {
      ::_exit(127);
    }
    ::execvp("swtpm", argv.data());
    ::_exit(127);
  }
  ::close(server);
  ::close(control);
  // Throwing here means the destructor does not run, so kill is not called with -1, which would
  // signal every process it may reach.
  if (pid_ < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
}

SoftwareTpm::~SoftwareTpm() {
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Reaps the child; a wait interrupted by a signal is repeated.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
}

std::string SoftwareTpm::Log() const { return ReadFile(folder_ + "/swtpm.log"); }

}  // namespace z7::testing
