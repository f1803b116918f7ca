// Parsers for the text files of /proc, /sys and /etc that describe the machine. They take the
// file's content and its path (for errors) and never touch the file system themselves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace z7::system {

// The first "model name" of /proc/cpuinfo; empty when there is none.
std::string CpuModelName(std::string_view cpuinfo);

// "MemTotal" of /proc/meminfo in bytes.
base::Result<uint64_t> MemTotalBytes(std::string_view meminfo, std::string_view path);

// "btime" of /proc/stat: the boot time in Unix seconds.
base::Result<int64_t> BootTime(std::string_view stat, std::string_view path);

// PRETTY_NAME of os-release, unquoted; empty when there is none.
std::string OsPrettyName(std::string_view os_release);

// A property of a udev database record (its "E:KEY=value" line); empty when absent.
std::string UdevRecordProperty(std::string_view record, std::string_view key);

// A sysfs CPU list ("0-3,6,8-9") as the CPU numbers it names.
base::Result<std::vector<uint32_t>> CpuList(std::string_view text, std::string_view path);

}  // namespace z7::system
