// Helpers of the Windows platform files: text between UTF-8 and the UTF-16 of the wide API,
// and errors that carry a Windows error code with its system message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace z7::base {

std::wstring ToWide(std::string_view utf8);
std::string ToUtf8(std::wstring_view utf16);

// "<operation>: <system message> (Windows error <code>)".
Error WindowsError(unsigned long code, std::string_view operation);
// The same for the calling thread's last error.
Error LastWindowsError(std::string_view operation);

// The version of wine the process runs under (ntdll's wine_get_version), or none on Windows
// itself. Asked of ntdll once; the answer holds for the life of the process.
const std::optional<std::string>& WineVersion();

// The error of a step whose Windows layer is not written yet: "<what> is not yet ported to
// Windows (needs <needs>)". The step fails with it instead of pretending to work.
Error NotYetPorted(std::string_view what, std::string_view needs);

}  // namespace z7::base
