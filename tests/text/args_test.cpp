// "--option value" pairs as both command-line actions read them.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "text/args.hpp"

namespace qj {
namespace {

TEST(Args, OptionValue) {
  const std::vector<std::string> args = {"cmd", "--host", "198.51.100.7", "--cmd", "--port", "--host", "x", "--user"};
  struct Case {
    std::string option;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"--host", "198.51.100.7"},                            // the first one counts
      {"--cmd", "--port"},                                   // whatever follows, an option name too
      {"--port", "--host"},       {"--user", std::nullopt},  // the last argument has no value
      {"--pass", std::nullopt},                              // missing
      {"cmd", "--host"},                                     // the action word is an argument like any other
      {"--HOST", std::nullopt},                              // exact text only
  };
  for (const Case& c : cases) EXPECT_EQ(option_value(args, c.option), c.value) << c.option;
  EXPECT_EQ(option_value({}, "--host"), std::nullopt);
}

}  // namespace
}  // namespace qj
