#include "test/support/account_root.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <sstream>

namespace z7::testing {

AccountRoot::AccountRoot(const std::vector<TestAccount>& accounts, const std::vector<TestGroup>& groups) {
  std::string passwd = "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n";
  std::string shadow = "root:*:19000:0:99999:7:::\ndaemon:*:19000:0:99999:7:::\n";
  for (const auto& a : accounts) {
    // The uid also serves as the primary group id, as in "ann:x:1000:1000:"; a matching group line
    // exists when the test passes one in `groups`.
    passwd += fmt::format("{}:x:{}:{}:{}:/home/{}:/bin/sh\n", a.name, a.uid, a.uid, a.gecos, a.name);
    shadow += fmt::format("{}:{}:19000:0:99999:7:::\n", a.name, a.password);
  }
  std::string group = "root:x:0:\ndaemon:x:1:\n";
  std::string gshadow = "root:*::\ndaemon:*::\n";
  for (const auto& g : groups) {
    group += fmt::format("{}:x:{}:{}\n", g.name, g.gid, fmt::join(g.members, ","));
    gshadow += fmt::format("{}:*::{}\n", g.name, fmt::join(g.members, ","));
  }
  root_.Write("etc/passwd", passwd);
  root_.Write("etc/shadow", shadow);
  root_.Write("etc/group", group);
  root_.Write("etc/gshadow", gshadow);
  root_.Write("etc/login.defs", "# ids of normal accounts\nUID_MIN\t\t 1000\nUID_MAX\t\t60000\n");
}

std::string AccountRoot::Snapshot() const {
  std::string all;
  for (const char* file : {"etc/passwd", "etc/shadow", "etc/group", "etc/gshadow"}) {
    all += z7::testing::ReadFile(root_.Path(file));
  }
  return all;
}

std::string AccountRoot::Line(std::string_view file, std::string_view name) const {
  std::istringstream lines(z7::testing::ReadFile(root_.Path(file)));
  // The colon forces a match on the whole name: "ann:" does not find "anna:x:...".
  const std::string prefix = std::string(name) + ":";
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(prefix)) return line;
  }
  return {};
}

}  // namespace z7::testing
