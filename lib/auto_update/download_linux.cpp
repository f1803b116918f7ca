#include "lib/auto_update/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>

#include "lib/auto_update/log.h"
#include "lib/base/fd_io.h"
#include "lib/base/signal.h"
#include "lib/base/strings.h"
#include "lib/utils/service_abort.h"

namespace z7::auto_update {
namespace {

struct Target {
  int fd = -1;
  std::uint64_t max_bytes = 0;
  std::uint64_t written = 0;
  int write_errno = 0;
  bool too_large = false;
};

// A short count makes curl stop with a write error.
size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* target = static_cast<Target*>(user);
  const size_t bytes = size * count;
  if (bytes > target->max_bytes - target->written) {  // a body without an announced length
    target->too_large = true;
    return 0;
  }
  target->write_errno = base::WriteAll(target->fd, std::string_view(data, bytes));
  target->written += bytes;
  return target->write_errno == 0 ? bytes : 0;
}

// What ends a transfer before curl would: the stops, and a rate too low on average.
struct Watch {
  const base::Signal* stop = nullptr;
  const base::Signal* cancel = nullptr;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::chrono::seconds grace{0};
  std::uint64_t min_average_rate = 0;
  bool stopped = false;
  bool too_slow = false;
};

int AbandonWhenDue(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* watch = static_cast<Watch*>(user);
  if ((watch->stop != nullptr && watch->stop->Fired()) || (watch->cancel != nullptr && watch->cancel->Fired())) {
    watch->stopped = true;
    return 1;
  }
  const auto elapsed = std::chrono::steady_clock::now() - watch->start;
  if (watch->min_average_rate > 0 && elapsed >= watch->grace) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    if (static_cast<double>(received) < seconds * static_cast<double>(watch->min_average_rate)) {
      watch->too_slow = true;
      return 1;
    }
  }
  return 0;
}

// The same trust as every other TLS peer of the agent: OpenSSL's defaults, which honour
// SSL_CERT_FILE and SSL_CERT_DIR, instead of the bundle path compiled into libcurl.
CURLcode UseDefaultTrust(CURL*, void* ssl_ctx, void*) {
  return SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx)) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

base::Result<void> downloadFile(const std::string& path, const std::string& url, const DownloadOptions& options,
                                const base::Signal* cancel) {
  InitCurlOnce();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return base::Unexpected(base::Error(fmt::format("download {}: cannot create an HTTP client", url)));

  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Unexpected(base::Error::FromErrno(errno, fmt::format("create {}", path)));
  Target target{.fd = fd, .max_bytes = options.max_bytes};
  const bool https = base::StartsWithFoldAscii(url, "https://");

  char curl_error[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, curl_error);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A package asked for over https never continues in the clear.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &UseDefaultTrust);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.stall_timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  Watch watch{.stop = options.stop,
              .cancel = cancel,
              .grace = options.stall_timeout,
              .min_average_rate = options.min_average_rate};
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &AbandonWhenDue);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &target);

  const CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

  base::Result<void> result;
  if (target.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    result = base::Unexpected(
        base::Error(fmt::format("download {}: the body is larger than {} bytes, refused", url, options.max_bytes)));
  } else if (code == CURLE_UNSUPPORTED_PROTOCOL && https) {
    result = base::Unexpected(base::Error(fmt::format("download {}: a redirect away from https is refused ({})", url,
                                                      curl_error[0] != '\0' ? curl_error : curl_easy_strerror(code))));
  } else if (code == CURLE_WRITE_ERROR && target.write_errno != 0) {
    result = base::Unexpected(base::Error::FromErrno(target.write_errno, fmt::format("write {}", path)));
  } else if (code == CURLE_ABORTED_BY_CALLBACK && watch.too_slow) {
    result = base::Unexpected(base::Error(fmt::format(
        "download {}: abandoned, {} bytes in {} s is below the least average rate of {} bytes a second", url,
        target.written,
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - watch.start).count(),
        options.min_average_rate)));
  } else if (code == CURLE_ABORTED_BY_CALLBACK) {
    result = base::Unexpected(base::Errorf("download {} ({})", url, utils::ErrServiceAborted()));
  } else if (code != CURLE_OK) {
    result = base::Unexpected(base::Error(
        fmt::format("download {}: {}", url, curl_error[0] != '\0' ? curl_error : curl_easy_strerror(code))));
  } else if (::fsync(fd) != 0) {
    result = base::Unexpected(base::Error::FromErrno(errno, fmt::format("flush {}", path)));
  } else if (status < 200 || status > 299) {
    // Saved all the same; the checksum decides. The status tells an operator why it will fail.
    Log().Warn("download from '{}' answered HTTP {}", url, status);
  }
  if (::close(fd) != 0 && result) {
    result = base::Unexpected(base::Error::FromErrno(errno, fmt::format("close {}", path)));
  }
  if (target.too_large || code == CURLE_FILESIZE_EXCEEDED) ::unlink(path.c_str());
  return result;
}

}  // namespace z7::auto_update
