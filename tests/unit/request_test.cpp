#include "http/request.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "http/head_parser.h"

namespace orvane::http {
namespace {

// Parses a complete head and fails the test when it does not parse.
ParsedHead parsed(std::string_view raw) {
  ParsedHead head;
  EXPECT_EQ(parseHead(raw, head), ParseStatus::Complete) << raw;
  return head;
}

TEST(Request, HeaderLookupIgnoresCaseAndGivesTheFirstValue) {
  const ParsedHead h = parsed("GET / HTTP/1.1\r\nHost: a\r\nX-One: v1\r\nx-two:v2\r\nX-ONE: again\r\nEmpty:\r\n\r\n");
  EXPECT_EQ(h.request.header("x-one"), "v1");
  EXPECT_EQ(h.request.header("X-TWO"), "v2");
  EXPECT_EQ(h.request.header("host"), "a");
  EXPECT_EQ(h.request.header("Missing"), "");
  EXPECT_EQ(h.request.header("Empty"), "");
  EXPECT_EQ(h.request.header("X-On"), "");
}

// A request kept beyond its read buffer reads every part from the copy,
// the fields past the ones stored inline included; views that point at no
// bytes stay empty.
TEST(Request, MovedViewsReadTheCopy) {
  std::string many = "POST /a/b?x=1 HTTP/1.1\r\nHost: h\r\n";
  for (int i = 1; i <= 20; ++i) many += "X-" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
  many += "\r\n";
  struct Case {
    std::string raw;
    std::string_view method, target, path, query, lastField;
  };
  const Case kCases[] = {
      {many, "POST", "/a/b?x=1", "/a/b", "x=1", "X-20: v20"},
      {"CONNECT h:1 HTTP/1.1\r\nHost: h\r\n\r\n", "CONNECT", "h:1", "", "", "Host: h"},
  };
  for (const Case& c : kCases) {
    std::string original = c.raw;
    ParsedHead head = parsed(original);
    const std::string copy = original;
    head.request.moveViews(original, copy.data());
    original.assign(original.size(), '#');
    const Request& r = head.request;
    const auto inCopy = [&](std::string_view v) {
      return v.empty() || (v.data() >= copy.data() && v.data() + v.size() <= copy.data() + copy.size());
    };
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.rawQuery, c.query);
    for (const std::string_view v : {r.method, r.target, r.path, r.rawQuery}) EXPECT_TRUE(inCopy(v));
    ASSERT_FALSE(r.headers.empty());
    const HeaderField& last = r.headers[r.headers.size() - 1];
    EXPECT_EQ(std::string(last.name) + ": " + std::string(last.value), c.lastField);
    for (const auto& h : r.headers) EXPECT_TRUE(inCopy(h.name) && inCopy(h.value)) << h.name;
  }
}

// Lists of every size around the fields stored inline survive copies and
// moves whole; a list moved from is empty and can be filled again.
TEST(HeaderList, CopiesAndMovesKeepEveryField) {
  const auto listOf = [](std::size_t n, std::string_view tag) {
    constexpr std::string_view kDigits = "0123456789";
    HeaderList l;
    for (std::size_t i = 0; i < n; ++i) l.push_back({tag, kDigits.substr(i % 10, 1)});
    return l;
  };
  const auto same = [](const HeaderList& a, const HeaderList& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i].name != b[i].name || a[i].value != b[i].value) return false;
    }
    return true;
  };
  for (const std::size_t n : {0u, 1u, 15u, 16u, 17u, 40u}) {
    const HeaderList want = listOf(n, "A");
    HeaderList copied(want);
    EXPECT_TRUE(same(copied, want)) << n;
    HeaderList assigned = listOf(20, "B");
    assigned = want;
    EXPECT_TRUE(same(assigned, want)) << n;
    HeaderList moved(std::move(copied));
    EXPECT_TRUE(same(moved, want)) << n;
    EXPECT_TRUE(copied.empty()) << n;  // NOLINT(bugprone-use-after-move): the moved-from state is under test
    HeaderList moveAssigned = listOf(3, "C");
    moveAssigned = std::move(assigned);
    EXPECT_TRUE(same(moveAssigned, want)) << n;
    EXPECT_TRUE(assigned.empty()) << n;  // NOLINT(bugprone-use-after-move)
    assigned.push_back({"D", "d"});
    ASSERT_EQ(assigned.size(), 1u) << n;
    EXPECT_EQ(assigned[0].name, "D") << n;
  }
}

}  // namespace
}  // namespace orvane::http
