/*
 * Translates kernel machine names into the cloud's architecture names by table lookup, returning
 * an unlisted name, the empty one included, unchanged.
 */
#include "lib/service/inventory.h"

#include <map>

namespace z7::service {

std::string ArchName(std::string_view machine) {
  // Allocated once and never freed, so no destructor runs at exit while another thread may still
  // look up.
  static const auto* names = new std::map<std::string_view, std::string_view, std::less<>>{
      {"x86_64", "amd64"}, {"amd64", "amd64"},     {"aarch64", "arm64"},
      {"arm64", "arm64"},  {"i386", "386"},        {"i486", "386"},
      {"i586", "386"},     {"i686", "386"},        {"armv6l", "arm"},
      {"armv7l", "arm"},   {"armv8l", "arm"},      {"ppc64le", "ppc64le"},
      {"s390x", "s390x"},  {"riscv64", "riscv64"}, {"loongarch64", "loong64"},
  };
  const auto it = names->find(machine);
  return std::string(it == names->end() ? machine : it->second);
}

}  // namespace z7::service
