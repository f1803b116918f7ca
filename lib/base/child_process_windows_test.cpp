// Child processes on Windows. The child is this test program again, started with
// Z7_TEST_CHILD in its environment: before main it plays the part the case asks for and exits.
#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "lib/base/child_process.h"
#include "lib/base/win32.h"

namespace z7::base {
namespace {

void WriteToStderr(std::string_view text) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// "echo:<code>" copies standard input to standard error and exits with the code; "args" writes
// its arguments after the program's name, each followed by '|', and exits 1; "flood" writes a
// megabyte to standard error; "detached:<file>" writes Z7_TEST_ADDED into the file.
[[noreturn]] void PlayChild(const std::string& part) {
  if (part.starts_with("echo:")) {
    char buffer[4096];
    DWORD n = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &n, nullptr) && n > 0) {
      WriteToStderr(std::string_view(buffer, n));
    }
    ::ExitProcess(static_cast<UINT>(std::stoi(part.substr(5))));
  }
  if (part == "args") {
    int count = 0;
    wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::string text;
    for (int i = 1; i < count; ++i) text += ToUtf8(args[i]) + "|";
    WriteToStderr(text);
    ::ExitProcess(1);
  }
  if (part == "flood") {
    const std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 16; ++i) WriteToStderr(chunk);
    ::ExitProcess(0);
  }
  if (part.starts_with("detached:")) {
    const char* added = std::getenv("Z7_TEST_ADDED");
    std::ofstream(part.substr(9)) << (added != nullptr ? added : "<unset>");
    ::ExitProcess(0);
  }
  ::ExitProcess(99);
}

const bool kIsChild = [] {
  if (const char* part = std::getenv("Z7_TEST_CHILD")) PlayChild(part);
  return false;
}();

std::string ThisProgram() {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return ToUtf8(path);
}

// This program as the child, playing `part`, with `args` after its name.
Command Child(const std::string& part, std::vector<std::string> args = {}) {
  ::SetEnvironmentVariableW(L"Z7_TEST_CHILD", ToWide(part).c_str());
  Command command{ThisProgram(), {"child"}};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  return command;
}

class ChildProcessWindowsTest : public ::testing::Test {
 protected:
  void TearDown() override { ::SetEnvironmentVariableW(L"Z7_TEST_CHILD", nullptr); }
};

TEST_F(ChildProcessWindowsTest, InputReachesStdinAndStatusAndStderrComeBack) {
  int status = -2;
  ASSERT_OK(RunChild(Child("echo:0"), "quiet\n", &status));
  EXPECT_EQ(status, 0);

  auto run = RunChild(Child("echo:3"), "the input\n", &status);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(status, 3);
  EXPECT_EQ(run.error().message(), "child failed: exit status 3: the input");
}

TEST_F(ChildProcessWindowsTest, ArgumentsArriveVerbatim) {
  const std::vector<std::string> args = {"a b", "say \"hi\"", "back\\slash\\", "", "tail\\\"q", "%PATH%"};
  auto run = RunChild(Child("args", args));
  ASSERT_FALSE(run.has_value());
  EXPECT_NE(run.error().message().find(": a b|say \"hi\"|back\\slash\\||tail\\\"q|%PATH%|"), std::string::npos)
      << run.error().message();
}

TEST_F(ChildProcessWindowsTest, StderrIsBoundedAndAFloodDoesNotBlockTheChild) {
  auto run = RunChild(Child("flood"));
  ASSERT_OK(run);
  // A failing flood carries only the first bytes.
  auto failed = RunChild(Child("echo:1"), std::string(100 * 1024, 'y'));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message().size(),
            std::string("child failed: exit status 1: ").size() + kMaxChildStderrBytes);
}

TEST_F(ChildProcessWindowsTest, MissingProgramNamesThePath) {
  const std::string missing = ::testing::TempDir() + "z7-child-process-test-missing.exe";
  auto run = RunChild({missing, {"tool", "x"}});
  ASSERT_FALSE(run.has_value());
  EXPECT_NE(run.error().message().find("start tool x (" + missing + ")"), std::string::npos) << run.error().message();
  EXPECT_TRUE(run.error().Is(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(RunChild({ThisProgram(), {}}).has_value());  // an empty argument vector
}

TEST_F(ChildProcessWindowsTest, DetachedProgramRunsUnwaitedWithTheAddedEnvironment) {
  const std::string file = ::testing::TempDir() + "z7-detached-" + std::to_string(::GetCurrentProcessId());
  std::remove(file.c_str());
  ASSERT_OK(StartDetached(Child("detached:" + file), {"Z7_TEST_ADDED=from the parent"}));
  std::string content;
  for (int i = 0; i < 300 && content.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream in(file);
    std::getline(in, content);
  }
  EXPECT_EQ(content, "from the parent");
  std::remove(file.c_str());

  auto missing = StartDetached({::testing::TempDir() + "z7-missing.exe", {"missing"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(std::errc::no_such_file_or_directory));
}

}  // namespace
}  // namespace z7::base
