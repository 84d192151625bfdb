#include "service/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::service {
namespace {

TEST(CleanPath, SlashesDotsAndTrailingSlash) {
  struct Case {
    std::string path;
    std::string clean;
  };
  const Case kCases[] = {
      // Already clean: unchanged.
      {"/", "/"},
      {"/storage", "/storage"},
      {"/storage/", "/storage/"},
      {"/a/b/c", "/a/b/c"},
      {"/...", "/..."},
      {"/.a/b.", "/.a/b."},
      {"/%2e%2e/x", "/%2e%2e/x"},  // escapes are not decoded for cleaning
      // Empty or without the leading slash.
      {"", "/"},
      {"storage", "/storage"},
      {"a/../..", "/"},
      // Repeated slashes.
      {"//storage", "/storage"},
      {"/a///b", "/a/b"},
      {"//", "/"},
      {"/a//", "/a/"},
      // "." segments.
      {"/health/.", "/health"},
      {"/x/./y", "/x/y"},
      {"/./", "/"},
      {"/a/./", "/a/"},
      // ".." segments take the one before them, never the root.
      {"/a/../storage", "/storage"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/..", "/"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"/a/../../b/./c//", "/b/c/"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(cleanPath(c.path), c.clean) << "path \"" << c.path << "\"";
    // A clean path is its own clean form, so it is never redirected again.
    EXPECT_EQ(cleanPath(c.clean), c.clean) << "path \"" << c.clean << "\"";
  }
}

// Whether a path is clean, told without cleaning it, agrees with cleaning
// it: for every path of up to seven bytes made of '/', '.' and 'a'.
TEST(CleanPath, IsCleanPathAgreesWithCleaning) {
  const std::string alphabet = "/.a";
  std::vector<std::string> paths = {""};
  for (std::size_t from = 0, length = 0; length < 7; ++length) {
    const std::size_t to = paths.size();
    for (std::size_t i = from; i < to; ++i) {
      for (const char c : alphabet) paths.push_back(paths[i] + c);
    }
    from = to;
  }
  int clean = 0;
  for (const std::string& p : paths) {
    const bool want = cleanPath(p) == p;
    ASSERT_EQ(isCleanPath(p), want) << "path \"" << p << "\"";
    clean += want;
  }
  EXPECT_GT(clean, 100);  // the table holds clean paths as well as others
}

TEST(LocationFor, PathEscapedOnceMoreQueryKeptAsSent) {
  struct Case {
    std::string cleaned;
    std::string rawQuery;
    std::string location;
  };
  const Case kCases[] = {
      {"/storage", "", "/storage"},
      {"/storage", "x=1", "/storage?x=1"},
      {"/", "a=%20&b=<>\"", "/?a=%20&b=<>\""},  // the query goes out as it came
      {"/a/", "", "/a/"},
      // Escapes already in the path stay as they are.
      {"/%73torage", "", "/%73torage"},
      // Bytes that may stand in a path.
      {"/a-._~!$&'()*+,;=:@b", "", "/a-._~!$&'()*+,;=:@b"},
      // Bytes that may not: escaped with upper-case hex digits.
      {"/\\evil", "", "/%5Cevil"},
      {"/a b", "", "/a%20b"},
      {"/\"<>`{}|^", "", "/%22%3C%3E%60%7B%7D%7C%5E"},
      {"/\x7f\x01", "", "/%7F%01"},
      {"/\xc3\xa4", "", "/%C3%A4"},
      {"/?#", "q", "/%3F%23?q"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(locationFor(c.cleaned, c.rawQuery), c.location) << "path \"" << c.cleaned << "\"";
  }
}

}  // namespace
}  // namespace orvane::service
