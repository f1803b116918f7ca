// The inventory on Linux, from the files the kernel and the distribution provide, read under
// the system root; host name and network interfaces come from the live system.
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "lib/system/block_devices.h"
#include "lib/system/log.h"
#include "lib/system/manager.h"
#include "lib/system/root_file.h"
#include "lib/system/system_text.h"

namespace z7::system {
namespace {

constexpr std::string_view kCpuFolder = "sys/devices/system/cpu";

// The CPUs sharing a physical core list the same siblings; newer kernels call the list
// core_cpus_list, older ones thread_siblings_list.
base::Result<std::string> CoreSiblings(const utils::SystemRoot& root, uint32_t cpu) {
  // For CPU 2 this is sys/devices/system/cpu/cpu2/topology/, relative to the system root.
  const std::string topology = fmt::format("{}/cpu{}/topology/", kCpuFolder, cpu);
  auto siblings = ReadRootFile(root, topology + "core_cpus_list");
  // Only a missing file leads to the older name; another read failure is returned as it is. When
  // both are missing, the error is the one for the older name.
  if (!siblings && siblings.error().Is(std::errc::no_such_file_or_directory)) {
    siblings = ReadRootFile(root, topology + "thread_siblings_list");
  }
  if (!siblings) return base::Unexpected(siblings.error());
  return std::string(base::TrimSpace(siblings->content));
}

}  // namespace

base::Result<std::string> Manager::Hostname() const {
  // The buffer is zeroed and its last byte is held back from the call, because gethostname need
  // not terminate a name it cuts short.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return base::Unexpected(base::Error::FromErrno(errno, "gethostname"));
  return std::string(host);
}

base::Result<cpuInfo> Manager::CpuInfo() const {
  cpuInfo info;
  // The processor name is a nicety: without it the counts are still worth reporting.
  if (auto cpuinfo = ReadRootFile(root_, "proc/cpuinfo"); !cpuinfo) {
    Log().Warn("open cpuinfo: {}", cpuinfo.error());
  } else if (info.Name = CpuModelName(cpuinfo->content); info.Name.empty()) {
    Log().Warn("get model name: no 'model name' in '{}'", cpuinfo->path);
  }

  // CPUs that are offline stay out of both counts.
  auto online = ReadRootFile(root_, fmt::format("{}/online", kCpuFolder));
  if (!online) return base::Unexpected(online.error());
  auto cpus = CpuList(online->content, online->path);
  if (!cpus) return base::Unexpected(cpus.error());
  // Without this check an empty list would be reported as zero cores and zero threads.
  if (cpus->empty()) return base::Unexpected(base::Error(fmt::format("no cpu info in '{}'", online->path)));
  // The trimmed sibling text is itself the key of a core and is not parsed. CPUs 0 to 3 with the
  // lists 0-1, 0-1, 2-3 and 2-3 leave two entries: 2 physical and 4 logical cores.
  std::set<std::string> cores;
  for (uint32_t cpu : *cpus) {
    auto siblings = CoreSiblings(root_, cpu);
    // One CPU without a readable list fails the whole call, since leaving it out could make the
    // core count too low.
    if (!siblings) return base::Unexpected(siblings.error());
    cores.insert(std::move(*siblings));
  }
  info.PhysicalCores = static_cast<uint32_t>(cores.size());
  info.LogicalCores = static_cast<uint32_t>(cpus->size());
  return info;
}

std::string Manager::Platform() const { return "Linux"; }

base::Result<osInfo> Manager::OsInfo() const {
  auto release = ReadRootFile(root_, "etc/os-release");
  if (!release && release.error().Is(std::errc::no_such_file_or_directory)) {
    // os-release(5): the file in /usr/lib is the fallback when /etc has none.
    if (auto fallback = ReadRootFile(root_, "usr/lib/os-release")) release = std::move(fallback);
  }
  // The fallback replaces the result only when it was read, so with both files missing the error
  // is still that of etc/os-release.
  if (!release) return base::Unexpected(release.error());
  osInfo info{OsPrettyName(release->content), {}};
  // A file without a usable name counts as success with both fields empty, and the kernel release
  // is then not read.
  if (info.Name.empty()) {
    Log().Error("OsInfo: no data");
    return osInfo{};
  }
  // The version reported is the kernel release, not the version of the distribution.
  auto kernel = ReadRootFile(root_, "proc/sys/kernel/osrelease");
  if (!kernel) return base::Unexpected(kernel.error());
  info.Version = std::string(base::TrimSpace(kernel->content));
  return info;
}

base::Result<uint64_t> Manager::Memory() const {
  auto meminfo = ReadRootFile(root_, "proc/meminfo");
  if (!meminfo) return base::Unexpected(meminfo.error());
  return MemTotalBytes(meminfo->content, meminfo->path);
}

base::Result<HardwareIdInfo> Manager::HwIdInfo() const {
  auto entry_point = ReadRootFile(root_, "sys/firmware/dmi/tables/smbios_entry_point");
  if (!entry_point) return base::Unexpected(entry_point.error());
  // Both files are read before either is interpreted, so a missing table is reported even when the
  // entry point is malformed.
  auto table = ReadRootFile(root_, "sys/firmware/dmi/tables/DMI");
  if (!table) return base::Unexpected(table.error());
  auto raw = AssembleRawSmbios(entry_point->content, table->content, entry_point->path);
  if (!raw) return base::Unexpected(raw.error());
  // The view points into raw, which has to stay alive and unchanged while it is parsed.
  auto parsed = ParseRawSmbios({reinterpret_cast<const uint8_t*>(raw->data()), raw->size()});
  if (!parsed) return base::Unexpected(parsed.error());
  return FindHardwareId(*parsed);
}

base::Result<int64_t> Manager::Uptime() const {
  auto stat = ReadRootFile(root_, "proc/stat");
  if (!stat) return base::Unexpected(stat.error());
  return BootTime(stat->content, stat->path);
}

base::Result<storageInfo> Manager::StorageInfo() const {
  struct statvfs fs {};
  if (::statvfs(root_.dir().c_str(), &fs) != 0) {
    return base::Unexpected(base::Error::FromErrno(errno, fmt::format("statvfs {}", root_.dir())));
  }
  // f_blocks and f_bfree count units of f_frsize, not of f_bsize.
  const auto total = static_cast<int64_t>(fs.f_blocks * fs.f_frsize);
  // f_bfree includes the blocks reserved for privileged users, so these do not count as used.
  const auto free = static_cast<int64_t>(fs.f_bfree * fs.f_frsize);
  return storageInfo{total, total - free};
}

base::Result<bool> Manager::IsDiskEncrypted() const {
  auto device = RootFilesystemDevice(root_);
  if (!device) {
    // Only a root on no block device means "not encrypted"; with any other failure the answer is
    // unknown and the error is returned.
    if (!device.error().Is(ErrNotOnBlockDevice())) return base::Unexpected(device.error());
    Log().Info("IsDiskEncrypted: no data");
    return false;
  }
  return IsOnDmCrypt(root_, *device);
}

base::Result<std::string> Manager::GetSystemVolumeUuid() const {
  auto device = RootFilesystemDevice(root_);
  if (!device) return base::Unexpected(base::Errorf("cannot find system volume '/' ({})", device.error()));
  if (std::string uuid = UdevProperty(root_, *device, "ID_FS_UUID"); !uuid.empty()) return uuid;
  // Without a udev record the by-uuid links name the filesystem's UUID.
  const std::string links = root_.Path("dev/disk/by-uuid");
  std::error_code ec;
  // A folder that cannot be opened sets ec, which skips the loop and ends in the error below.
  for (std::filesystem::directory_iterator it(links, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(it->path(), link_ec);
    // Only the last part of the target is compared, so "../../sda2" matches sda2. An entry that is
    // not a link sets link_ec alone and the scan goes on.
    if (!link_ec && target.filename() == device->name) return it->path().filename().string();
  }
  return base::Unexpected(base::Error(fmt::format(
      "cannot find system volume UUID of '/dev/{}': no ID_FS_UUID in the udev record b{} and no link in '{}'",
      device->name, device->dev, links)));
}

}  // namespace z7::system
