// The other process is this test program again, started with Z7_TEST_LOCKING_CHILD in its
// environment: before main it takes the lock (LockFileEx on byte 0), answers on its standard
// output and holds the lock until its standard input closes; or, as a probe, only tries the
// lock and exits 0 when it got it.
#include <windows.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "lib/base/win32.h"
#include "test/support/locking_child.h"
#include "test/support/test_platform.h"

namespace z7::testing {
namespace {

constexpr const wchar_t* kChildVariable = L"Z7_TEST_LOCKING_CHILD";

// "hold:<path>" or "probe:<path>".
[[noreturn]] void RunAsChild(const std::string& request) {
  const bool hold = request.starts_with("hold:");
  // Splits at the first colon only, so a drive letter survives: "hold:C:\a" gives "C:\a".
  const std::string path = request.substr(request.find(':') + 1);
  // Sharing everything lets other processes open the file meanwhile, so the lock alone decides who
  // gets byte 0. A missing file is created.
  HANDLE file = ::CreateFileW(base::ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  // LockFileEx takes the start of the range from this structure, so zeroes mean offset 0; the
  // length of 1 is passed in the call.
  OVERLAPPED at_zero{};
  // A holder waits for a lock that is taken elsewhere; a probe must answer at once.
  const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (hold ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  const bool locked = file != INVALID_HANDLE_VALUE && ::LockFileEx(file, flags, 0, 1, 0, &at_zero);
  if (!hold) ::ExitProcess(locked ? 0 : 1);
  DWORD count = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), locked ? "y" : "n", 1, &count, nullptr);
  char ignored;
  // Blocks until the parent closes its end of the pipe, when ReadFile fails or returns no bytes.
  // Bytes that do arrive are discarded.
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &ignored, 1, &count, nullptr) && count > 0) {}
  ::ExitProcess(0);
}

// Initialized before main, so a child never gets as far as running tests. In the parent the
// variable is unset while its own statics are built, and this is just false.
const bool kIsLockingChild = [] {
  if (const char* request = std::getenv("Z7_TEST_LOCKING_CHILD")) RunAsChild(request);
  return false;
}();

// Plain handles without a destructor: whoever calls StartChild must close all three.
struct StartedChild {
  HANDLE process;
  HANDLE input;   // write end of the child's standard input
  HANDLE output;  // read end of the child's standard output
};

StartedChild StartChild(const std::string& request) {
  // Both ends of each pipe start out inheritable, and the parent's ends are then excluded. If the
  // child inherited the write end of its own input, that input would never close and Release would
  // wait forever.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE input_read, input_write, output_read, output_write;
  if (!::CreatePipe(&input_read, &input_write, &inheritable, 0) ||
      !::CreatePipe(&output_read, &output_write, &inheritable, 0)) {
    throw std::runtime_error(base::LastWindowsError("CreatePipe").message());
  }
  ::SetHandleInformation(input_write, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(output_read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input_read;
  startup.hStdOutput = output_write;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION started{};
  std::wstring program = ProgramPath().wstring();
  // Quoted because the program path may hold spaces. The filter excludes every test.
  std::wstring command_line = L"\"" + program + L"\" --gtest_filter=-*";
  ::SetEnvironmentVariableW(kChildVariable, base::ToWide(request).c_str());
  // The child gets a copy of this process's environment, so the variable is set just before the
  // call and removed right after it, or later children would act on it too. The command line is
  // passed as a writable buffer, since CreateProcessW may modify it.
  const BOOL ok = ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                   &startup, &started);
  // Saved before the cleanup calls below, which can overwrite the last error.
  const DWORD error = ::GetLastError();
  ::SetEnvironmentVariableW(kChildVariable, nullptr);
  ::CloseHandle(input_read);
  ::CloseHandle(output_write);
  if (!ok) {
    ::CloseHandle(input_write);
    ::CloseHandle(output_read);
    throw std::runtime_error(base::WindowsError(error, "CreateProcessW").message());
  }
  ::CloseHandle(started.hThread);
  return {started.hProcess, input_write, output_read};
}

}  // namespace

LockingChild::LockingChild(const std::string& path, Kind) {
  const StartedChild child = StartChild("hold:" + path);
  child_ = reinterpret_cast<std::intptr_t>(child.process);
  release_ = reinterpret_cast<std::intptr_t>(child.input);
  // Stays 'n' if the child ends without answering; the read still returns, because StartChild
  // closed the parent's copy of the write end.
  char ok = 'n';
  DWORD count = 0;
  (void)::ReadFile(child.output, &ok, 1, &count, nullptr);
  ::CloseHandle(child.output);
  if (ok != 'y') {
    // Closes the handles and waits for the child here, as no destructor runs after a throwing
    // constructor.
    Release();
    throw std::runtime_error("child could not lock " + path);
  }
}

void LockingChild::Release() {
  // The input must be closed before the wait, because that is what ends the child; -1 afterwards
  // turns further calls into no-ops.
  if (child_ == -1) return;
  ::CloseHandle(reinterpret_cast<HANDLE>(release_));
  ::WaitForSingleObject(reinterpret_cast<HANDLE>(child_), INFINITE);
  ::CloseHandle(reinterpret_cast<HANDLE>(child_));
  child_ = -1;
}

bool LockableByAnotherProcess(const std::string& path) {
  const StartedChild child = StartChild("probe:" + path);
  ::CloseHandle(child.input);
  ::CloseHandle(child.output);
  ::WaitForSingleObject(child.process, INFINITE);
  // Starts as "not lockable", so a failed status query does not count as success.
  DWORD status = 1;
  ::GetExitCodeProcess(child.process, &status);
  ::CloseHandle(child.process);
  return status == 0;
}

}  // namespace z7::testing
