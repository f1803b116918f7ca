// Firmware tables: the entry point and table assembled into the raw form, the raw form split,
// every structure walked and every string number of each looked up.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

#include "fuzz/fuzz_root.h"
#include "lib/system/smbios.h"

namespace {

void Walk(std::span<const uint8_t> raw_bytes) {
  auto raw = z7::system::ParseRawSmbios(raw_bytes);
  if (!raw) return;
  (void)z7::system::FindHardwareId(*raw);
  z7::system::WalkStructures(raw->SMBIOSTableData, [](const z7::system::DmiHeader& header) {
    if (header.data.size() < header.Length) std::abort();
    for (int n = 0; n < 256; ++n) (void)header.FieldString(static_cast<uint8_t>(n));
    return true;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string entry_point = input.ConsumeRandomLengthString(64);
  const std::string table = input.ConsumeRemainingBytesAsString();
  auto assembled = z7::system::AssembleRawSmbios(entry_point, table, "fuzz");
  if (assembled) {
    Walk({reinterpret_cast<const uint8_t*>(assembled->data()), assembled->size()});
  }
  Walk({reinterpret_cast<const uint8_t*>(table.data()), table.size()});
  return 0;
}
