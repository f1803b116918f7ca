// How long collecting the device signature and walking a large SMBIOS table take.
#include <benchmark/benchmark.h>

#include "lib/device_uuid/collect.h"
#include "lib/logger/logger.h"
#include "lib/system/smbios.h"
#include "test/support/pc_fixture.h"
#include "test/support/smbios_builder.h"
#include "test/support/system_root_of.h"
#include "test/support/temp_root.h"

namespace z7 {
namespace {

void BM_CollectDeviceSignature(benchmark::State& state) {
  testing::TempRoot root;
  testing::WritePc(root);
  root.MakeDataFolder();  // the agent logs to its file, not to the terminal
  logger::ResetLogPathAndLogLevel(root.DataPath("log/service.log"), root.DataPath("component.debug"));
  const utils::SystemRoot system = testing::SystemRootOf(root);
  for (auto _ : state) {
    device_uuid::DeviceSignature signature;
    auto collected = device_uuid::CollectDeviceSignature(system, 1, signature);
    if (!collected) state.SkipWithError(collected.error().message().c_str());
    benchmark::DoNotOptimize(signature);
  }
}
BENCHMARK(BM_CollectDeviceSignature)->Unit(benchmark::kMicrosecond);

// A table of `state.range(0)` structures with strings, the system structure last, as on
// servers whose tables list many memory devices and slots.
void BM_SmbiosWalk(benchmark::State& state) {
  std::string table;
  for (int64_t i = 0; i < state.range(0); ++i) {
    table += testing::SmbiosStructure(17, std::string(36, '\x01'), {"DIMM", "Velmoran", "SERIAL-0001", "ASSET"},
                                      static_cast<uint16_t>(i));
  }
  table += testing::SystemInformation(
      "SN-BENCH", {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0xA7, 0xB8, 0xC9, 0xDA, 0xEB, 0xFC, 0xAD, 0xBE, 0xCF, 0xD1});
  table += testing::EndOfTable();
  const std::string raw = testing::RawSmbios(3, 3, table);
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
  for (auto _ : state) {
    auto parsed = system::ParseRawSmbios(bytes);
    const system::HardwareIdInfo info = system::FindHardwareId(*parsed);
    if (info.SN != "SN-BENCH") state.SkipWithError("system structure not found");
    benchmark::DoNotOptimize(info);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(raw.size()));
  state.counters["table_bytes"] = static_cast<double>(raw.size());
}
BENCHMARK(BM_SmbiosWalk)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace
}  // namespace z7
