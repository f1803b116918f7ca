// Storing and comparing signatures.
#include "lib/device_uuid/device_signature.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "lib/logger/logger.h"
#include "test/support/temp_root.h"
#include "test/support/test_platform.h"

namespace z7::device_uuid {
namespace {

// Two MAC addresses, so that a case can replace one and keep the other.
const DeviceSignature kPc{
    1, "4c4c4544-0042-3510-8052-b4c04f4e3232", {"S4EWNX0R123456"}, {"00:1a:2b:3c:4d:5e", "aa:bb:cc:00:11:22"}};

TEST(SignatureFile, RoundTripsAsCompactJsonInKeyOrderWithMode0600) {
  testing::TempRoot root;
  const std::string path = root.Path("device_signature");
  ASSERT_OK(SaveToFile(path, kPc));
  EXPECT_EQ(testing::ReadFile(path),
            R"({"version":1,"bios_uuid":"4c4c4544-0042-3510-8052-b4c04f4e3232","disk_uuids":["S4EWNX0R123456"],)"
            R"("mac_addrs":["00:1a:2b:3c:4d:5e","aa:bb:cc:00:11:22"]})");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  if (testing::kPosixFileModes) {
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(LoadFromFile(path), kPc);

  ASSERT_OK(SaveToFile(path, DeviceSignature{2, "", {}, {}}));
  EXPECT_EQ(testing::ReadFile(path), R"({"version":2,"bios_uuid":"","disk_uuids":null,"mac_addrs":null})");
}

TEST(SignatureFile, ReadsPartialRecordsAndRejectsWrongTypes) {
  EXPECT_EQ(DecodeSignature(R"({"version":1})"), (DeviceSignature{1, "", {}, {}}));
  // A missing version reads as 0, and a null list reads like a missing one.
  EXPECT_EQ(DecodeSignature(R"({"mac_addrs":["m"],"extra":true,"disk_uuids":null})"),
            (DeviceSignature{0, "", {}, {"m"}}));
  // 1.5 must fail rather than be cut to 1, and one bad element fails its whole list. The last
  // three are no object, an unfinished object and no text at all.
  for (const char* bad : {R"({"version":"1"})", R"({"version":1.5})", R"({"bios_uuid":7})", R"({"mac_addrs":"m"})",
                          R"({"disk_uuids":[1]})", "[]", "{", ""}) {
    EXPECT_FALSE(DecodeSignature(bad).has_value()) << bad;
  }
  testing::TempRoot root;
  auto missing = LoadFromFile(root.Path("device_signature"));
  ASSERT_FALSE(missing.has_value());
  // Position 0 means that the read error is passed on without a prefix, whereas the decode error
  // below is wrapped together with the path.
  EXPECT_EQ(missing.error().message().find("open " + root.Path("device_signature")), 0u) << missing.error().message();
  root.Write("device_signature", "{\"version\":");
  auto cut = LoadFromFile(root.Path("device_signature"));
  ASSERT_FALSE(cut.has_value());
  EXPECT_NE(cut.error().message().find("decode " + root.Path("device_signature")), std::string::npos);
}

TEST(CompareSignature, ScoresUuidMacsAndDisk) {
  // Each copy departs from kPc in just the fields set below, so its score shows what those parts
  // weigh.
  DeviceSignature new_macs = kPc, new_macs_and_disk = kPc, new_uuid = kPc, one_mac_kept = kPc;
  new_macs.MacAddrs = {"11:11:11:11:11:11"};
  new_macs_and_disk.MacAddrs = {"11:11:11:11:11:11"};
  new_macs_and_disk.DiskUuids = {"OTHER"};
  new_uuid.BiosUuid = "00000000-0000-0000-0000-000000000001";
  one_mac_kept.MacAddrs = {"11:11:11:11:11:11", "aa:bb:cc:00:11:22"};
  // An empty list shares nothing, so the BIOS UUID and the kept MAC are what counts: 50 + 25.
  one_mac_kept.DiskUuids = {};
  // The number in a case's name is its score. The last case scores 0: its empty UUID differs from
  // the PC's and its empty lists share nothing.
  struct Case {
    const char* what;
    DeviceSignature old_signature, new_signature;
    bool changed;
  } cases[] = {
      {"identical, 100", kPc, kPc, false},
      {"MACs replaced, 75", kPc, new_macs, false},
      {"one MAC kept, disk gone, 75", kPc, one_mac_kept, false},
      {"MACs and disk replaced, 50", kPc, new_macs_and_disk, true},
      {"other BIOS UUID, 50", kPc, new_uuid, true},
      {"stored {\"version\":1}", DeviceSignature{1, "", {}, {}}, kPc, true},
  };
  for (const Case& c : cases) EXPECT_EQ(CompareSignature(c.old_signature, c.new_signature), c.changed) << c.what;
}

TEST(CompareSignature, LogsBothRecords) {
  testing::TempRoot root;
  root.MakeDataFolder();
  const std::string log_path = root.DataPath("log/service.log");
  // Must come before the comparison, since the records are read back from this log file.
  logger::ResetLogPathAndLogLevel(log_path, root.DataPath("component.debug"));
  CompareSignature(DeviceSignature{1, "", {}, {}}, kPc);
  const std::string log = testing::ReadFile(log_path);
  EXPECT_NE(log.find("msg=\"Compare Signature:\""), std::string::npos) << log;
  // There are two blanks after the 1 because the empty UUID stands between them; the separators
  // are written even around empty values.
  EXPECT_NE(log.find("msg=\"old: {1  [] []}\""), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"new: {1 4c4c4544-0042-3510-8052-b4c04f4e3232 [S4EWNX0R123456] "
                     "[00:1a:2b:3c:4d:5e aa:bb:cc:00:11:22]}\""),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace z7::device_uuid
