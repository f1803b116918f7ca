// The download on Windows, with WinHTTP (Debian has no mingw build of libcurl). The proxy comes
// from the environment as curl reads it: the scheme's own variable (http_proxy, https_proxy,
// either case), then all_proxy, with no_proxy's hosts and every host below them left out.
// WinHTTP follows redirects itself, and never from https to http.
#include <windows.h>
// after windows.h, which it needs
#include <winhttp.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "lib/auto_update/download.h"
#include "lib/auto_update/log.h"
#include "lib/base/fd_io.h"
#include "lib/base/strings.h"
#include "lib/base/threads.h"
#include "lib/base/win32.h"
#include "lib/utils/service_abort.h"

namespace z7::auto_update {
namespace {

struct InternetClose {
  void operator()(HINTERNET handle) const { ::WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<void, InternetClose>;

std::string Getenv(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
  }
  return {};
}

// WinHTTP's bypass list from no_proxy: each host and every host below it.
std::wstring BypassList(std::string_view no_proxy) {
  std::string list;
  while (!no_proxy.empty()) {
    const size_t comma = no_proxy.find(',');
    std::string_view entry = base::TrimSpace(no_proxy.substr(0, comma));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry.starts_with('.')) entry.remove_prefix(1);
    if (entry.empty()) continue;
    if (!list.empty()) list += ';';
    list += fmt::format("{0};*.{0}", entry);
  }
  return base::ToWide(list);
}

// The proxy server for a URL of `scheme` ("host:port", the scheme stripped), or empty for none;
// no_proxy's hosts go to WinHTTP's bypass list.
std::string ProxyFromEnvironment(std::string_view scheme) {
  if (base::TrimSpace(Getenv({"no_proxy", "NO_PROXY"})) == "*") return {};
  std::string proxy = scheme == "https" ? Getenv({"https_proxy", "HTTPS_PROXY"}) : Getenv({"http_proxy"});
  if (proxy.empty()) proxy = Getenv({"all_proxy", "ALL_PROXY"});
  if (proxy.empty()) return {};
  if (const auto at = proxy.find("://"); at != std::string::npos) proxy.erase(0, at + 3);
  while (!proxy.empty() && proxy.back() == '/') proxy.pop_back();
  return proxy;
}

struct ParsedUrl {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // with the query
  bool https = false;
};

base::Result<ParsedUrl> ParseUrl(const std::string& url) {
  if (!base::StartsWithFoldAscii(url, "http://") && !base::StartsWithFoldAscii(url, "https://")) {
    return base::Unexpected(base::Error(fmt::format("download {}: only http and https are spoken", url)));
  }
  const std::wstring wide = base::ToWide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
      static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
    return base::Unexpected(
        base::Errorf("download {}: not a URL ({})", url, base::LastWindowsError("WinHttpCrackUrl")));
  }
  return ParsedUrl{.host = std::wstring(parts.lpszHostName, parts.dwHostNameLength),
                   .port = parts.nPort,
                   .path = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                           std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength),
                   .https = parts.nScheme == INTERNET_SCHEME_HTTPS};
}

// The request's handle, closed once: by the transfer when it ends, or by the caller that gave
// up on it (WinHTTP then fails the transfer's next call).
class Request {
 public:
  void Set(HINTERNET request) {
    std::lock_guard guard(mu_);
    if (abandoned_) {
      ::WinHttpCloseHandle(request);
    } else {
      request_ = request;
    }
  }
  void Close() {
    std::lock_guard guard(mu_);
    if (request_ != nullptr) ::WinHttpCloseHandle(std::exchange(request_, nullptr));
  }
  void Abandon() {
    std::lock_guard guard(mu_);
    abandoned_ = true;
    if (request_ != nullptr) ::WinHttpCloseHandle(std::exchange(request_, nullptr));
  }
  bool abandoned() {
    std::lock_guard guard(mu_);
    return abandoned_;
  }

 private:
  std::mutex mu_;
  HINTERNET request_ = nullptr;
  bool abandoned_ = false;
};

struct Transfer {
  std::uint64_t received = 0;
  bool too_large = false;
};

base::Result<void> Fetch(int fd, const std::string& path, const std::string& url, const DownloadOptions& options,
                         Request& handle, Transfer& transfer) {
  auto parsed = ParseUrl(url);
  if (!parsed) return base::Unexpected(parsed.error());
  const auto failed = [&url](std::string_view step) {
    return base::Unexpected(base::Errorf("download {}: {}", url, base::LastWindowsError(step)));
  };

  const std::string proxy = ProxyFromEnvironment(parsed->https ? "https" : "http");
  const std::wstring proxy_name = base::ToWide(proxy);
  const std::wstring bypass = BypassList(Getenv({"no_proxy", "NO_PROXY"}));
  Internet session(proxy.empty() ? ::WinHttpOpen(L"velmz7ia-agent", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                                 WINHTTP_NO_PROXY_BYPASS, 0)
                                 : ::WinHttpOpen(L"velmz7ia-agent", WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy_name.c_str(),
                                                 bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : bypass.c_str(), 0));
  if (!session) return failed("WinHttpOpen");
  const int stall_ms = static_cast<int>(std::chrono::milliseconds(options.stall_timeout).count());
  ::WinHttpSetTimeouts(session.get(), stall_ms, stall_ms, stall_ms, stall_ms);
  DWORD redirects = static_cast<DWORD>(options.max_redirects);
  ::WinHttpSetOption(session.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects, sizeof redirects);
  // A package asked for over https never continues in the clear.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  ::WinHttpSetOption(session.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);

  Internet connection(::WinHttpConnect(session.get(), parsed->host.c_str(), parsed->port, 0));
  if (!connection) return failed("WinHttpConnect");
  HINTERNET request = ::WinHttpOpenRequest(connection.get(), L"GET", parsed->path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, parsed->https ? WINHTTP_FLAG_SECURE : 0);
  if (request == nullptr) return failed("WinHttpOpenRequest");
  handle.Set(request);
  struct CloseAtTheEnd {
    Request& handle;
    ~CloseAtTheEnd() { handle.Close(); }
  } close_request{handle};
  const auto stopped = [&]() -> std::optional<base::Error> {
    if (!handle.abandoned()) return std::nullopt;
    return base::Errorf("download {} ({})", url, utils::ErrServiceAborted());
  };

  if (!::WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !::WinHttpReceiveResponse(request, nullptr)) {
    if (auto stop = stopped()) return base::Unexpected(*stop);
    if (::GetLastError() == ERROR_WINHTTP_REDIRECT_FAILED && parsed->https) {
      return base::Unexpected(base::Errorf("download {}: a redirect away from https is refused ({})", url,
                                           base::LastWindowsError("WinHttpReceiveResponse")));
    }
    return failed("WinHttpReceiveResponse");
  }
  DWORD status = 0, size = sizeof status;
  ::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &status, &size, WINHTTP_NO_HEADER_INDEX);
  wchar_t length_text[32] = {};
  DWORD length_size = sizeof length_text;
  if (::WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, length_text,
                            &length_size, WINHTTP_NO_HEADER_INDEX) &&
      std::wcstoull(length_text, nullptr, 10) > options.max_bytes) {
    transfer.too_large = true;
    return {};
  }

  const auto start = std::chrono::steady_clock::now();
  std::vector<char> buffer(64 * 1024);
  while (true) {
    DWORD read = 0;
    if (!::WinHttpReadData(request, buffer.data(), static_cast<DWORD>(buffer.size()), &read)) {
      if (auto stop = stopped()) return base::Unexpected(*stop);
      return failed("WinHttpReadData");
    }
    if (read == 0) break;
    if (read > options.max_bytes - transfer.received) {
      transfer.too_large = true;
      return {};
    }
    if (const int err = base::WriteAll(fd, std::string_view(buffer.data(), read)); err != 0) {
      return base::Unexpected(base::Error::FromErrno(err, fmt::format("write {}", path)));
    }
    transfer.received += read;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= options.stall_timeout &&
        transfer.received <
            options.min_average_rate * std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()) {
      return base::Unexpected(base::Error(
          fmt::format("download {}: abandoned, {} bytes in {} s is below the least average rate of {} bytes a second",
                      url, transfer.received, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(),
                      options.min_average_rate)));
    }
  }
  if (status < 200 || status > 299) {
    // Saved all the same; the checksum decides. The status tells an operator why it will fail.
    Log().Warn("download from '{}' answered HTTP {}", url, status);
  }
  return {};
}

// One download: the transfer runs on a thread of its own, which owns the file until it ends, so
// that the caller can give up on a transfer blocked in WinHTTP (whose blocking calls a closed
// handle does not always wake) the moment a stop fires.
struct Job {
  Job(int fd, std::string path, std::string url, DownloadOptions options)
      : fd(fd), path(std::move(path)), url(std::move(url)), options(options) {}
  const int fd;
  const std::string path;
  const std::string url;
  const DownloadOptions options;
  Request request;
  Transfer transfer;
  base::Result<void> result;
  base::Signal done;

  void Run() {
    result = Fetch(fd, path, url, options, request, transfer);
    if (result && transfer.too_large) {
      result = base::Unexpected(
          base::Error(fmt::format("download {}: the body is larger than {} bytes, refused", url, options.max_bytes)));
    } else if (result && ::fsync(fd) != 0) {
      result = base::Unexpected(base::Error::FromErrno(errno, fmt::format("flush {}", path)));
    }
    if (::close(fd) != 0 && result)
      result = base::Unexpected(base::Error::FromErrno(errno, fmt::format("close {}", path)));
    if (transfer.too_large) ::unlink(path.c_str());
    done.Fire();
  }
};

}  // namespace

base::Result<void> downloadFile(const std::string& path, const std::string& url, const DownloadOptions& options,
                                const base::Signal* cancel) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Unexpected(base::Error::FromErrno(errno, fmt::format("create {}", path)));
  auto job = std::make_shared<Job>(fd, path, url, options);
  base::DetachedThreads().Add(1);
  auto thread = base::StartThread("download", [job] {
    job->Run();
    base::DetachedThreads().Done();
  });
  if (!thread) {
    base::DetachedThreads().Done();
    ::close(fd);
    return base::Unexpected(base::Errorf("download {}: {}", url, thread.error()));
  }
  thread->detach();
  const base::Signal never;
  const int woke =
      base::WaitAny({&job->done, options.stop != nullptr ? options.stop : &never, cancel != nullptr ? cancel : &never},
                    base::Deadline::Never());
  if (woke != 0 && !job->done.Fired()) {
    job->request.Abandon();
    return base::Unexpected(base::Errorf("download {} ({})", url, utils::ErrServiceAborted()));
  }
  return job->result;
}

}  // namespace z7::auto_update
