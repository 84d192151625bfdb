/*
 * Checks how the PORT and STORAGE_PATHS environment variables become an address string and a list
 * of paths. Each test holds a ScopedEnv for its variable, sets values through it and compares what
 * the service's functions then return; the guard puts the earlier value back when the test ends.
 * The variables belong to the whole process, so tests that set the same one must not run at the
 * same time in one process.
 */
#include "service/config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "scoped_env.h"

namespace orvane::service {
namespace {

TEST(GetPort, ColonInFrontOfAnIntegerOtherwiseAsItStands) {
  const orvane::testing::ScopedEnv port("PORT");
  struct Case {
    std::optional<std::string> env;
    std::string address;
  };
  // What counts as an integer ends at the signed 64-bit range, not at valid port numbers: 70000
  // and -1 still get the colon, while 9223372036854775808, one past the maximum, does not.
  const Case kCases[] = {
      {std::nullopt, ":6060"},
      {"", ":6060"},
      // Integers: the text is kept byte for byte.
      {"8080", ":8080"},
      {"08080", ":08080"},
      {"+8080", ":+8080"},
      {"0", ":0"},
      {"-1", ":-1"},
      {"70000", ":70000"},
      {"9223372036854775807", ":9223372036854775807"},
      {"-9223372036854775808", ":-9223372036854775808"},
      // Not integers: used unchanged.
      {"9223372036854775808", "9223372036854775808"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"99999999999999999999", "99999999999999999999"},
      {":8080", ":8080"},
      {"127.0.0.1:9000", "127.0.0.1:9000"},
      {"[::1]:9000", "[::1]:9000"},
      {"localhost", "localhost"},
      {"localhost:http", "localhost:http"},
      {"8080 ", "8080 "},
      {" 8080", " 8080"},
      {"8_080", "8_080"},
      {"+", "+"},
      {"-", "-"},
      {"+-1", "+-1"},
  };
  for (const Case& c : kCases) {
    port.set(c.env);
    EXPECT_EQ(getPort(), c.address) << "PORT=\"" << c.env.value_or("<unset>") << "\"";
  }
}

TEST(GetPaths, SplitsAtEveryCommaAndKeepsEverything) {
  const orvane::testing::ScopedEnv storagePaths("STORAGE_PATHS");
  struct Case {
    std::optional<std::string> env;
    std::vector<std::string> paths;
  };
  // N commas give N + 1 entries, so "a,,b" gives three, the middle one empty. The empty string is
  // the exception: it gives "/", as an unset variable does.
  const Case kCases[] = {
      {std::nullopt, {"/"}},
      {"", {"/"}},
      {"/data", {"/data"}},
      {",", {"", ""}},
      {"/,", {"/", ""}},
      {",/", {"", "/"}},
      {"a,,b", {"a", "", "b"}},
      {",,,", {"", "", "", ""}},
      {"/, x", {"/", " x"}},
      {" /srv ;/var\t", {" /srv ;/var\t"}},
      {"/a,/a,/a", {"/a", "/a", "/a"}},
      {"/b,/a", {"/b", "/a"}},
  };
  for (const Case& c : kCases) {
    storagePaths.set(c.env);
    EXPECT_EQ(getPaths(), c.paths) << (c.env ? "\"" + *c.env + "\"" : "unset");
  }
}

TEST(GetPaths, ReadsTheVariableOnEveryCall) {
  const orvane::testing::ScopedEnv storagePaths("STORAGE_PATHS");
  storagePaths.set("/one");
  EXPECT_EQ(getPaths(), std::vector<std::string>{"/one"});
  // A second value within one test exposes a result cached by the first call.
  storagePaths.set("/two,/three");
  EXPECT_EQ(getPaths(), (std::vector<std::string>{"/two", "/three"}));
  storagePaths.set(std::nullopt);
  EXPECT_EQ(getPaths(), std::vector<std::string>{"/"});
}

TEST(SharedPaths, FollowsTheVariableAndSharesOneListWhileItHolds) {
  const orvane::testing::ScopedEnv storagePaths("STORAGE_PATHS");
  storagePaths.set("/a,/b");
  // Holding this pointer keeps the first list alive, so an equal address below means the same list
  // and not a new one in reused memory.
  const auto first = sharedPaths();
  EXPECT_EQ(*first, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(sharedPaths().get(), first.get()) << "parsed again though the variable held";
  storagePaths.set("/c");
  const auto second = sharedPaths();
  EXPECT_EQ(*second, std::vector<std::string>{"/c"});
  // A report that holds the earlier list keeps it as it was.
  EXPECT_EQ(*first, (std::vector<std::string>{"/a", "/b"}));
  storagePaths.set(std::nullopt);
  EXPECT_EQ(*sharedPaths(), std::vector<std::string>{"/"});
  // Only the contents are compared here, so returning to an earlier value may give a new list.
  storagePaths.set("/a,/b");
  EXPECT_EQ(*sharedPaths(), (std::vector<std::string>{"/a", "/b"}));
}

}  // namespace
}  // namespace orvane::service
