#include <windows.h>

#include <cerrno>

#include "lib/base/strings.h"
#include "lib/base/win32.h"

namespace z7::base {

std::wstring ToWide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
  return wide;
}

std::string ToUtf8(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), text.data(), length, nullptr,
                        nullptr);
  return text;
}

namespace {

// The POSIX condition a Windows error stands for, so that callers test both platforms' errors
// with Is(std::errc::...); 0 when there is none.
int PosixCondition(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return ENOTSUP;
    default:
      return 0;
  }
}

}  // namespace

Error WindowsError(unsigned long code, std::string_view operation) {
  wchar_t* message = nullptr;
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::string text = length > 0 ? std::string(TrimSpace(ToUtf8(std::wstring_view(message, length)))) : "unknown error";
  ::LocalFree(message);
  Error system_error(fmt::format("{} (Windows error {})", text, code));
  std::string described = fmt::format("{}: {}", operation, system_error.message());
  if (const int condition = PosixCondition(code); condition != 0) {
    return Error::Wrap(std::move(described), std::move(system_error),
                       std::error_code(condition, std::generic_category()));
  }
  return Error::Wrap(std::move(described), std::move(system_error));
}

Error LastWindowsError(std::string_view operation) { return WindowsError(::GetLastError(), operation); }

Error NotYetPorted(std::string_view what, std::string_view needs) {
  return Errorf("{} is not yet ported to Windows (needs {})", what, needs);
}

const std::optional<std::string>& WineVersion() {
  static const std::optional<std::string> version = []() -> std::optional<std::string> {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return std::nullopt;
    using GetVersion = const char*(__cdecl*)();
    auto get_version =
        reinterpret_cast<GetVersion>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "wine_get_version")));
    if (get_version == nullptr) return std::nullopt;
    const char* text = get_version();
    return std::string(text != nullptr ? text : "");
  }();
  return version;
}

}  // namespace z7::base
