// Child processes on Windows: CreateProcessW with a command line quoted as the C runtime of
// the child splits it again, so every argument arrives as it was given. A child gets exactly
// three inheritable handles (its standard input, output and error), named in the start-up
// attributes, and no other.
#include <windows.h>

#include <thread>

#include "lib/base/child_process.h"
#include "lib/base/strings.h"
#include "lib/base/win32.h"

namespace z7::base {
namespace {

class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
  ~Handle() { Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  HANDLE* out() { return &handle_; }
  void Close() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_;
};

// One argument as CommandLineToArgvW and the C runtime read it back: in quotes when it holds
// a blank or a quote or is empty, a quote escaped with a backslash, and the backslashes
// before a quote (or before the closing quote) doubled.
void AppendQuoted(std::wstring& line, const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::wstring QuotedCommandLine(const Command& command) {
  std::wstring line;
  for (const auto& argument : command.argv) {
    if (!line.empty()) line += L' ';
    AppendQuoted(line, ToWide(argument));
  }
  return line;
}

Handle OpenNul(DWORD access) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return Handle(
      ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr));
}

// The parent's end of a pipe is not inherited; the child's end is.
Result<void> MakePipe(Handle& read_end, Handle& write_end, bool child_reads, const std::string& line) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!::CreatePipe(read_end.out(), write_end.out(), &inheritable, 0)) {
    return Unexpected(LastWindowsError("pipe for " + line));
  }
  ::SetHandleInformation(child_reads ? write_end.get() : read_end.get(), HANDLE_FLAG_INHERIT, 0);
  return {};
}

// The environment block of this process with `added` entries ("NAME=value") appended.
std::wstring EnvironmentWith(const std::vector<std::string>& added) {
  std::wstring block;
  wchar_t* current = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = current; entry != nullptr && *entry != L'\0'; entry += wcslen(entry) + 1) {
    block.append(entry).push_back(L'\0');
  }
  ::FreeEnvironmentStringsW(current);
  for (const auto& entry : added) block.append(ToWide(entry)).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// Starts the child with the three standard handles as its only inherited ones.
Result<PROCESS_INFORMATION> Start(const Command& command, HANDLE input, HANDLE output, HANDLE error, DWORD flags,
                                  std::wstring* environment) {
  const std::string line = CommandLine(command);
  HANDLE inherited[3] = {input, output, error};
  const DWORD inherited_count = input == output ? 1 : 3;
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string attributes_memory(size, '\0');
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes_memory.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size) ||
      !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   inherited_count * sizeof(HANDLE), nullptr, nullptr)) {
    return Unexpected(LastWindowsError(fmt::format("start {} ({})", line, command.path)));
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input;
  startup.StartupInfo.hStdOutput = output;
  startup.StartupInfo.hStdError = error;
  startup.lpAttributeList = attributes;
  std::wstring command_line = QuotedCommandLine(command);
  PROCESS_INFORMATION started{};
  const BOOL ok =
      ::CreateProcessW(ToWide(command.path).c_str(), command_line.data(), nullptr, nullptr, TRUE,
                       flags | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                       environment != nullptr ? environment->data() : nullptr, nullptr, &startup.StartupInfo, &started);
  const DWORD error_code = ::GetLastError();
  ::DeleteProcThreadAttributeList(attributes);
  if (!ok) return Unexpected(WindowsError(error_code, fmt::format("start {} ({})", line, command.path)));
  ::CloseHandle(started.hThread);
  return started;
}

// Reads to the end so the child never blocks on a full pipe; keeps the first bytes only.
std::string ReadBounded(HANDLE pipe) {
  std::string text;
  char buffer[4096];
  DWORD n = 0;
  while (::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
    const std::size_t room = kMaxChildStderrBytes - std::min(text.size(), kMaxChildStderrBytes);
    text.append(buffer, std::min<std::size_t>(room, n));
  }
  return text;
}

// Writes the input and closes the pipe; a child that exits without reading it ends the write.
void FeedInput(HANDLE pipe, std::string_view input) {
  while (!input.empty()) {
    DWORD written = 0;
    if (!::WriteFile(pipe, input.data(), static_cast<DWORD>(input.size()), &written, nullptr)) return;
    input.remove_prefix(written);
  }
}

}  // namespace

Result<void> RunChild(const Command& command, std::string_view input, int* exit_status) {
  const std::string line = CommandLine(command);
  if (command.argv.empty()) return Unexpected(Errorf("start {}: empty argument vector", command.path));

  Handle in_read, in_write, err_read, err_write;
  if (auto made = MakePipe(in_read, in_write, /*child_reads=*/true, line); !made) return made;
  if (auto made = MakePipe(err_read, err_write, /*child_reads=*/false, line); !made) return made;
  Handle nul = OpenNul(GENERIC_WRITE);
  auto started = Start(command, in_read.get(), nul.get(), err_write.get(), CREATE_NO_WINDOW, nullptr);
  if (!started) return Unexpected(started.error());
  Handle process(started->hProcess);
  in_read.Close();
  err_write.Close();
  nul.Close();

  std::thread feeder([&in_write, input] {
    FeedInput(in_write.get(), input);
    in_write.Close();
  });
  const std::string stderr_text(TrimSpace(ReadBounded(err_read.get())));
  feeder.join();

  ::WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return Unexpected(LastWindowsError("wait for " + line));
  if (exit_status) *exit_status = static_cast<int>(code);
  if (code == 0) return {};
  return Unexpected(Errorf("{} failed: exit status {}: {}", line, code, stderr_text));
}

Result<void> StartDetached(const Command& command, const std::vector<std::string>& environment) {
  const std::string line = CommandLine(command);
  if (command.argv.empty()) return Unexpected(Errorf("start {}: empty argument vector", command.path));
  Handle nul = OpenNul(GENERIC_READ);
  // This process's own output and error, inherited: the console's or the service's files.
  HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE handle : {output, error}) ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  std::wstring block = EnvironmentWith(environment);
  auto started = Start(command, nul.get(), output, error,
                       DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB, &block);
  if (!started) return Unexpected(started.error());
  ::CloseHandle(started->hProcess);
  return {};
}

}  // namespace z7::base
