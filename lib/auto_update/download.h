// Fetches an installer package over HTTP or HTTPS into a file, with libcurl.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "lib/base/error.h"
#include "lib/base/signal.h"

namespace z7::auto_update {

struct DownloadOptions {
  // A transfer that moves no byte for this long (connecting included) is abandoned. The download runs on the
  // conversation's router task, so while it hangs no cloud message is handled (sign-ins fall
  // back to the local store); a minute is long enough for a slow mirror or proxy to start
  // answering, and keeps a dead server from holding the router for longer than that.
  std::chrono::seconds stall_timeout{60};
  // A server sending the client round in circles is given up on after this many hops.
  long max_redirects = 10;
  // A body beyond this many bytes is no agent package: the download stops and the file is
  // deleted, so a hostile server cannot fill the disk. The package is some megabytes.
  std::uint64_t max_bytes = 256ull << 20;
  // Firing it abandons the transfer: the service's stop. None: the transfer runs to its end.
  const base::Signal* stop = nullptr;
};

// GETs `url` and writes the response body to `path` (created or truncated, mode 0600,
// flushed to disk). The proxy comes from the environment (http_proxy, https_proxy,
// all_proxy, no_proxy), the trusted certificates from OpenSSL's defaults (SSL_CERT_FILE and
// SSL_CERT_DIR honoured), redirects are followed, and only http and https are spoken; a
// download that starts on https is only redirected to https. A body (announced or received)
// above `max_bytes` is refused and its file deleted. The
// HTTP status does not decide: whatever body the server sends is saved, and a body that is
// not the package fails the checksum that follows. There is no overall time limit, only the
// stall bound; the stop signal abandons the transfer. A body shorter than announced, a
// redirect loop, a stall or a transport failure fail with an error naming the url.
base::Result<void> downloadFile(const std::string& path, const std::string& url, const DownloadOptions& options = {});

}  // namespace z7::auto_update
