#include "lib/auto_update/auto_update.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <vector>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "lib/auto_update/installer.h"
#include "lib/auto_update/md5.h"
#include "lib/base/signal.h"
#include "lib/logger/logger.h"
#include "lib/utils/service_abort.h"
#include "test/support/file_server.h"
#include "test/support/temp_root.h"
#include "test/support/test_keys.h"

namespace z7::auto_update {
namespace {

using namespace std::chrono_literals;
using testing::FileServer;
using ::testing::HasSubstr;

constexpr std::string_view kPackage = "!<arch>\ndebian-binary   a package of the next agent build\n";
constexpr std::string_view kPackageMd5 = "50e31811c04acdf2e88aabd00dc8875c";

class SelfUpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new testing::TestPki(testing::MakeTestPki({"localhost"})); }

  void SetUp() override {
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      unsetenv(name);
    }
    root_.MakeDataFolder();
    root_.Write("ca.pem", pki_->ca_cert_pem);
    setenv("SSL_CERT_FILE", root_.Path("ca.pem").c_str(), 1);
    logger::ResetLogPathAndLogLevel(root_.DataPath("log/service.log"), root_.DataPath("component.debug"));
    const testing::FileServerTls tls{pki_->server_cert_pem, pki_->server_key_pem};
    server_ = std::make_unique<FileServer>(&tls);
    server_->Serve("/agent.deb", {FileServer::Kind::kBody, 200, std::string(kPackage)});
  }

  SelfUpdater Updater(DownloadOptions download = {}) {
    return SelfUpdater(
        "1.0.0-00343", Installers(),
        [this](const std::string& package) -> base::Result<void> {
          started_.push_back(package);
          started_content_.push_back(testing::ReadFile(package));
          if (installer_fails_) return base::Unexpected(base::Error("dpkg is not installed"));
          return {};
        },
        download);
  }
  std::string Url(std::string_view target) const { return server_->base_url() + std::string(target); }
  std::string Log() const { return testing::ReadFile(root_.DataPath("log/service.log")); }
  std::string Installers(std::string_view name = {}) const {
    return root_.DataPath("installers") + (name.empty() ? "" : "/" + std::string(name));
  }
  std::vector<std::string> InstallerFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Installers())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  static inline testing::TestPki* pki_;
  testing::TempRoot root_;
  std::unique_ptr<FileServer> server_;
  std::vector<std::string> started_;
  std::vector<std::string> started_content_;
  bool installer_fails_ = false;
};

TEST(Md5Test, HashesWholeRegularFilesOnly) {
  testing::TempRoot root;
  root.Write("empty", "");
  root.Write("package", kPackage);
  EXPECT_EQ(getMd5(root.Path("empty")).value(), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(getMd5(root.Path("package")).value(), kPackageMd5);
  ASSERT_EQ(::mkfifo(root.Path("pipe").c_str(), 0600), 0);
  EXPECT_THAT(getMd5(root.Path("pipe")).error().message(), HasSubstr("is not a regular file"));
  EXPECT_THAT(getMd5(root.Path("missing")).error().message(), HasSubstr("No such file"));
}

TEST(BuildNumberTest, DecimalTextOrZero) {
  const std::pair<std::string_view, long long> cases[] = {{"343", 343}, {"00343", 343}, {"+12", 12},
                                                          {"-5", -5},   {"", 0},        {"abc", 0},
                                                          {"12abc", 0}, {" 12", 0},     {"99999999999999999999", 0}};
  for (const auto& [text, number] : cases) EXPECT_EQ(ParseBuildNumber(text), number) << text;
}

TEST_F(SelfUpdaterTest, OnlyADifferentBuildNumberActs) {
  const std::pair<std::string_view, bool> cases[] = {
      {"343", false}, {"00343", false}, {"344", true}, {"342", true}, {"next", true}};
  for (const auto& [build, acts] : cases) {
    started_.clear();
    ASSERT_OK(Updater().Update("1", "0", "0", build, Url("/agent.deb"), std::string(kPackageMd5))) << build;
    EXPECT_EQ(started_.size(), acts ? 1u : 0u) << build;
  }
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("msg=\"deviceUpgrade version is the same as current version 343\""));
  EXPECT_THAT(log, HasSubstr("msg=\"deviceUpgrade from '343' to '342'\""));
  EXPECT_THAT(log, HasSubstr("msg=\"deviceUpgrade from '343' to '0'\""));
}

TEST_F(SelfUpdaterTest, DownloadsOnceAndReusesTheMatchingPackage) {
  SelfUpdater updater = Updater();
  ASSERT_OK(updater.Update("1", "0", "0", "344", Url("/agent.deb"), std::string(kPackageMd5)));
  ASSERT_OK(updater.Update("1", "0", "0", "344", Url("/agent.deb"), std::string(kPackageMd5)));

  EXPECT_EQ(server_->requests("/agent.deb"), 1);
  ASSERT_EQ(started_.size(), 2u);
  EXPECT_EQ(started_[0], started_[1]);
  EXPECT_EQ(started_content_[0], kPackage);
  EXPECT_TRUE(std::regex_match(started_[0], std::regex(".*/installers/installer-[0-9a-f]{8}\\.deb"))) << started_[0];
  struct stat info {};
  ASSERT_EQ(::stat(started_[0].c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  const std::string log = Log();
  EXPECT_THAT(log,
              HasSubstr("No md5-matched file exists, download from '" + Url("/agent.deb") + "' to '" + started_[0]));
  EXPECT_THAT(log, HasSubstr("md5 of '" + started_[0] + "' match, use it"));
  EXPECT_THAT(log, HasSubstr("RunInstaller '" + started_[0] + "'"));
}

TEST_F(SelfUpdaterTest, FirstMatchingFileInNameOrderWinsAndOtherEntriesAreSkipped) {
  std::filesystem::create_directories(Installers("a-folder.deb"));
  root_.WriteData("installers/installer-00000000.deb", kPackage.substr(0, 10));  // partial
  ASSERT_EQ(::mkfifo(Installers("installer-11111111.deb").c_str(), 0600), 0);
  root_.WriteData("installers/installer-cccccccc.deb", kPackage);
  root_.WriteData("installers/installer-bbbbbbbb.deb", kPackage);

  ASSERT_OK(Updater().Update("1", "0", "0", "344", Url("/agent.deb"), std::string(kPackageMd5)));
  EXPECT_EQ(started_, std::vector<std::string>{Installers("installer-bbbbbbbb.deb")});
  EXPECT_EQ(server_->requests("/agent.deb"), 0);
}

TEST_F(SelfUpdaterTest, BadDownloadsFailAndNeverReachTheInstaller) {
  server_->Serve("/loop", {FileServer::Kind::kRedirect, 302, "/loop"});
  server_->Serve("/short.deb", {FileServer::Kind::kShort, 200, std::string(kPackage)});
  server_->Serve("/moved.deb", {FileServer::Kind::kRedirect, 302, "/agent.deb"});
  const std::string md5(kPackageMd5);
  std::string upper = md5;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string target, checksum, error;
  };
  const Case cases[] = {
      {"/missing.deb", md5, "file checksum not match for '"},
      {"/loop", md5, "Maximum (10) redirects followed"},
      {"/short.deb", md5, "transfer closed with"},
      {"/agent.deb", upper, "file checksum not match for '"},
      {"/agent.deb", upper, "' != '" + upper + "'"},
  };
  for (const Case& c : cases) {
    auto updated = Updater().Update("1", "0", "0", "344", Url(c.target), c.checksum);
    ASSERT_FALSE(updated.has_value()) << c.target;
    EXPECT_THAT(updated.error().message(), HasSubstr(c.error)) << c.target;
  }
  EXPECT_TRUE(started_.empty());
  EXPECT_TRUE(InstallerFiles().empty()) << "a failed download was left behind";
  EXPECT_EQ(server_->requests("/agent.deb"), 2) << "an upper-case checksum never matches, so each call downloads";
  EXPECT_THAT(Log(), HasSubstr("level=warning msg=\"download from '" + Url("/missing.deb") + "' answered HTTP 404\""));
  EXPECT_THAT(Log(), HasSubstr("level=error msg=\"getFile failed, file checksum not match for '"));

  // A redirect to the package is followed.
  ASSERT_OK(Updater().Update("1", "0", "0", "344", Url("/moved.deb"), md5));
  EXPECT_EQ(started_content_.back(), kPackage);
}

// Announcements of new packages keep the folder at two packages at most: the one whose
// installer was started last, which may still be in use, and the newest.
TEST_F(SelfUpdaterTest, TheFolderKeepsThePackageInUseAndTheNewestOnly) {
  const std::string next = "!<arch>\ndebian-binary   the build after that\n", third = "!<arch>\nand the one after\n";
  server_->Serve("/next.deb", {FileServer::Kind::kBody, 200, next});
  server_->Serve("/third.deb", {FileServer::Kind::kBody, 200, third});
  root_.Write("next", next);
  root_.Write("third", third);
  const std::string next_md5 = *getMd5(root_.Path("next")), third_md5 = *getMd5(root_.Path("third"));
  root_.WriteData("installers/installer-00000000.deb", "a package of an earlier announcement");

  SelfUpdater updater = Updater();
  ASSERT_OK(updater.Update("1", "0", "0", "344", Url("/agent.deb"), std::string(kPackageMd5)));
  EXPECT_EQ(InstallerFiles().size(), 1u) << "the earlier package stayed";
  ASSERT_OK(updater.Update("1", "0", "0", "345", Url("/next.deb"), next_md5));
  EXPECT_EQ(InstallerFiles().size(), 2u) << "the package in use went, or the new one is missing";
  ASSERT_OK(updater.Update("1", "0", "0", "346", Url("/third.deb"), third_md5));
  std::vector<std::string> contents;
  for (const std::string& name : InstallerFiles()) contents.push_back(testing::ReadFile(Installers(name)));
  EXPECT_THAT(contents, ::testing::UnorderedElementsAre(next, third));
  EXPECT_FALSE(updater.Update("1", "0", "0", "347", Url("/third.deb"), std::string(32, '0')).has_value());
  ASSERT_EQ(InstallerFiles().size(), 1u) << "a mismatching download stayed, or the package in use went";
  EXPECT_EQ(testing::ReadFile(Installers(InstallerFiles()[0])), third);
}

TEST_F(SelfUpdaterTest, DownloadsAreBoundedInSizeAndNeverLeaveHttps) {
  server_->Serve("/unsized.deb", {FileServer::Kind::kUnsized, 200, std::string(kPackage)});
  FileServer plain;
  plain.Serve("/agent.deb", {FileServer::Kind::kBody, 200, std::string(kPackage)});
  server_->Serve("/to-plain.deb", {FileServer::Kind::kRedirect, 302, plain.base_url() + "/agent.deb"});
  struct Case {
    std::string target, error;
  };
  const Case cases[] = {
      {"/agent.deb", "the body is larger than 16 bytes, refused"},    // its length announced
      {"/unsized.deb", "the body is larger than 16 bytes, refused"},  // ended by the connection's end
      {"/to-plain.deb", "a redirect away from https is refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const bool too_large = c.target != "/to-plain.deb";
    const DownloadOptions bounded{.max_bytes = too_large ? 16u : 1024u};
    auto updated = Updater(bounded).Update("1", "0", "0", "344", Url(c.target), std::string(kPackageMd5));
    ASSERT_FALSE(updated.has_value());
    EXPECT_THAT(updated.error().message(), HasSubstr(c.error));
    if (too_large) {
      EXPECT_TRUE(InstallerFiles().empty()) << "what was refused for its size is deleted";
    }
  }
  EXPECT_EQ(plain.requests("/agent.deb"), 0);
  EXPECT_TRUE(started_.empty());

  // At the bound exactly, the package is whole and goes on to the installer.
  ASSERT_TRUE(Updater({.max_bytes = kPackage.size()})
                  .Update("1", "0", "0", "344", Url("/unsized.deb"), std::string(kPackageMd5)));
  EXPECT_EQ(started_content_.at(0), kPackage);
}

TEST_F(SelfUpdaterTest, APackageRefusedAsForeignIsReported) {
  std::vector<std::string> reports;
  SelfUpdater updater(
      "1.0.0-00343", Installers(),
      [](const std::string& package) -> base::Result<void> {
        return base::Unexpected(base::Error::Wrap("the package " + package + " is other", ErrForeignPackage()));
      },
      {}, [&](const base::Error& refusal) { reports.push_back(refusal.message()); });
  ASSERT_FALSE(updater.Update("1", "0", "0", "344", Url("/agent.deb"), std::string(kPackageMd5)).has_value());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(reports[0], HasSubstr(" is other"));

  // Any other failure to start is only logged.
  SelfUpdater quiet(
      "1.0.0-00343", Installers(),
      [](const std::string&) -> base::Result<void> { return base::Unexpected(base::Error("dpkg is not installed")); },
      {}, [&](const base::Error& refusal) { reports.push_back(refusal.message()); });
  EXPECT_FALSE(quiet.Update("1", "0", "0", "344", Url("/agent.deb"), std::string(kPackageMd5)).has_value());
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(SelfUpdaterTest, StalledServerIsAbandonedAfterTheStallBound) {
  server_->Serve("/stall.deb", {FileServer::Kind::kStall, 200, std::string(kPackage)});
  const auto begin = std::chrono::steady_clock::now();
  auto updated = Updater({.stall_timeout = 1s, .min_average_rate = 0})
                     .Update("1", "0", "0", "344", Url("/stall.deb"), std::string(kPackageMd5));
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(updated.has_value());
  EXPECT_THAT(updated.error().message(), HasSubstr("Operation too slow"));
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 30s);
  EXPECT_TRUE(started_.empty());
}

// A server that sends a byte now and then passes the stall bound, but not the least average
// rate: the transfer ends once the stall bound has passed, not when the body would.
TEST_F(SelfUpdaterTest, ATrickleIsAbandonedAtItsBound) {
  server_->Serve("/trickle.deb", {FileServer::Kind::kTrickle, 200, std::string(64 * 1024, 'x')});
  const auto begin = std::chrono::steady_clock::now();
  auto downloaded =
      downloadFile(root_.Path("package"), Url("/trickle.deb"), {.stall_timeout = 1s, .min_average_rate = 1024});
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(downloaded.has_value());
  EXPECT_THAT(downloaded.error().message(), HasSubstr("below the least average rate of 1024 bytes a second"));
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s) << "a 64 KiB body at 10 bytes a second would take 110 minutes";
}

// The service's stop and the end of the session that asked for the download both abandon it.
TEST_F(SelfUpdaterTest, TheServiceStopOrTheSessionsEndAbandonsTheDownload) {
  base::Signal stop;
  stop.Fire();
  auto downloaded = downloadFile(root_.Path("package"), Url("/agent.deb"), {.stop = &stop});
  ASSERT_FALSE(downloaded.has_value());
  EXPECT_TRUE(downloaded.error().Is(utils::ErrServiceAborted()));

  server_->Serve("/stall.deb", {FileServer::Kind::kStall, 200, std::string(kPackage)});
  base::Signal session_end;
  std::thread ender([&] {
    std::this_thread::sleep_for(200ms);
    session_end.Fire();
  });
  const auto begin = std::chrono::steady_clock::now();
  downloaded = downloadFile(root_.Path("package"), Url("/stall.deb"), {}, &session_end);
  ender.join();
  ASSERT_FALSE(downloaded.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s) << "not before the minute's stall bound";
}

TEST_F(SelfUpdaterTest, UntrustedServerIsRefused) {
  unsetenv("SSL_CERT_FILE");
  setenv("SSL_CERT_DIR", root_.Path("no-certificates").c_str(), 1);
  auto updated = Updater().Update("1", "0", "0", "344", Url("/agent.deb"), std::string(kPackageMd5));
  unsetenv("SSL_CERT_DIR");
  ASSERT_FALSE(updated.has_value());
  EXPECT_THAT(updated.error().message(), HasSubstr("certificate"));
  EXPECT_EQ(server_->requests("/agent.deb"), 0);
}

TEST_F(SelfUpdaterTest, ProxyFromTheEnvironmentCarriesTheDownload) {
  FileServer proxy;  // plain HTTP: a proxied request names the whole URL
  proxy.Serve("http://packages.invalid/agent.deb", {FileServer::Kind::kBody, 200, std::string(kPackage)});
  setenv("http_proxy", proxy.base_url().c_str(), 1);
  auto updated = Updater().Update("1", "0", "0", "344", "http://packages.invalid/agent.deb", std::string(kPackageMd5));
  ASSERT_OK(updated);
  EXPECT_EQ(proxy.requests("http://packages.invalid/agent.deb"), 1);

  setenv("no_proxy", "packages.invalid", 1);
  EXPECT_FALSE(downloadFile(root_.Path("direct"), "http://packages.invalid/agent.deb").has_value())
      << "no_proxy sends the request direct, where the name does not resolve";
  EXPECT_EQ(proxy.requests("http://packages.invalid/agent.deb"), 1);
}

TEST_F(SelfUpdaterTest, InstallerThatCannotStartFailsTheUpdate) {
  installer_fails_ = true;
  auto updated = Updater().Update("1", "0", "0", "344", Url("/agent.deb"), std::string(kPackageMd5));
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().message(), "dpkg is not installed");
  EXPECT_THAT(Log(), HasSubstr("level=error msg=\"RunInstaller failed for '" + started_.at(0) + "'\""));
}

}  // namespace
}  // namespace z7::auto_update
