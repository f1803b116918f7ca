// The directory file: what a device receives for each user, the verifier a client's own
// derivation reproduces, and the file faults that are refused with the user and key named.
#include "tools/devcloud/directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "lib/srp/number.h"
#include "test/support/test_keys.h"
#include "tools/signin/client/password_key.h"

namespace z7::devcloud {
namespace {

using z7::testing::kTestSaltSecret;

using nlohmann::json;
using ::testing::HasSubstr;

// Checks the directory through its three operations: Parse builds the records, Answer looks them
// up and Change edits one. Verifiers are not compared with stored constants; ClientVerifier
// derives each one again from the password and the record's own salt, hash type and hash settings,
// so the directory and the client code must agree. Faults must come back as errors whose text
// names them, and a refused change must leave the records alone. In this file alice relies on the
// defaults, while Bob sets most fields himself.
constexpr std::string_view kFile = R"({"tenant": "demo", "users": [
  {"id": "u-1", "username": "alice", "password": "alice's password", "displayName": "Alice"},
  {"id": "u-2", "username": "Bob", "password": "bob's password", "hashType": "sha256-salt-password",
   "privilege": "sudo", "userStatus": "Disabled", "uid": 1002, "gid": 100, "version": 7}]})";

// Each call parses anew, so a test that changes its directory does not affect another.
Directory Loaded() {
  return Directory::Parse(kFile, "test", kTestSaltSecret).value();  // throws, failing the test, on an error
}

// The verifier a client makes from the password and the salt as the agent hands it on (the
// hexadecimal salt read as a number).
std::string ClientVerifier(const nlohmann::ordered_json& record, std::string_view password) {
  // Reading the salt as a number drops leading zero bytes, which is why the directory must not
  // produce a salt that starts with one.
  auto salt = srp::NumberFromString(record["srpSalt"].get<std::string>());
  EXPECT_OK(salt);
  auto verifier = signin::MakeVerifierHex(record["hashType"].get<std::string>(), record["hashMeta"].get<std::string>(),
                                          salt->ToBytes(), password);
  // EXPECT and not ASSERT, since a fatal assertion returns without a value and this function has
  // to return one.
  EXPECT_OK(verifier);
  // On failure the empty string is returned, which matches no real verifier, so the caller's
  // comparison is reported as well.
  return verifier.value_or("");
}

TEST(Directory, RecordsCarryEveryFieldWithDefaultsAndAVerifierTheClientReproduces) {
  const Directory directory = Loaded();
  EXPECT_EQ(directory.tenant(), "demo");
  ASSERT_EQ(directory.records().size(), 2u);
  const auto& alice = directory.records()[0];
  // The JSON type keeps keys in insertion order, so the list below checks the wire order as well
  // as the names. It also shows that the password itself is not in the record.
  std::vector<std::string> keys;
  for (const auto& [key, value] : alice.items()) keys.push_back(key);
  EXPECT_THAT(keys, ::testing::ElementsAre("id", "username", "displayName", "hashType", "hashMeta", "srpVerifier",
                                           "srpSalt", "userStatus", "uid", "gid", "totpKey", "privilege", "version"));
  // The file gives alice none of these fields, so each value is a default.
  EXPECT_EQ(alice["hashType"], "pbkdf2-sha256");
  EXPECT_EQ(alice["hashMeta"], R"({"iterations":100000})");
  EXPECT_EQ(alice["userStatus"], "Active");
  EXPECT_EQ(alice["privilege"], "general");
  EXPECT_EQ(alice["version"], 1);
  EXPECT_EQ(alice["srpVerifier"], ClientVerifier(alice, "alice's password"));
  // Shows that the comparison above can fail: the verifier does depend on the password.
  EXPECT_NE(alice["srpVerifier"], ClientVerifier(alice, "another password"));

  const auto& bob = directory.records()[1];
  // Bob covers the other hash type, which takes no settings; his hashMeta is therefore empty, not
  // the iteration count that alice gets.
  EXPECT_EQ(bob["srpVerifier"], ClientVerifier(bob, "bob's password"));
  EXPECT_EQ(bob["hashMeta"], "");
  EXPECT_EQ(bob["version"], 7);
  EXPECT_EQ(bob["uid"], 1002);
}

TEST(Directory, SaltsReadBackAsTheBytesTheVerifierWasMadeWith) {
  // A salt whose first byte were zero would lose it when read as a number; one in 256 would.
  for (int i = 0; i < 512; ++i) {
    // Each number makes another password and so another salt. At one in 256, about two of the 512
    // salts would start with a zero byte if nothing prevented it. The secret is fixed, so every
    // run tries the same salts.
    const std::string file = R"({"tenant":"t","users":[{"id":"1","username":"u","hashType":"sha256-salt-password",
                                 "password":"p)" +
                             std::to_string(i) + "\"}]}";
    auto directory = Directory::Parse(file, "test", kTestSaltSecret);
    ASSERT_OK(directory);
    const auto& record = directory->records()[0];
    // 32 hexadecimal digits are 16 bytes. With a first byte of 00 the text would still be 32 long
    // but would read back as at most 15 bytes, so the verifier comparison below is what catches
    // it.
    ASSERT_EQ(record["srpSalt"].get<std::string>().size(), 32u);
    ASSERT_EQ(record["srpVerifier"], ClientVerifier(record, "p" + std::to_string(i))) << record["srpSalt"];
  }
}

TEST(Directory, VerifiersStayAcrossLoadsAndChangeWithThePasswordOrTheSecret) {
  // The return type is a plain value, so the record is copied out before the temporary directory
  // it belongs to is destroyed.
  const auto record = [](std::string_view file, const std::vector<std::uint8_t>& secret) {
    return Directory::Parse(file, "test", secret).value().records()[0];
  };
  const std::string file = R"({"tenant":"t","users":[{"id":"1","username":"u","password":"p"}]})";
  // Two separate parses must agree on the whole record; a random salt would make them differ.
  EXPECT_EQ(record(file, kTestSaltSecret), record(file, kTestSaltSecret))
      << "a restart must not look like a new password";
  const auto other_password =
      record(R"({"tenant":"t","users":[{"id":"1","username":"u","password":"q"}]})", kTestSaltSecret);
  // The salt depends on the password as well as on the secret, so a changed password shows in the
  // salt and not just in the verifier.
  EXPECT_NE(other_password["srpSalt"], record(file, kTestSaltSecret)["srpSalt"]);
  EXPECT_NE(record(file, std::vector<std::uint8_t>(32, 1))["srpSalt"], record(file, kTestSaltSecret)["srpSalt"]);
}

TEST(Directory, AnswersLookUpsByIdOrNameAndReportsTheRest) {
  const Directory directory = Loaded();
  // User names match without regard to case, so "ALICE" finds alice. What is not found comes back
  // as the request spelled it.
  auto by_name = directory.Answer(json::parse(R"({"users":[{"id":"ALICE","version":0},{"id":"carol","version":0}],
                                                  "idType":"Username"})"),
                                  true);
  ASSERT_OK(by_name);
  EXPECT_EQ((*by_name)["users"].size(), 1u);
  EXPECT_EQ((*by_name)["users"][0]["id"], "u-1");
  EXPECT_EQ((*by_name)["notFound"], json::array({"carol"}));
  EXPECT_EQ((*by_name)["idType"], "Username");

  // The device already names version 7 for u-2, which is the current one, and still receives the
  // full record.
  auto by_id = directory.Answer(
      json::parse(R"({"users":[{"id":"u-2","version":7},{"id":"U-1","version":1}],"idType":"ID"})"), true);
  ASSERT_OK(by_id);
  EXPECT_EQ((*by_id)["users"][0]["username"], "Bob");
  EXPECT_EQ((*by_id)["notFound"], json::array({"U-1"})) << "identifiers are compared exactly";

  // Being refused does not hide whether a user exists: the known name is listed as forbidden, the
  // unknown one still as not found. The requests here also leave out the version, which is
  // accepted.
  auto not_allowed =
      directory.Answer(json::parse(R"({"users":[{"id":"alice"},{"id":"zed"}],"idType":"Username"})"), false);
  ASSERT_OK(not_allowed);
  EXPECT_TRUE((*not_allowed)["users"].empty());
  EXPECT_EQ((*not_allowed)["forbidden"], json::array({"alice"}));
  EXPECT_EQ((*not_allowed)["notFound"], json::array({"zed"}));

  // In order: no idType, an idType that is neither ID nor Username, a user without an id, and a
  // request that is not an object.
  for (const char* bad : {R"({"users":[{"id":"a"}]})", R"({"users":[{"id":"a"}],"idType":"Email"})",
                          R"({"users":[{"name":"a"}],"idType":"ID"})", R"([1])"}) {
    EXPECT_FALSE(directory.Answer(json::parse(bad), true).has_value()) << bad;
  }
}

TEST(Directory, ChangesRaiseTheVersionAndANewPasswordGetsANewVerifier) {
  Directory directory = Loaded();
  // The user is found without regard to case, and the version goes from 1 to 2 although two fields
  // change at once.
  auto changed = directory.Change("Alice", json::parse(R"({"password":"new one","displayName":"Alice B."})"));
  ASSERT_OK(changed);
  EXPECT_EQ((*changed)["version"], 2);
  EXPECT_EQ((*changed)["displayName"], "Alice B.");
  EXPECT_EQ((*changed)["srpVerifier"], ClientVerifier(*changed, "new one"));
  // The returned record must be the one the directory now keeps, or a device would be told
  // something that a later look-up contradicts.
  EXPECT_EQ(directory.records()[0], *changed);

  auto status_only = directory.Change("alice", json::parse(R"({"userStatus":"Disabled"})"));
  ASSERT_OK(status_only);
  EXPECT_EQ((*status_only)["srpVerifier"], (*changed)["srpVerifier"]) << "the verifier stays without a password";

  // "BOB" collides with Bob because names are compared without case. A new hash type needs the
  // password again, because a verifier can only be made from the password and the directory does
  // not keep it.
  const struct {
    const char* user;
    const char* fields;
    const char* error;
  } refused[] = {
      {"nobody", R"({"userStatus":"Active"})", "no user named 'nobody'"},
      {"alice", R"({"id":"u-9"})", "\"id\" cannot change"},
      {"alice", R"({"username":"BOB"})", "already used"},
      {"alice", R"({"hashType":"sha256-salt-password"})", "needs the \"password\""},
      {"alice", R"({"userStatus":"Gone"})", "\"userStatus\" 'Gone'"},
  };
  for (const auto& c : refused) {
    auto result = directory.Change(c.user, json::parse(c.fields));
    ASSERT_FALSE(result.has_value()) << c.fields;
    EXPECT_THAT(result.error().message(), HasSubstr(c.error));
  }
  // Compares the whole record after all the refusals, so a field set before the fault was noticed,
  // or a version raised too early, would show.
  EXPECT_EQ(directory.records()[0], *status_only) << "a refused change changes nothing";
}

TEST(Directory, RefusesFilesWithDuplicatesBadPasswordsOrWrongTypes) {
  // Puts the given JSON after a valid first user, which is why the errors speak of users[1]. The
  // argument is a complete JSON value, not just fields, so a case can also pass a bare string.
  const auto user = [](std::string fields) {
    return R"({"tenant":"demo","users":[{"id":"u-1","username":"alice","password":"pw"},)" + fields + "]}";
  };
  // Each row has one fault and a part of the message it must cause. The long password has 257
  // characters, one more than kMaxPasswordBytes allows. Where the user name is known the message
  // adds it to the index, as in users[1] ("bob").
  const struct {
    const char* name;
    std::string file;
    const char* error;
  } cases[] = {
      {"not JSON", "{\"tenant\":", "not valid JSON"},
      {"no tenant", R"({"users":[]})", "\"tenant\" must be a string"},
      {"users not a list", R"({"tenant":"t","users":{}})", "\"users\" must be an array"},
      {"unknown top-level key", R"({"tenant":"t","users":[],"extra":1})", "unknown key \"extra\""},
      {"duplicate id", user(R"({"id":"u-1","username":"bob","password":"pw"})"),
       "users[1]: the id 'u-1' is used twice"},
      {"duplicate name", user(R"({"id":"u-2","username":"ALICE","password":"pw"})"), "users[1]: the user name 'ALICE'"},
      {"no password", user(R"({"id":"u-2","username":"bob"})"), "users[1] (\"bob\"): \"password\" is missing"},
      {"empty password", user(R"({"id":"u-2","username":"bob","password":""})"), "\"password\" is empty"},
      {"password a number", user(R"({"id":"u-2","username":"bob","password":1234})"), "\"password\" must be a string"},
      {"password with a line feed", user(R"({"id":"u-2","username":"bob","password":"a\nb"})"), "control character"},
      {"password too long", user(R"({"id":"u-2","username":"bob","password":")" + std::string(257, 'x') + "\"}"),
       "longer than 256 bytes"},
      {"uid a text", user(R"({"id":"u-2","username":"bob","password":"pw","uid":"1002"})"),
       "\"uid\" must be an integer"},
      {"unknown key", user(R"({"id":"u-2","username":"bob","password":"pw","pasword":"x"})"),
       "unknown key \"pasword\""},
      {"bad user name", user(R"({"id":"u-2","username":"bob smith","password":"pw"})"), "\"username\" 'bob smith'"},
      {"no id", user(R"({"username":"bob","password":"pw"})"), "\"id\" is missing"},
      {"unknown scheme", user(R"({"id":"u-2","username":"bob","password":"pw","hashType":"md5"})"), "hashType 'md5'"},
      {"bad iterations", user(R"({"id":"u-2","username":"bob","password":"pw","hashMeta":"{\"iterations\":0}"})"),
       "no verifier"},
      {"bad privilege", user(R"({"id":"u-2","username":"bob","password":"pw","privilege":"root"})"),
       "\"privilege\" 'root'"},
      {"user not an object", user(R"("bob")"), "users[1]: is JSON string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name only labels the errors; Parse works on the text it is given and opens no file.
    auto directory = Directory::Parse(c.file, "users.json", kTestSaltSecret);
    ASSERT_FALSE(directory.has_value());
    EXPECT_THAT(directory.error().message(), HasSubstr("directory users.json: "));
    EXPECT_THAT(directory.error().message(), HasSubstr(c.error));
  }
  // A file that cannot be read is reported with its path and in other words than a fault in its
  // content.
  auto missing = Directory::Load("/nonexistent/users.json", kTestSaltSecret);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), HasSubstr("cannot read the directory file /nonexistent/users.json"));
}

}  // namespace
}  // namespace z7::devcloud
