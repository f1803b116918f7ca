// msiexec, detached in a process group of its own, on a package whose UpgradeCode is the agent's.
#include <windows.h>
// after windows.h, which they need
#include <msi.h>
#include <msiquery.h>

#include <cstdlib>

#include <fmt/format.h>

#include "lib/auto_update/installer.h"
#include "lib/base/child_process.h"
#include "lib/base/strings.h"
#include "lib/base/win32.h"

namespace z7::auto_update {
namespace {

// Owns one MSIHANDLE and closes it on scope exit, so the early returns in PackageProperty leak
// nothing. Zero means no handle and is not closed.
class MsiHandle {
 public:
  MsiHandle() = default;
  ~MsiHandle() {
    if (handle_ != 0) ::MsiCloseHandle(handle_);
  }
  MsiHandle(const MsiHandle&) = delete;
  MsiHandle& operator=(const MsiHandle&) = delete;
  // For an API call to fill in. A handle already held would be overwritten without being closed,
  // so use it once per object.
  MSIHANDLE* out() { return &handle_; }
  MSIHANDLE get() const { return handle_; }

 private:
  MSIHANDLE handle_ = 0;
};

// `code` is the value the Msi function returned, not GetLastError.
base::Error MsiError(UINT code, std::string_view step, const std::string& package) {
  return base::WindowsError(code, fmt::format("{} of {}", step, package));
}

// A property of the package's Property table.
base::Result<std::string> PackageProperty(const std::string& package, std::string_view property) {
  // Declared before the view and the record, so it is destroyed after them.
  MsiHandle database;
  const std::wstring path = base::ToWide(package);
  // MSIDBOPEN_READONLY is a small number passed in the place of a string pointer, as this API
  // expects, hence the cast.
  if (const UINT opened =
          ::MsiOpenDatabaseW(path.c_str(), reinterpret_cast<LPCWSTR>(MSIDBOPEN_READONLY), database.out());
      opened != ERROR_SUCCESS) {
    return base::Unexpected(MsiError(opened, "MsiOpenDatabase", package));
  }
  MsiHandle view;
  // `property` goes into the quoted literal as it is, so it must not contain a single quote.
  const std::wstring query =
      base::ToWide(fmt::format("SELECT `Value` FROM `Property` WHERE `Property` = '{}'", property));
  if (const UINT prepared = ::MsiDatabaseOpenViewW(database.get(), query.c_str(), view.out());
      prepared != ERROR_SUCCESS) {
    return base::Unexpected(MsiError(prepared, "MsiDatabaseOpenView", package));
  }
  // 0 is for no parameter record: the query has no ? markers.
  if (const UINT run = ::MsiViewExecute(view.get(), 0); run != ERROR_SUCCESS) {
    return base::Unexpected(MsiError(run, "MsiViewExecute", package));
  }
  MsiHandle record;
  const UINT fetched = ::MsiViewFetch(view.get(), record.out());
  // A missing property shows up here, not in MsiViewExecute: the query succeeds and simply yields
  // no row.
  if (fetched == ERROR_NO_MORE_ITEMS) {
    return base::Unexpected(base::Error(fmt::format("{} has no {} property", package, property)));
  }
  if (fetched != ERROR_SUCCESS) return base::Unexpected(MsiError(fetched, "MsiViewFetch", package));
  wchar_t value[256] = {};
  // Going in, the buffer's capacity with the terminator; coming out, the length without it. A GUID
  // in braces takes 38 of the 256 characters, and a value that does not fit is returned as an
  // error.
  DWORD size = static_cast<DWORD>(std::size(value));
  // Record fields count from 1, and Value is the only column selected.
  if (const UINT read = ::MsiRecordGetStringW(record.get(), 1, value, &size); read != ERROR_SUCCESS) {
    return base::Unexpected(MsiError(read, "MsiRecordGetString", package));
  }
  return base::ToUtf8(std::wstring_view(value, size));
}

}  // namespace

const base::Error& ErrForeignPackage() {
  static const base::Error error("not the agent's own package");
  return error;
}

// The system root goes unused here, as msiexec is located through the environment. Nothing is
// started until the UpgradeCode has been read and matched.
base::Result<void> RunInstaller(const utils::SystemRoot&, const std::string& package) {
  auto upgrade_code = PackageProperty(package, "UpgradeCode");
  if (!upgrade_code) {
    return base::Unexpected(
        base::Errorf("cannot read the UpgradeCode of the package {} ({})", package, upgrade_code.error()));
  }
  // Hexadecimal digits may come in either case, so {28e79b50-...} matches as well.
  if (!base::EqualFoldAscii(*upgrade_code, kOwnUpgradeCode)) {
    return base::Unexpected(
        base::Error::Wrap(fmt::format("the package {} has UpgradeCode {}, not the agent's {}: not installed", package,
                                      *upgrade_code, kOwnUpgradeCode),
                          ErrForeignPackage()));
  }
  // The full path avoids a search through PATH; with SystemRoot unset it becomes
  // C:\Windows\System32\msiexec.exe.
  const char* system_root = std::getenv("SystemRoot");
  const std::string msiexec =
      fmt::format("{}\\System32\\msiexec.exe", system_root != nullptr ? system_root : "C:\\Windows");
  // In a process group of its own, so that the service's stop, which the package's own
  // ServiceControl asks for, does not end it.
  return base::StartDetached({msiexec, {"msiexec", "/i", package, "/qn"}}, {});
}

}  // namespace z7::auto_update
