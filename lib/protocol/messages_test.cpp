// The JSON form of the message bodies: key order, strict reading, the user record.
#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "lib/protocol/json_codec.h"
#include "lib/protocol/json_codec_internal.h"
#include "lib/protocol/messages.h"

namespace z7::protocol {
namespace {

// Checks both directions of the JSON codec: Dump turns a message struct into text that is compared
// byte for byte, and Parse turns text into a filled struct or an error, whose wording is checked
// as well. Parse is also held against a second reading, built by hand from ParseJson, DomValue and
// Reader, over the same texts. The last tests send a body through both directions and copy a
// UserInfo into a user::UserCtx. The tests share no state, so each can run alone.
TEST(BodyJson, WritesEveryKeyInTableOrderEvenWhenEmpty) {
  // Text is compared, not a parsed tree, so a moved, renamed or dropped key fails even where the
  // values agree. A value-initialised body gives empty strings, zeros and false, not nulls or
  // absent keys.
  EXPECT_EQ(Dump(SystemInfo{}),
            R"({"platform":"","hostname":"","agentVersion":"","agentApiVersion":"","cpuBrand":"",)"
            R"("cpuPhysicalCores":0,"cpuLogicalCores":0,"memory":0,"uuid":"","serialNumber":"","os":"",)"
            R"("osVersion":"","arch":""})");
  EXPECT_EQ(Dump(SystemStatus{}),
            R"({"uptime":0,"storageTotal":0,"storageUsage":0,"diskEncrypted":false,"primaryIp":""})");
  EXPECT_EQ(Dump(GetUsers{{{"u1", 7}, {"u2", 0}}, "ID"}),
            R"({"users":[{"id":"u1","version":7},{"id":"u2","version":0}],"idType":"ID"})");
  // A body without fields is still an object and an empty list is still an array; neither turns
  // into null.
  EXPECT_EQ(Dump(GetDeviceMetaKey{}), "{}");
  EXPECT_EQ(Dump(std::vector<ActivityMessage>{}), "[]");
  // 1700000000123 does not fit in 32 bits, so the timestamp has to stay a 64-bit integer all the
  // way to the text.
  EXPECT_EQ(Dump(std::vector<ActivityMessage>{{"info", 1700000000123, "system", "Agent upgraded"}}),
            R"([{"level":"info","timestamp":1700000000123,"actor":"system","event":"Agent upgraded"}])");
  EXPECT_EQ(Dump(DeviceUpgrade{"1", "0", "0", "344", "https://x/p.deb", "ab"}),
            R"({"major":"1","minor":"0","hotfix":"0","build_number":"344","url":"https://x/p.deb","checksum":"ab"})");
  EXPECT_EQ(Dump(WebsocketClientInfo{"acme", "device", "B1"}), R"({"tenant":"acme","role":"device","uuid":"B1"})");
}

TEST(BodyJson, InvalidUtf8IsReplacedNotFatal) {
  // The byte 0xFF cannot occur in UTF-8. It alone is replaced by U+FFFD, the three bytes EF BF BD,
  // and the text before it is kept.
  EXPECT_EQ(Dump(DeviceStatusMessage{"a\xff"}), "{\"status\":\"a\xef\xbf\xbd\"}");
}

TEST(BodyJson, ReadErrorsNameTheFieldNotTheValue) {
  // The bodies fail in different ways: a list or an object in place of the field's value, a string
  // cut off, a bare word that is not JSON, and an integer too large for 64 bits. Syntax faults
  // count as much as type faults, since nlohmann's own parse messages quote the text last read.
  for (const char* body : {R"({"users":[{"srpSalt":["S3CR3T"]}]})", R"({"users":[{"srpVerifier":{"v":"S3CR3T"}}]})",
                           R"({"users":[{"srpVerifier":"S3CR3T)", R"({"users":[{"srpSalt":S3CR3T}]})",
                           R"({"users":[{"id":"u","hashMeta":99999999999999999999999}]})"}) {
    auto users = Parse<UserInfos>(body);
    ASSERT_FALSE(users.has_value()) << body;
    EXPECT_EQ(users.error().message().find("S3CR3T"), std::string::npos) << users.error().message();
    // The oversized number contains no S3CR3T, so a run of its digits is searched for instead.
    EXPECT_EQ(users.error().message().find("9999"), std::string::npos) << users.error().message();
  }
}

TEST(BodyJson, ReadsKnownKeysIgnoresUnknownAndLeavesMissingEmpty) {
  auto infos = Parse<UserInfos>(R"({"users":[{"id":"7","username":"ann","uid":1001,"extra":{"a":1},)"
                                R"("version":9223372036854775807}],"notFound":["x"],"forbidden":null})");
  ASSERT_OK(infos);
  ASSERT_EQ(infos->Users.size(), 1u);
  EXPECT_EQ(infos->Users[0].ID, "7");
  EXPECT_EQ(infos->Users[0].UID, 1001);
  EXPECT_EQ(infos->Users[0].Version, INT64_MAX);
  EXPECT_EQ(infos->Users[0].DisplayName, "");
  EXPECT_EQ(infos->NotFound, std::vector<std::string>{"x"});
  EXPECT_TRUE(infos->Forbidden.empty());
  EXPECT_EQ(infos->IDType, "");
}

TEST(BodyJson, NullBodyReadsAsEmptyBody) {
  auto status = Parse<DeviceStatusMessage>("null");
  ASSERT_OK(status);
  EXPECT_EQ(status->Status, "");
}

TEST(BodyJson, AnyWrongTypeMakesTheWholeBodyUnreadable) {
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"empty text (missing data)", ""},
      {"not JSON", "{status"},
      {"array for an object", "[]"},
      {"number for a string", R"({"status":5})"},
  };
  for (const Case& c : cases) EXPECT_FALSE(Parse<DeviceStatusMessage>(c.text).has_value()) << c.name;

  const Case system_cases[] = {
      {"core count above int32", R"({"cpuLogicalCores":2147483648})"},
      {"core count below int32", R"({"cpuPhysicalCores":-2147483649})"},
      {"fraction for an integer", R"({"memory":1.5})"},
      {"boolean for an integer", R"({"memory":true})"},
      {"string for an integer", R"({"memory":"8"})"},
      {"integer above int64", R"({"memory":9223372036854775808})"},
  };
  for (const Case& c : system_cases) EXPECT_FALSE(Parse<SystemInfo>(c.text).has_value()) << c.name;

  EXPECT_FALSE(Parse<SystemStatus>(R"({"diskEncrypted":1})").has_value());
  EXPECT_FALSE(Parse<UserInfos>(R"({"users":[{"id":"a"},{"id":5}]})").has_value()) << "nested wrong type";
  EXPECT_FALSE(Parse<UserInfos>(R"({"notFound":[1]})").has_value()) << "wrong list item";
  EXPECT_FALSE(Parse<UserInfos>(R"({"users":{}})").has_value()) << "object for a list";

  auto limits = Parse<SystemInfo>(R"({"cpuLogicalCores":2147483647,"cpuPhysicalCores":-2147483648})");
  ASSERT_OK(limits);
  EXPECT_EQ(limits->CpuLogicalCores, INT32_MAX);
  EXPECT_EQ(limits->CpuPhysicalCores, INT32_MIN);
}

// Bodies are read by simdjson where it can and by nlohmann's tree where simdjson refuses; both
// must read every body alike, down to the words of a fault.
TEST(BodyJson, EitherParserReadsABodyAlike) {
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  const std::string cases[] = {
      R"({"users":[{"id":"a","uid":-0,"gid":18446744073709551615}]})",
      R"({"users":[{"id":"a","version":9223372036854775807,"uid":-9223372036854775808}]})",
      R"({"users":[{"id":"a","version":18446744073709551616}]})",
      R"({"users":[{"id":"a","version":-9223372036854775809}]})",
      R"({"users":[{"id":"a","version":1e2}]})",
      R"({"idType":"ID","idType":"Username","users":[{"id":"first","id":"last"}]})",
      R"({"users":[{"id":"nul\u0000inside","username":"\u00e9\ud83d\ude00"}],"notFound":["x",null]})",
      R"({"users":[{"id":true}]})",
      R"({"users":null,"notFound":[],"forbidden":["f"],"extra":)" + deep + "}",
      R"([{"users":[]}])",
      R"({"users":[{"id":"a"}]} trailing)",
  };
  for (const std::string& text : cases) {
    std::string error;
    const json_internal::Json tree = json_internal::ParseJson(text, error);
    UserInfos want{};
    if (error.empty()) {
      const json_internal::DomValue top(tree);
      json_internal::Reader reader(top);
      reader.Read(top, "body", want);
      error = reader.error();
    }
    auto got = Parse<UserInfos>(text);
    if (error.empty()) {
      ASSERT_OK(got) << text << ": " << got.error().message();
      EXPECT_EQ(Dump(*got), Dump(want)) << text;
    } else {
      ASSERT_FALSE(got.has_value()) << text;
      EXPECT_EQ(got.error().message(), error) << text;
    }
  }
}

TEST(BodyJson, WrittenBodiesReadBack) {
  const ErrorMessage error{4, "duplicate", 1700000000};
  auto back = Parse<ErrorMessage>(Dump(error));
  ASSERT_OK(back);
  EXPECT_EQ(back->Code, 4);
  EXPECT_EQ(back->Message, "duplicate");
  EXPECT_EQ(back->Timestamp, 1700000000);
}

TEST(UserRecord, EveryFieldIsCopiedToItsNamesake) {
  // Both records are filled by position, so the test relies on the two structs declaring matching
  // members in the same order. All values are distinct, so exchanging two fields, say 1001 and
  // 100, is noticed.
  const UserInfo info{"id1",    "ann", "Ann Lee", "argon2", "m=1",           "ab01", "cd02",
                      "Active", 1001,  100,       "TOTP",   "administrator", 42};
  const user::UserCtx ctx = ToUserCtx(info);
  const user::UserCtx want{"id1",    "ann", "Ann Lee", "argon2", "m=1",           "ab01", "cd02",
                           "Active", 1001,  100,       "TOTP",   "administrator", 42};
  EXPECT_EQ(ctx, want);
}

}  // namespace
}  // namespace z7::protocol
