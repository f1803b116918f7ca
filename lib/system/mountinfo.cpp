// Parser of /proc/self/mountinfo lines:
//   36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue
#include "lib/system/mountinfo.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace z7::system {
namespace {

// The fields are views into `line`, valid only while its buffer lives. A run of spaces yields no
// empty field, so positions do not shift.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (at < line.size()) {
    // Without another space `find` returns npos; clamping it to the size makes the last field end
    // there and the loop stop.
    const size_t end = std::min(line.find(' ', at), line.size());
    if (end > at) fields.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return fields;
}

// Six fields, optional tags, the separator "-", then type, source and super options.
std::optional<MountEntry> ParseLine(std::string_view line) {
  const auto fields = Fields(line);
  // Tags can begin at index 6. In the sample above, "master:1" is field 6 and "-" field 7, so the
  // type is field 8 and the source field 9.
  size_t separator = 6;
  while (separator < fields.size() && fields[separator] != "-") ++separator;
  if (separator + 2 >= fields.size()) return std::nullopt;  // no separator, or cut after it
  if (fields[2].find(':') == std::string_view::npos) return std::nullopt;
  return MountEntry{std::string(fields[2]), std::string(fields[4]), std::string(fields[separator + 1]),
                    std::string(fields[separator + 2])};
}

}  // namespace

base::Result<MountEntry> RootMount(std::string_view mountinfo, std::string_view path) {
  std::optional<MountEntry> root;
  size_t number = 0;
  while (!mountinfo.empty()) {
    ++number;
    const size_t end = mountinfo.find('\n');
    const std::string_view line = mountinfo.substr(0, end);
    // The npos case is separate because npos + 1 wraps to 0, which would leave an unterminated
    // last line in place forever.
    mountinfo.remove_prefix(end == std::string_view::npos ? mountinfo.size() : end + 1);
    if (line.empty()) continue;
    auto entry = ParseLine(line);
    if (!entry) {
      return base::Unexpected(base::Error(fmt::format("malformed line {} of '{}': '{}'", number, path, line)));
    }
    // The scan goes on after a match, so a later "/" replaces an earlier one and a malformed line
    // further down still fails the call.
    if (entry->mount_point == "/") root = std::move(entry);
  }
  if (!root) return base::Unexpected(base::Error(fmt::format("no filesystem mounted on / in '{}'", path)));
  return *root;
}

}  // namespace z7::system
