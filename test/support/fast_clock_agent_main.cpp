// The agent for end-to-end tests that would otherwise wait minutes for its back-off, start-up
// waits and upload pace: the shipped program on a faster clock, whose speed the test names in
// VELMZ7IA_TEST_CLOCK_SPEED (a whole number of at least 1).
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/service/run_agent.h"

int main() {
  const char* text = std::getenv("VELMZ7IA_TEST_CLOCK_SPEED");
  int speed = 0;
  const char* end = text == nullptr ? nullptr : text + std::strlen(text);
  if (text == nullptr || std::from_chars(text, end, speed).ptr != end || speed < 1) {
    std::fprintf(stderr, "VELMZ7IA_TEST_CLOCK_SPEED must be a whole number of at least 1, not \"%s\"\n",
                 text == nullptr ? "" : text);
    return 2;
  }
  return z7::service::RunAgent(z7::base::Clock::Faster(speed));
}
