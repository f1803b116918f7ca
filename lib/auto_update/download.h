// Fetches an installer package over HTTP or HTTPS into a file, with libcurl.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "lib/base/error.h"
#include "lib/base/signal.h"

namespace z7::auto_update {

struct DownloadOptions {
  // A transfer that moves no byte for this long (connecting included) is abandoned: a minute
  // is long enough for a slow mirror or proxy to start answering.
  std::chrono::seconds stall_timeout{60};
  // From `stall_timeout` on, a transfer whose average since its start is below this many
  // bytes a second is abandoned too, so that a server that trickles a few bytes at a time
  // cannot hold it for hours: a body of S bytes takes at most max(stall_timeout,
  // S / min_average_rate). 16 KiB/s lets a package of some megabytes through a poor link.
  std::uint64_t min_average_rate = 16 * 1024;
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
// not the package fails the checksum that follows. The stall bound and the minimum average
// rate bound its time; the stop signal abandons the transfer. A body shorter than announced,
// a redirect loop, a stall, a trickle or a transport failure fail with an error naming the url.
// `cancel` (may be null) abandons the transfer too: the end of the session it runs for.
base::Result<void> downloadFile(const std::string& path, const std::string& url, const DownloadOptions& options = {},
                                const base::Signal* cancel = nullptr);

}  // namespace z7::auto_update
