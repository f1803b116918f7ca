/*
 * Builds small GET requests and compares their signing strings with exact texts, blanks included,
 * because a signature over the string depends on every byte. The cases cover the default form, the
 * form chosen by the header that lists fields, the errors of that list and of the resolver, and
 * that the request is left unchanged.
 */
#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "commonlib/signature/signature.h"

namespace z7::commonlib::signature {
namespace {

namespace http = boost::beast::http;

Request MakeRequest(std::string_view target, std::string_view sign_headers = "", std::string body = "") {
  Request request(http::verb::get, boost::beast::string_view(target.data(), target.size()), 11);
  request.set(http::field::host, "cloud.example:8443");
  request.set("X-Trace", "t-1");
  // An empty list leaves the header out altogether, which selects the default form. Passing data()
  // as a C string works because the constant views a whole literal.
  if (!sign_headers.empty()) request.set(kSignHeadersHeader.data(), std::string(sign_headers));
  request.body() = std::move(body);
  return request;
}

TEST(SignString, DefaultFormIsMethodPathQueryAndBody) {
  // The two blanks at the end are the separators before the empty query and the empty body: an
  // empty part keeps its place.
  EXPECT_EQ(*GetSignString(MakeRequest("/ws/v1/websocket"), GetSignFieldValueDefault), "GET /ws/v1/websocket  ");
  EXPECT_EQ(*GetSignString(MakeRequest("/a/b?x=1&y=2", "", "payload"), GetSignFieldValueDefault),
            "GET /a/b x=1&y=2 payload");
}

TEST(SignString, ListedFieldsAreJoinedBySingleBlanks) {
  struct Case {
    const char* list;
    const char* want;
  };
  // Commas, semicolons and blanks all separate, and runs of them make no empty field. Header names
  // match in any case. A header the request lacks counts as an empty value, hence the leading
  // blank in " GET".
  const Case cases[] = {
      {"(method) (path) X-Trace", "GET /a?q=1 t-1"},
      {"(method),(path),x-trace", "GET /a?q=1 t-1"},
      {"  (host);;(body)  ", "cloud.example:8443 body"},
      {"X-Missing (method)", " GET"},
  };
  for (const Case& c : cases) {
    auto text = GetSignString(MakeRequest("/a?q=1", c.list, "body"), GetSignFieldValueDefault);
    ASSERT_OK(text) << c.list << ": " << text.error().message();
    EXPECT_EQ(*text, c.want) << c.list;
  }
  auto no_query = GetSignString(MakeRequest("/a", "(path)"), GetSignFieldValueDefault);
  EXPECT_EQ(*no_query, "/a");
}

TEST(SignString, FieldListErrors) {
  // A list that holds only separators is an error, not a return to the default form, and the
  // message repeats the header value as received.
  auto only_separators = GetSignString(MakeRequest("/a", ",; ,"), GetSignFieldValueDefault);
  ASSERT_FALSE(only_separators.has_value());
  EXPECT_EQ(only_separators.error().message(), "No available field in X-Z7-Sign-Headers: ,; ,");

  auto bad_field = GetSignString(MakeRequest("/a", "(method) (query)"), GetSignFieldValueDefault);
  ASSERT_FALSE(bad_field.has_value());
  EXPECT_EQ(bad_field.error().message(), "Bad field (query)");

  // Is() must still recognise the resolver's own error in what GetSignString returns.
  const base::Error resolver_error("resolver broke");
  auto failing = GetSignString(
      MakeRequest("/a", "(method)"),
      [&](std::string_view, const Request&) -> base::Result<std::string> { return base::Unexpected(resolver_error); });
  ASSERT_FALSE(failing.has_value());
  EXPECT_TRUE(failing.error().Is(resolver_error));
}

TEST(SignString, ReadingTheBodyLeavesItInPlace) {
  const Request request = MakeRequest("/a", "(body)", "payload");
  EXPECT_EQ(*GetSignString(request, GetSignFieldValueDefault), "payload");
  EXPECT_EQ(request.body(), "payload");
}

}  // namespace
}  // namespace z7::commonlib::signature
