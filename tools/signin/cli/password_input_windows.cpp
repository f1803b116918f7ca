// The console's own input without echo: CONIN$ with ENABLE_ECHO_INPUT cleared, read as UTF-16
// by ReadConsoleW and written as UTF-8 straight into the wiped buffer.
#include <windows.h>

#include <openssl/crypto.h>

#include <array>

#include "lib/base/win32.h"
#include "tools/signin/cli/password_input.h"

namespace z7::signin::cli {

base::Result<Secret> ReadPasswordFromTerminal(std::string_view prompt) {
  HANDLE input = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  // Optional: without it there is no prompt, but the password can still be read.
  HANDLE output = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  DWORD saved = 0;
  if (input == INVALID_HANDLE_VALUE || !::GetConsoleMode(input, &saved)) {
    if (input != INVALID_HANDLE_VALUE) ::CloseHandle(input);
    if (output != INVALID_HANDLE_VALUE) ::CloseHandle(output);
    return base::Unexpected(base::Errorf("no console to read the password from ({}); use --password-stdin",
                                         base::LastWindowsError("open CONIN$")));
  }
  ::SetConsoleMode(input,
                   (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT);
  if (output != INVALID_HANDLE_VALUE) {
    const std::wstring wide_prompt = base::ToWide(prompt);
    DWORD written = 0;
    ::WriteConsoleW(output, wide_prompt.data(), static_cast<DWORD>(wide_prompt.size()), &written, nullptr);
  }

  Secret secret;
  std::string& line = secret.buffer();
  // Sized for the longest password, so the appends below never reallocate and leave a copy behind.
  line.reserve(kMaxPasswordSize + 1);
  std::array<wchar_t, 2> unit{};
  // A failure is kept here and the loop left by break, so that the console mode is restored and
  // the handles closed before the error is returned.
  base::Result<void> read;
  while (true) {
    DWORD n = 0;
    if (!::ReadConsoleW(input, unit.data(), 1, &n, nullptr)) {
      read = base::Unexpected(base::LastWindowsError("read password from the console"));
      break;
    }
    if (n == 0 || unit[0] == L'\n') break;
    // In line mode Enter arrives as CR LF: the CR is dropped and the LF after it ends the loop.
    if (unit[0] == L'\r') continue;
    wchar_t pair[2] = {unit[0], 0};
    int units = 1;
    // A character beyond the basic plane comes as two UTF-16 units that must be converted
    // together: D83D DE00 becomes the four bytes F0 9F 98 80, the most `encoded` has to hold.
    if (IS_HIGH_SURROGATE(unit[0]) && ::ReadConsoleW(input, unit.data() + 1, 1, &n, nullptr) && n == 1) {
      pair[1] = unit[1];
      units = 2;
    }
    char encoded[4];
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, pair, units, encoded, sizeof encoded, nullptr, nullptr);
    // These stack copies lie outside the Secret, so each is wiped once it has been used.
    OPENSSL_cleanse(pair, sizeof pair);
    // The limit counts UTF-8 bytes, not typed characters, and is tested before the append.
    if (line.size() + static_cast<size_t>(bytes) > kMaxPasswordSize) {
      OPENSSL_cleanse(encoded, sizeof encoded);
      read = base::Unexpected(base::Errorf("password from the console longer than {} bytes", kMaxPasswordSize));
      break;
    }
    line.append(encoded, static_cast<size_t>(bytes));
    OPENSSL_cleanse(encoded, sizeof encoded);
  }
  // Covers both elements, so the second half of a surrogate pair goes too.
  OPENSSL_cleanse(unit.data(), sizeof unit);
  ::SetConsoleMode(input, saved);
  if (output != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    ::WriteConsoleW(output, L"\r\n", 2, &written, nullptr);  // the line end that echo would have shown
    ::CloseHandle(output);
  }
  ::CloseHandle(input);
  if (!read) return base::Unexpected(read.error());
  return secret;
}

}  // namespace z7::signin::cli
