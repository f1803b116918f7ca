#include <windows.h>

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
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), text.data(), length, nullptr, nullptr);
  return text;
}

Error WindowsError(unsigned long code, std::string_view operation) {
  wchar_t* message = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::string text = length > 0 ? std::string(TrimSpace(ToUtf8(std::wstring_view(message, length)))) : "unknown error";
  ::LocalFree(message);
  return Errorf("{}: {} (Windows error {})", operation, text, code);
}

Error LastWindowsError(std::string_view operation) { return WindowsError(::GetLastError(), operation); }

Error NotYetPorted(std::string_view what, std::string_view needs) {
  return Errorf("{} is not yet ported to Windows (needs {})", what, needs);
}

}  // namespace z7::base
