// The WinHTTP download against a local server over plain HTTP: what is saved, the size cap, the
// redirects, a stall cut off by the stop, and the proxy named by the environment. (The https
// rules are WinHTTP's own redirect policy; the tests' certificates are not in wine's store.)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "lib/auto_update/download.h"
#include "lib/base/signal.h"
#include "test/support/file_server.h"
#include "test/support/result_assertions.h"
#include "test/support/temp_root.h"

namespace z7::auto_update {
namespace {

using Kind = testing::FileServer::Kind;
using namespace std::chrono_literals;

class WinHttpDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      ::unsetenv(name);
    }
  }
  std::string Saved() const { return testing::ReadFile(path_); }
  testing::TempRoot root_;
  const std::string path_ = root_.Path("package.msi");
  testing::FileServer server_;
};

TEST_F(WinHttpDownloadTest, SavesTheBodyAndFollowsRedirects) {
  server_.Serve("/package.msi", {.kind = Kind::kBody, .status = 200, .body = std::string(200'000, 'p')});
  server_.Serve("/moved", {.kind = Kind::kRedirect, .status = 302, .body = server_.base_url() + "/package.msi"});
  ASSERT_OK(downloadFile(path_, server_.base_url() + "/moved"));
  EXPECT_EQ(Saved(), std::string(200'000, 'p'));
  EXPECT_EQ(server_.requests("/package.msi"), 1);
}

TEST_F(WinHttpDownloadTest, AnErrorStatusIsSavedForTheChecksumToRefuse) {
  auto got = downloadFile(path_, server_.base_url() + "/missing");
  ASSERT_OK(got);
  EXPECT_EQ(Saved(), "not found");
}

TEST_F(WinHttpDownloadTest, ABodyAboveTheCapIsRefusedAndItsFileDeleted) {
  for (Kind kind : {Kind::kBody, Kind::kUnsized}) {
    server_.Serve("/big", {.kind = kind, .status = 200, .body = std::string(5000, 'b')});
    auto got = downloadFile(path_, server_.base_url() + "/big", {.max_bytes = 4096});
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().message().find("larger than 4096 bytes"), std::string::npos) << got.error().message();
    EXPECT_FALSE(std::filesystem::exists(path_));
  }
}

TEST_F(WinHttpDownloadTest, RedirectsInACircleAreGivenUpOn) {
  server_.Serve("/a", {.kind = Kind::kRedirect, .status = 302, .body = server_.base_url() + "/b"});
  server_.Serve("/b", {.kind = Kind::kRedirect, .status = 302, .body = server_.base_url() + "/a"});
  EXPECT_FALSE(downloadFile(path_, server_.base_url() + "/a", {.max_redirects = 3}).has_value());
}

TEST_F(WinHttpDownloadTest, TheStopAbandonsAStalledDownloadAtOnce) {
  server_.Serve("/stall", {.kind = Kind::kStall, .status = 200, .body = std::string(1000, 's')});
  base::Signal stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.Fire();
  });
  const auto started = std::chrono::steady_clock::now();
  auto got = downloadFile(path_, server_.base_url() + "/stall", {.stop = &stop});
  stopper.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message().find("abort"), std::string::npos) << got.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(WinHttpDownloadTest, OnlyHttpAndHttpsAreSpoken) {
  auto got = downloadFile(path_, "ftp://127.0.0.1/package.msi");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message().find("only http and https"), std::string::npos) << got.error().message();
}

// The server stands in for the proxy: a proxied request names the whole URL as its target.
TEST_F(WinHttpDownloadTest, TheProxyOfTheEnvironmentCarriesTheDownloadUnlessExcluded) {
  const std::string url = "http://packages.example:8080/package.msi";  // the port written out, as proxies see it
  server_.Serve(url, {.kind = Kind::kBody, .status = 200, .body = "through the proxy"});
  ::setenv("http_proxy", server_.base_url().c_str(), 1);
  ASSERT_OK(downloadFile(path_, url));
  EXPECT_EQ(Saved(), "through the proxy");
  ::setenv("no_proxy", "example", 1);
  EXPECT_FALSE(downloadFile(path_, url).has_value()) << "packages.example is below no_proxy's example";
  EXPECT_EQ(server_.requests(url), 1);
}

}  // namespace
}  // namespace z7::auto_update
