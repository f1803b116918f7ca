// Machine identity on Windows: the MachineGuid value of the Cryptography key, the custom prefix
// in the agent's own registry key, and the NetBIOS computer name.
#include <windows.h>

#include "lib/base/win32.h"
#include "lib/utils/machine_identity.h"
#include "lib/utils/machine_identity_source.h"

namespace z7::utils {
namespace {

constexpr const wchar_t* kCustomKey = L"SOFTWARE\\Velmoran\\Z7IdentityAgentCustom";
constexpr const wchar_t* kCustomPrefixName = L"CustomUUIDPrefix";

// A string value of an open key; the status is the registry call's.
LSTATUS ReadStringValue(HKEY key, const wchar_t* subkey, const wchar_t* name, std::wstring& value) {
  // Both string types are accepted, and any other type is an error. RRF_NOEXPAND hands back %NAME%
  // parts as stored, and the WOW64 flag selects the 64-bit view of a subkey even in a 32-bit
  // process.
  const DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND | RRF_SUBKEY_WOW6464KEY;
  DWORD size = 0;
  // Without a buffer the call only reports the size, in bytes.
  LSTATUS status = ::RegGetValueW(key, subkey, name, flags, nullptr, nullptr, &size);
  if (status != ERROR_SUCCESS) return status;
  value.assign(size / sizeof(wchar_t), L'\0');
  // If the value grew since the first call, this fails with ERROR_MORE_DATA, which the caller gets
  // as it is.
  status = ::RegGetValueW(key, subkey, name, flags, nullptr, value.data(), &size);
  if (status != ERROR_SUCCESS) return status;
  // The size includes the terminator, so "ab" arrives as 6 bytes or 3 units and is cut to 2.
  value.resize(wcsnlen(value.data(), size / sizeof(wchar_t)));
  return ERROR_SUCCESS;
}

}  // namespace

base::Result<std::string> GetMachineGuid(const SystemRoot&) {
  std::wstring guid;
  const LSTATUS status =
      ReadStringValue(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid", guid);
  if (status != ERROR_SUCCESS) {
    return base::Unexpected(base::WindowsError(status, "read HKLM\\SOFTWARE\\Microsoft\\Cryptography\\MachineGuid"));
  }
  return base::ToUtf8(guid);
}

CustomPrefixValue ReadCustomPrefixValue(const SystemRoot&) {
  HKEY key = nullptr;
  LSTATUS status = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCustomKey, 0, KEY_READ | KEY_WOW64_64KEY, &key);
  if (status == ERROR_FILE_NOT_FOUND) return {CustomPrefixValue::kNoKey, {}, std::nullopt};
  if (status != ERROR_SUCCESS) {
    return {CustomPrefixValue::kKeyUnreadable,
            {},
            base::WindowsError(status, "open HKLM\\SOFTWARE\\Velmoran\\Z7IdentityAgentCustom")};
  }
  std::wstring value;
  // A null subkey reads the value from the opened key itself. The status is kept in a local, so
  // the key is closed before any of the returns below.
  status = ReadStringValue(key, nullptr, kCustomPrefixName, value);
  ::RegCloseKey(key);
  // The key is already open, so "not found" can only mean the value here.
  if (status == ERROR_FILE_NOT_FOUND) return {CustomPrefixValue::kNoValue, {}, std::nullopt};
  if (status != ERROR_SUCCESS) {
    return {CustomPrefixValue::kValueUnreadable, {}, base::WindowsError(status, "read CustomUUIDPrefix")};
  }
  return {CustomPrefixValue::kPresent, base::ToUtf8(value), std::nullopt};
}

base::Result<std::string> GetComputerNameString() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  // On success size becomes the length without the terminator, so the view below covers just the
  // name.
  if (!::GetComputerNameExW(ComputerNameNetBIOS, name, &size)) {
    return base::Unexpected(
        base::Errorf("unable to get computer name ({})", base::LastWindowsError("GetComputerNameExW")));
  }
  return base::ToUtf8(std::wstring_view(name, size));
}

}  // namespace z7::utils
