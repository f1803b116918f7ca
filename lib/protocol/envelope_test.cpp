// The envelope keeps the body byte for byte and rejects frames that are not envelopes.
#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "lib/protocol/envelope.h"
#include "lib/protocol/json_codec.h"
#include "lib/protocol/messages.h"

namespace z7::protocol {
namespace {

// The channel is written as a JSON string, so the quote in a"b comes out escaped, while the data
// is pasted in unchanged and has to be JSON already.
TEST(Envelope, DumpEmbedsTheBodyAsJson) {
  EXPECT_EQ(DumpMessage("user", R"({"users":[]})"), R"({"channel":"user","data":{"users":[]}})");
  EXPECT_EQ(DumpMessage("a\"b", "[]"), R"({"channel":"a\"b","data":[]})");
}

TEST(Envelope, ParseKeepsTheBodyExactly) {
  struct Case {
    const char* frame;
    const char* channel;
    const char* data;
  };
  const Case cases[] = {
      {R"({"channel":"deviceStatus","data":{ "status" : "approved" }})", "deviceStatus",
       R"({ "status" : "approved" })"},
      {R"( { "data" : [1,{"a":"}]\""}] , "channel" : "log" } )", "log", R"([1,{"a":"}]\""}])"},
      {R"({"channel":"x","data":null})", "x", "null"},
      {R"({"channel":"x"})", "x", ""},
      {R"({"channel":"x","data":1,"data":"two"})", "x", R"("two")"},
      {R"({"\u0064ata":true,"channel":"x"})", "x", "true"},
      {R"({"channel":null,"data":{}})", "", "{}"},
  };
  for (const Case& c : cases) {
    auto message = ParseMessage(c.frame);
    ASSERT_OK(message) << c.frame << ": " << message.error().message();
    EXPECT_EQ(message->Channel, c.channel) << c.frame;
    EXPECT_EQ(message->Data.text(), c.data) << c.frame;
  }
}

// The router's log line and the handler both read a "user" reply: the second reading is the
// first one's, not a parse of its own.
TEST(Envelope, TheBodyIsParsedOnceAndEachTypedReadingIsShared) {
  auto message = ParseMessage(R"({"channel":"user","data":{"users":[{"id":"a","username":"ann"}]}})");
  ASSERT_OK(message);
  const auto first = Read<UserInfos>(message->Data);
  ASSERT_OK(first);
  EXPECT_EQ((*first)->Users.at(0).Username, "ann");
  // A copied Body shares its document, so the second Read must return the very same object; equal
  // addresses prove that, equal contents would not.
  const Body copy = message->Data;
  const auto again = Read<UserInfos>(copy);
  ASSERT_OK(again);
  EXPECT_EQ(again->get(), first->get());

  // Another type read from the same body gets a reading of its own.
  const auto other = Read<GetUsers>(message->Data);
  ASSERT_OK(other);
  EXPECT_EQ((*other)->Users.at(0).ID, "a");

  // Both envelopes parse, because ParseMessage does not check the shape of the data; the fault
  // appears only when a typed reading is asked for.
  struct Case {
    std::string text;
    const char* fault;
  } unreadable[] = {
      {R"({"channel":"user"})", "unexpected end of JSON input"},
      {R"({"channel":"user","data":{"users":"nope"}})", "cannot read JSON string into array field users"},
  };
  for (const Case& c : unreadable) {
    auto envelope = ParseMessage(c.text);
    ASSERT_OK(envelope) << c.text;
    const auto read = Read<UserInfos>(envelope->Data);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().message(), c.fault) << c.text;
  }
  // Body::Of reports no failure itself: the document keeps the parse error until Read returns it.
  const auto not_json = Read<UserInfos>(Body::Of("{oops"));
  ASSERT_FALSE(not_json.has_value());
  EXPECT_TRUE(not_json.error().message().starts_with("invalid JSON at byte ")) << not_json.error().message();
}

TEST(Envelope, ParseRejectsFramesThatAreNotEnvelopes) {
  // The list mixes text that is not JSON, valid JSON that is not an object, and an object whose
  // channel is a number.
  for (const char* frame : {"", "not json", "[1]", R"("text")", R"({"channel":5,"data":{}})", R"({"channel":"x")"}) {
    EXPECT_FALSE(ParseMessage(frame).has_value()) << frame;
  }
}

// One odd string in an otherwise good frame: the frame is read with U+FFFD in its place.
TEST(Envelope, InvalidSequencesInStringsBecomeReplacementCharacters) {
  struct Case {
    const char* what;
    std::string frame;
    std::string data;
  } cases[] = {
      {"invalid byte", "{\"channel\":\"user\",\"data\":{\"name\":\"a\xff b\"}}", "{\"name\":\"a\xef\xbf\xbd b\"}"},
      {"truncated sequence", "{\"channel\":\"user\",\"data\":{\"name\":\"\xc3\"}}", "{\"name\":\"\xef\xbf\xbd\"}"},
      {"lone high surrogate", R"({"channel":"user","data":{"name":"a\ud800b"}})", R"({"name":"a\ufffdb"})"},
      {"lone low surrogate", R"({"channel":"user","data":["\uDC00"]})", R"(["\ufffd"])"},
      {"high before another escape", R"({"channel":"user","data":["\ud83d\u0041"]})", R"(["\ufffd\u0041"])"},
      {"pair kept", R"({"channel":"user","data":["\ud83d\ude00 \u00e9 \\ud800"]})",
       R"(["\ud83d\ude00 \u00e9 \\ud800"])"},
  };
  for (const Case& c : cases) {
    auto message = ParseMessage(c.frame);
    ASSERT_OK(message) << c.what << ": " << message.error().message();
    EXPECT_EQ(message->Channel, "user") << c.what;
    EXPECT_EQ(message->Data.text(), c.data) << c.what;
  }
  // Replacement covers the whole frame before parsing, so the channel is mended too.
  auto odd_channel = ParseMessage("{\"channel\":\"us\xfe\",\"data\":{}}");
  ASSERT_OK(odd_channel);
  EXPECT_EQ(odd_channel->Channel, "us\xef\xbf\xbd");
}

// The JSON library quotes the input it last read in its message; that part must be cut off, or a
// key or salt from a broken frame would end up wherever the error is written.
TEST(Envelope, ParseErrorsGiveThePlaceNotTheText) {
  for (const char* frame :
       {R"({"channel":"deviceMetaKey","data":{"key":"S3CR3T)", R"({"channel":"x","data":{"salt":S3CR3T}})",
        "{\"channel\":\"x\",\"data\":{\"v\":\"S3CR3T\x01\"}}", R"(S3CR3T)"}) {
    auto message = ParseMessage(frame);
    ASSERT_FALSE(message.has_value()) << frame;
    EXPECT_EQ(message.error().message().find("S3CR3T"), std::string::npos) << message.error().message();
    EXPECT_TRUE(message.error().message().starts_with("invalid JSON at byte ")) << message.error().message();
  }
}

}  // namespace
}  // namespace z7::protocol
