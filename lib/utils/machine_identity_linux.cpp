// Machine identity on Linux: etc/machine-id under the system root, the custom prefix in the
// folder etc/Velmoran/Z7IdentityAgentCustom (the folder is the key, the file CustomUUIDPrefix
// the value) and the host name.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>

#include "lib/base/strings.h"
#include "lib/utils/files.h"
#include "lib/utils/machine_identity.h"
#include "lib/utils/machine_identity_source.h"
#include "lib/utils/system_root.h"

namespace z7::utils {
namespace {

constexpr std::string_view kCustomKeyFolder = "etc/Velmoran/Z7IdentityAgentCustom";
constexpr std::string_view kCustomPrefixValue = "CustomUUIDPrefix";

}  // namespace

base::Result<std::string> GetMachineGuid(const SystemRoot& root) {
  const std::string path = root.Path("etc/machine-id");
  auto content = base::ReadWholeFile(path);
  if (!content) return base::Unexpected(content.error());
  const std::string_view id = base::TrimSpace(*content);
  // Exactly 32 hex digits pass, so an id already written with dashes is rejected. The lambda takes
  // unsigned char because isxdigit is undefined for negative values.
  const bool valid =
      id.size() == 32 && std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
  if (!valid) return base::Unexpected(base::Error(fmt::format("malformed machine id in '{}'", path)));
  std::string guid;
  for (size_t i = 0; i < id.size(); ++i) {
    // A dash goes in before digits 8, 12, 16 and 20, which gives groups of 8, 4, 4, 4 and 12.
    if (i == 8 || i == 12 || i == 16 || i == 20) guid.push_back('-');
    guid.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(id[i]))));
  }
  return guid;
}

CustomPrefixValue ReadCustomPrefixValue(const SystemRoot& root) {
  const std::string folder = root.Path(kCustomKeyFolder);
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    // Saved first, since building the message could overwrite errno. ENOENT alone counts as an
    // absent key; a refused path, for example, is unreadable and carries its error.
    const int err = errno;
    if (err == ENOENT) return {CustomPrefixValue::kNoKey, {}, std::nullopt};
    return {CustomPrefixValue::kKeyUnreadable, {}, base::Error::FromErrno(err, fmt::format("stat {}", folder))};
  }
  // stat follows symbolic links, so a link to a folder passes here.
  if (!S_ISDIR(info.st_mode)) {
    return {CustomPrefixValue::kKeyUnreadable, {}, base::Error(fmt::format("'{}' is not a folder", folder))};
  }
  auto value = base::ReadWholeFile(folder + "/" + std::string(kCustomPrefixValue));
  if (!value) {
    if (value.error().Is(std::errc::no_such_file_or_directory)) return {CustomPrefixValue::kNoValue, {}, std::nullopt};
    return {CustomPrefixValue::kValueUnreadable, {}, value.error()};
  }
  // A registry string has no line end; one left by an editor or `echo` is not part of it.
  std::string text = std::move(*value);
  if (text.ends_with('\n')) text.pop_back();
  // The order matters: with "\r\n" the '\r' is last only after the '\n' is gone. One line end at
  // most is removed, so "abc\n\n" keeps one '\n', and trailing spaces stay part of the prefix.
  if (text.ends_with('\r')) text.pop_back();
  return {CustomPrefixValue::kPresent, std::move(text), std::nullopt};
}

base::Result<std::string> GetComputerNameString() {
  char host[HOST_NAME_MAX + 1] = {};
  // The last byte of the zeroed buffer is withheld, so the name stays terminated even if it is cut
  // to fit.
  if (::gethostname(host, sizeof host - 1) != 0) {
    return base::Unexpected(
        base::Errorf("unable to get computer name ({})", base::Error::FromErrno(errno, "gethostname")));
  }
  std::string name(host);
  // A name without a dot is kept whole.
  name.resize(name.find('.') == std::string::npos ? name.size() : name.find('.'));
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace z7::utils
