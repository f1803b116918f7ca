/*
 * Opens a TCP connection to the domain, then drives a TLS handshake over it and hands back the
 * subject of the certificate that passed. The socket is non-blocking, so connecting and shaking
 * hands both pause in WaitFor, and both draw on one deadline fixed at entry rather than getting
 * the full timeout each. The checks on the certificate are set on the SSL object before any
 * connection is made, which lets OpenSSL itself abort the handshake on a certificate it rejects.
 * Failures come back as text that tells resolving, connecting, timing out, distrust and other
 * handshake errors apart.
 */
#include "tools/diagnostics/cloud_certificate.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>

#include "lib/base/openssl_error.h"

namespace z7::tools {
namespace {

using Clock = std::chrono::steady_clock;

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct AddrinfoFree {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

// Owns one descriptor and closes it once, hence no copying. A negative descriptor, from a failed
// socket call, is held but not closed.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Rounds up, so 0.4 ms left becomes 1 rather than a poll that returns at once; a passed deadline
// gives 0, because poll takes a negative timeout as waiting forever.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<long>(left, 0));
}

// Waits for the socket to become ready for `events`; false at the deadline.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd ready{fd, events, 0};
    const int n = ::poll(&ready, 1, MillisecondsLeft(deadline));
    // A signal restarts the wait with the time still left, so interruptions do not extend the
    // deadline.
    if (n < 0 && errno == EINTR) continue;
    return n == 1;
  }
}

// Tries the resolved addresses in order and returns the first that connects; otherwise the error
// of the last attempt that recorded one.
base::Result<std::unique_ptr<Socket>> Connect(const std::string& host, const std::string& port,
                                              Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int err = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); err != 0) {
    return base::Unexpected(base::Error(fmt::format("cannot resolve {}: {}", host, gai_strerror(err))));
  }
  std::unique_ptr<addrinfo, AddrinfoFree> addresses(found);
  base::Error last(fmt::format("no address for {}", host));
  for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    auto socket = std::make_unique<Socket>(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket->fd() < 0) continue;
    // A non-blocking connect normally reports EINPROGRESS; the outcome is then read from SO_ERROR
    // once the socket is writable.
    if (::connect(socket->fd(), a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = base::Error::FromErrno(errno, fmt::format("connect to {}:{}", host, port));
      continue;
    }
    // The deadline is shared by all addresses, so when it passes there is no time left for the
    // next one.
    if (!WaitFor(socket->fd(), POLLOUT, deadline)) {
      return base::Unexpected(base::Error(fmt::format("connect to {}:{} timed out", host, port)));
    }
    int err = 0;
    socklen_t length = sizeof err;
    ::getsockopt(socket->fd(), SOL_SOCKET, SO_ERROR, &err, &length);
    if (err == 0) return socket;
    last = base::Error::FromErrno(err, fmt::format("connect to {}:{}", host, port));
  }
  return base::Unexpected(last);
}

std::string OpenSslText() { return base::TakeOpenSslError().value_or("the connection was closed"); }

}  // namespace

base::Result<std::string> CheckCloudCertificate(std::string_view domain, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const size_t colon = domain.rfind(':');
  // "cloud.example:8443" splits at the last colon; without a colon, substr up to npos keeps the
  // whole text and the port is 443.
  const std::string host(domain.substr(0, colon));
  const std::string port = colon == std::string_view::npos ? "443" : std::string(domain.substr(colon + 1));
  if (host.empty()) return base::Unexpected(base::Error("the domain is empty"));

  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (ctx == nullptr || SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    return base::Unexpected(base::Error(fmt::format("cannot load the system trust store: {}", OpenSslText())));
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  in6_addr address{};
  const bool is_address =
      ::inet_pton(AF_INET, host.c_str(), &address) == 1 || ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
  // An address is matched against the certificate's IP entries and sends no server name; a host
  // name is both sent as SNI and matched.
  const bool named = is_address ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) == 1
                                : SSL_set_tlsext_host_name(ssl.get(), host.c_str()) == 1 &&
                                      SSL_set1_host(ssl.get(), host.c_str()) == 1;
  if (!named) return base::Unexpected(base::Error(fmt::format("cannot check certificates for '{}'", host)));

  auto socket = Connect(host, port, deadline);
  if (!socket) return base::Unexpected(socket.error());
  // SSL_set_fd leaves the descriptor with Socket, so freeing the SSL object does not close it.
  SSL_set_fd(ssl.get(), (*socket)->fd());
  for (;;) {
    const int done = SSL_connect(ssl.get());
    if (done == 1) break;
    const int why = SSL_get_error(ssl.get(), done);
    const short events = why == SSL_ERROR_WANT_READ ? POLLIN : why == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    // Anything but a wish to read or write ends the handshake; the verify result then separates a
    // rejected certificate from other failures.
    if (events == 0) {
      const long verified = SSL_get_verify_result(ssl.get());
      if (verified != X509_V_OK) {
        return base::Unexpected(base::Error(
            fmt::format("the certificate of {} is not trusted: {}", domain, X509_verify_cert_error_string(verified))));
      }
      return base::Unexpected(base::Error(fmt::format("TLS handshake with {} failed: {}", domain, OpenSslText())));
    }
    if (!WaitFor((*socket)->fd(), events, deadline)) {
      return base::Unexpected(base::Error(fmt::format("TLS handshake with {} timed out", domain)));
    }
  }
  X509* certificate = SSL_get0_peer_certificate(ssl.get());
  char subject[256] = "(no subject)";
  if (certificate != nullptr) X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof subject);
  return std::string(subject);
}

}  // namespace z7::tools
