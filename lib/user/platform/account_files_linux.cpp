/*
 * Turns the account files of a system root into vectors of plain entries. The passwd, shadow and
 * group readers share ParseFile, which feeds one line at a time to a C library parser and copies
 * the result into owned strings. The Find functions read and parse the whole file on each call and
 * then pick one entry, so nothing is cached between calls. login.defs has no such parser and is
 * scanned by hand.
 */
#include "lib/user/platform/account_files_linux.h"

#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>

#include "lib/base/fd_io.h"
#include "lib/base/strings.h"
#include "lib/utils/system_root.h"

namespace z7::user::platform {

namespace {

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

// A carriage return counts as blank, so an empty line with a CRLF ending is skipped rather than
// reported as malformed.
bool IsBlankOrComment(std::string_view line) {
  const auto first = line.find_first_not_of(" \t\r");
  return first == std::string_view::npos || line[first] == '#';
}

// Runs a reentrant fget*ent_r parser over every line of the file on its own, so that a line
// the parser rejects is reported instead of silently skipped as the parser would do.
template <typename Raw, typename Entry, typename Convert>
base::Result<std::vector<Entry>> ParseFile(const utils::SystemRoot& root, std::string_view relative,
                                           int (*parse)(FILE*, Raw*, char*, size_t, Raw**), Convert convert) {
  const std::string path = root.Path(relative);
  auto content = base::ReadWholeFile(path);
  if (!content) return base::Unexpected(base::Errorf("read accounts ({})", content.error()));

  std::vector<Entry> entries;
  std::string_view rest = *content;
  for (int line_number = 1; !rest.empty(); ++line_number) {
    const auto end = rest.find('\n');
    std::string line(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (IsBlankOrComment(line)) continue;

    // The parser puts the strings and pointer arrays of its result into this buffer; 1024 spare
    // bytes beyond the line's length make a retry rare.
    std::vector<char> buffer(line.size() + 1024);
    for (;;) {
      // Opened anew for each attempt, so a retry with a larger buffer reads the line from its
      // first byte again. The length is never zero, since blank lines were skipped above.
      std::unique_ptr<FILE, FileCloser> stream(fmemopen(line.data(), line.size(), "r"));
      if (!stream) return base::Unexpected(base::Error::FromErrno(errno, "fmemopen"));
      Raw raw{};
      Raw* parsed = nullptr;
      const int rc = parse(stream.get(), &raw, buffer.data(), buffer.size(), &parsed);
      if (rc == ERANGE) {
        buffer.resize(buffer.size() * 2);
        continue;
      }
      if (rc != 0 || parsed == nullptr) {
        return base::Unexpected(base::Errorf("malformed line {} of {}", line_number, path));
      }
      // The raw entry points into `buffer`, which dies with this iteration, so `convert` must copy
      // every string it keeps.
      entries.push_back(convert(*parsed));
      break;
    }
  }
  return entries;
}

// An error from reading passes through, and an absent name is an empty optional, so callers can
// tell the two apart. With duplicate names the first entry in file order wins. A malformed line
// anywhere fails the lookup, even when the wanted entry comes before it.
template <typename Entry>
base::Result<std::optional<Entry>> FindNamed(base::Result<std::vector<Entry>> entries, std::string_view name) {
  if (!entries) return base::Unexpected(entries.error());
  auto it = std::ranges::find(*entries, name, &Entry::name);
  if (it == entries->end()) return std::optional<Entry>();
  return std::optional<Entry>(std::move(*it));
}

// Accepts only a plain decimal number that fills the whole text and fits uid_t: "1000" passes,
// while "-1", "0x3E8" (parsing stops at the 'x') and "1000 #" fail.
base::Result<uid_t> ParseId(std::string_view text, std::string_view key, const std::string& path) {
  uid_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return base::Unexpected(base::Errorf("invalid {} '{}' in {}", key, text, path));
  }
  return value;
}

}  // namespace

base::Result<std::vector<PasswdEntry>> ReadPasswd(const utils::SystemRoot& root) {
  return ParseFile<passwd, PasswdEntry>(root, "etc/passwd", fgetpwent_r, [](const passwd& p) {
    return PasswdEntry{p.pw_name, p.pw_uid, p.pw_gid, p.pw_gecos ? p.pw_gecos : ""};
  });
}

base::Result<std::vector<ShadowEntry>> ReadShadow(const utils::SystemRoot& root) {
  // An empty expiry field arrives from the C library as -1, the value that ShadowEntry uses for
  // never.
  return ParseFile<spwd, ShadowEntry>(root, "etc/shadow", fgetspent_r, [](const spwd& s) {
    return ShadowEntry{s.sp_namp, s.sp_pwdp ? s.sp_pwdp : "", s.sp_expire};
  });
}

base::Result<std::vector<GroupEntry>> ReadGroups(const utils::SystemRoot& root) {
  return ParseFile<group, GroupEntry>(root, "etc/group", fgetgrent_r, [](const group& g) {
    GroupEntry entry{g.gr_name, g.gr_gid, {}};
    // The member list is an array of pointers closed by a null one; a group without members gives
    // an empty vector.
    for (char** member = g.gr_mem; member && *member; ++member) entry.members.emplace_back(*member);
    return entry;
  });
}

// Starts from the defaults and overrides only the bounds that the file sets, so a missing file or
// key leaves its default. If a key is repeated, the last line wins. A value that is not a number
// fails the read instead of falling back to the default.
base::Result<UidRange> ReadUidRange(const utils::SystemRoot& root) {
  const std::string path = root.Path("etc/login.defs");
  UidRange range;
  auto content = base::ReadWholeFile(path);
  if (!content) {
    if (content.error().Is(std::errc::no_such_file_or_directory)) return range;
    return base::Unexpected(content.error());
  }
  std::string_view rest = *content;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto gap = line.find_first_of(" \t");
    if (gap == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, gap);
    // For "UID_MIN   500" the gap is at 7, which gives the key "UID_MIN" and, once trimmed, the
    // value "500".
    const std::string_view value = base::TrimSpace(line.substr(gap));
    if (key != "UID_MIN" && key != "UID_MAX") continue;
    auto id = ParseId(value, key, path);
    if (!id) return base::Unexpected(id.error());
    (key == "UID_MIN" ? range.min : range.max) = *id;
  }
  return range;
}

base::Result<std::optional<PasswdEntry>> FindPasswd(const utils::SystemRoot& root, std::string_view name) {
  return FindNamed(ReadPasswd(root), name);
}
base::Result<std::optional<ShadowEntry>> FindShadow(const utils::SystemRoot& root, std::string_view name) {
  return FindNamed(ReadShadow(root), name);
}
base::Result<std::optional<GroupEntry>> FindGroup(const utils::SystemRoot& root, std::string_view name) {
  return FindNamed(ReadGroups(root), name);
}

}  // namespace z7::user::platform
