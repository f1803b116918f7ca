// The envelope keeps the body byte for byte and rejects frames that are not envelopes.
#include <gtest/gtest.h>

#include "lib/protocol/envelope.h"

namespace z7::protocol {
namespace {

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
      {R"({"channel":"deviceStatus","data":{ "status" : "approved" }})", "deviceStatus", R"({ "status" : "approved" })"},
      {R"( { "data" : [1,{"a":"}]\""}] , "channel" : "log" } )", "log", R"([1,{"a":"}]\""}])"},
      {R"({"channel":"x","data":null})", "x", "null"},
      {R"({"channel":"x"})", "x", ""},
      {R"({"channel":"x","data":1,"data":"two"})", "x", R"("two")"},
      {R"({"\u0064ata":true,"channel":"x"})", "x", "true"},
      {R"({"channel":null,"data":{}})", "", "{}"},
  };
  for (const Case& c : cases) {
    auto message = ParseMessage(c.frame);
    ASSERT_TRUE(message.has_value()) << c.frame << ": " << message.error().message();
    EXPECT_EQ(message->Channel, c.channel) << c.frame;
    EXPECT_EQ(message->Data, c.data) << c.frame;
  }
}

TEST(Envelope, ParseRejectsFramesThatAreNotEnvelopes) {
  for (const char* frame : {"", "not json", "[1]", R"("text")", R"({"channel":5,"data":{}})", R"({"channel":"x")"}) {
    EXPECT_FALSE(ParseMessage(frame).has_value()) << frame;
  }
}

}  // namespace
}  // namespace z7::protocol
