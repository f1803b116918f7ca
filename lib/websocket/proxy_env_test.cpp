/*
 * Checks the choice of a proxy at two levels: the exclusion matcher through a table of hosts and
 * lists, then the full lookup through real environment variables. The second test changes the
 * environment of the process step by step. Each step builds on the ones before it, so their order
 * matters.
 */
#include "lib/websocket/proxy_env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace z7::websocket {
namespace {

TEST(NoProxy, MatchesAsCurlDoes) {
  struct Case {
    const char* host;
    const char* no_proxy;
    bool excluded;
  };
  // A star counts only as a whole entry, so the pattern in the last row is compared literally.
  const Case cases[] = {
      {"cloud.example.com", "*", true},
      {"cloud.example.com", "example.com", true},
      {"cloud.example.com", ".example.com", true},
      {"example.com", ".example.com", true},
      {"Cloud.Example.COM", "EXAMPLE.com", true},
      {"cloud.example.com", "other.org, example.com", true},
      {"badexample.com", "example.com", false},
      {"cloud.example.com", "cloud.example", false},
      {"cloud.example.com", "", false},
      {"cloud.example.com", "*.example.com", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ExcludedByNoProxy(c.host, c.no_proxy), c.excluded) << c.host << " / " << c.no_proxy;
}

TEST(ProxyFromEnvironment, ReadsTheUrlAndItsExclusions) {
  // Settings inherited from the shell would change the results.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) unsetenv(name);
  EXPECT_FALSE(ProxyFor("cloud.example.com")->has_value());

  setenv("HTTPS_PROXY", "http://user:pw@proxy.local:3128/", 1);
  auto proxy = ProxyFor("cloud.example.com");
  ASSERT_TRUE(proxy.has_value() && proxy->has_value());
  EXPECT_EQ((*proxy)->host, "proxy.local");
  EXPECT_EQ((*proxy)->port, "3128");
  EXPECT_EQ((*proxy)->userinfo, "user:pw");

  // The proxy URL is still set here, so the exclusion alone makes the result empty.
  setenv("no_proxy", "example.com", 1);
  EXPECT_FALSE(ProxyFor("cloud.example.com")->has_value());

  // The host is outside the exclusion, so the URL is parsed and its scheme refused: an error, not
  // an empty result.
  setenv("HTTPS_PROXY", "socks5://proxy.local:1080", 1);
  EXPECT_FALSE(ProxyFor("elsewhere.org").has_value());
}

}  // namespace
}  // namespace z7::websocket
