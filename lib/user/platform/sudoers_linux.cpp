/*
 * Keeps a set of user names in a sudoers file, one rule line per name. The file is the only store:
 * Set and Rename read it back into a set, change that and pass the whole of it to Write. Write
 * builds a new file beside the old one, has visudo check it, and only then renames it into place,
 * so a refused set leaves the old rules in force.
 */
#include "lib/user/platform/sudoers_linux.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "lib/base/child_process.h"
#include "lib/base/fd_io.h"
#include "lib/utils/files.h"

namespace z7::user::platform {
namespace {

constexpr std::string_view kHeader =
    "# Written by the Velmoran Z7 Identity Agent: its directory administrators run sudo without\n"
    "# their password. Changed whenever a privilege changes; edits here do not last.\n";
// Shared by the writer and the reader. If it changes, Read no longer recognises rules already on
// disk, and the next Write drops them.
constexpr std::string_view kRuleTail = " ALL=(ALL:ALL) NOPASSWD: ALL";

// Names that stand in a sudoers rule as they are: what useradd takes, without the characters
// that sudoers reads as syntax.
bool IsPlainName(std::string_view name) {
  if (name.empty() || name.size() > 32 || name.front() == '-') return false;
  return name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-") ==
         std::string_view::npos;
}

base::Error NotAPlainName(std::string_view name) {
  return base::Errorf("no sudo rule for '{}': the name is not one sudoers takes as it is", name);
}

}  // namespace

std::string SudoersRule(std::string_view name) { return fmt::format("{}{}", name, kRuleTail); }

SudoersDropIn::SudoersDropIn(utils::SystemRoot root, std::string visudo)
    : root_(std::move(root)), visudo_(std::move(visudo)) {}

// Takes a name from each line that ends in the rule's tail: "ann ALL=(ALL:ALL) NOPASSWD: ALL"
// gives "ann". Other lines, the header's among them, are passed over and so do not survive a
// rewrite as rules.
base::Result<std::set<std::string>> SudoersDropIn::Read() const {
  const std::string path = root_.Path(kSudoersDropIn);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::set<std::string>();
  auto text = base::ReadWholeFile(path);
  if (!text) return base::Unexpected(base::Errorf("read {} ({})", path, text.error()));
  std::set<std::string> names;
  for (size_t at = 0; at < text->size();) {
    // A last line without a newline runs to the end of the text; `at` then lands past it and ends
    // the loop.
    const size_t end = std::min(text->find('\n', at), text->size());
    const std::string_view line = std::string_view(*text).substr(at, end - at);
    if (line.ends_with(kRuleTail)) names.emplace(line.substr(0, line.size() - kRuleTail.size()));
    at = end + 1;
  }
  return names;
}

base::Result<bool> SudoersDropIn::Lists(const std::string& name) const {
  auto names = Read();
  if (!names) return base::Unexpected(names.error());
  return names->contains(name);
}

base::Result<void> SudoersDropIn::Set(const std::string& name, bool listed) {
  auto names = Read();
  if (!names) return base::Unexpected(names.error());
  // Comes before the name check, so removing a name that has no rule succeeds whatever its
  // spelling; only adding needs a plain name.
  if (names->contains(name) == listed) return {};
  if (listed && !IsPlainName(name)) return base::Unexpected(NotAPlainName(name));
  if (listed) {
    names->insert(name);
  } else {
    names->erase(name);
  }
  return Write(*names);
}

base::Result<void> SudoersDropIn::Rename(const std::string& old_name, const std::string& new_name) {
  auto names = Read();
  if (!names) return base::Unexpected(names.error());
  // erase returns how many names it removed: zero means there was no rule to move, which is
  // success without a write.
  if (!names->erase(old_name)) return {};
  // A new name that cannot carry the rule loses it: it never stays under the old one.
  if (!IsPlainName(new_name)) {
    // The caller gets an error even when this write succeeds, because the account has lost its
    // rule.
    if (auto written = Write(*names); !written) return written;
    return base::Unexpected(NotAPlainName(new_name));
  }
  names->insert(new_name);
  return Write(*names);
}

base::Result<void> SudoersDropIn::Write(const std::set<std::string>& names) const {
  const std::filesystem::path path = root_.Path(kSudoersDropIn);
  std::error_code ec;
  if (names.empty()) {
    // Removing a file that is not there sets no error, so an empty set may be written twice.
    if (std::filesystem::remove(path, ec); ec) {
      return base::Unexpected(base::Errorf("remove {} ({})", path.string(), ec.message()));
    }
    return {};
  }
  std::string text(kHeader);
  // The set is sorted, so the same names give the same text.
  for (const std::string& name : names) text += SudoersRule(name) + "\n";
  // A failure here is not checked; it shows up as the failed write below.
  std::filesystem::create_directories(path.parent_path(), ec);
  // In the same folder as the target, so that the rename stays within one file system and swaps
  // the file in one step.
  const std::string next = (path.parent_path() / ".velmz7ia.new").string();
  if (auto written = utils::WriteFile(next, text, utils::kWriteWholeFile, 0440); !written) {
    return base::Unexpected(written.error());
  }
  // sudo refuses to run at all when a file it reads does not parse: visudo checks it first.
  if (auto checked = base::RunChild({visudo_, {"visudo", "--check", "--quiet", "--file", next}}); !checked) {
    // The outcome of this clean-up is ignored, so that visudo's refusal is what gets reported.
    std::filesystem::remove(next, ec);
    return base::Unexpected(
        base::Errorf("sudo rules refused by visudo, {} left as it was ({})", path.string(), checked.error()));
  }
  if (std::filesystem::rename(next, path, ec); ec) {
    std::filesystem::remove(next, ec);
    return base::Unexpected(base::Errorf("put {} in place ({})", path.string(), ec.message()));
  }
  return {};
}

}  // namespace z7::user::platform
