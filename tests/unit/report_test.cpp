#include "storage/report.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "http/handler.h"
#include "http/request.h"
#include "http/response.h"
#include "storage/measure.h"

namespace orvane::storage {
namespace {

// Sets STORAGE_PATHS (or unsets it for nullopt) and restores the earlier
// state afterwards, so tests do not leak configuration into each other.
class StoragePathsEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("STORAGE_PATHS")) saved_ = v;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("STORAGE_PATHS", saved_->c_str(), 1);
    } else {
      ::unsetenv("STORAGE_PATHS");
    }
  }
  static void set(const std::optional<std::string>& value) {
    if (value) {
      ASSERT_EQ(::setenv("STORAGE_PATHS", value->c_str(), 1), 0);
    } else {
      ASSERT_EQ(::unsetenv("STORAGE_PATHS"), 0);
    }
  }

 private:
  std::optional<std::string> saved_;
};

using GetPaths = StoragePathsEnv;

TEST_F(GetPaths, SplitsAtEveryCommaAndKeepsEverything) {
  struct Case {
    std::optional<std::string> env;
    std::vector<std::string> paths;
  };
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
    set(c.env);
    EXPECT_EQ(getPaths(), c.paths) << (c.env ? "\"" + *c.env + "\"" : "unset");
  }
}

TEST_F(GetPaths, ReadsTheVariableOnEveryCall) {
  set("/one");
  EXPECT_EQ(getPaths(), std::vector<std::string>{"/one"});
  set("/two,/three");
  EXPECT_EQ(getPaths(), (std::vector<std::string>{"/two", "/three"}));
  set(std::nullopt);
  EXPECT_EQ(getPaths(), std::vector<std::string>{"/"});
}

int rootFigures(const char* path, StatfsFigures& out) {
  if (path[0] == '\0') return ENOENT;
  out = {4096, 25'600'000, 9'876'543};
  return 0;
}

TEST(AppendReport, MeasuredAndFailedPathByteForByte) {
  const std::vector<StorageInfo> records = {getStorage("/", rootFigures),
                                            getStorage("", rootFigures)};
  std::string out;
  appendReport(out, records);
  const std::string expected =
      "[{\"path\":\"/\",\"totalBytes\":104857600000,\"usedBytes\":64403279872,"
      "\"availableBytes\":40454320128,\"totalGB\":97.65625,\"usedGB\":59.980228424072266,"
      "\"availableGB\":37.676021575927734,\"percentUsed\":61.419753906249994},"
      "{\"path\":\"\",\"totalBytes\":0,\"usedBytes\":0,\"availableBytes\":0,\"totalGB\":0,"
      "\"usedGB\":0,\"availableGB\":0,\"percentUsed\":0,\"error\":\"no such file or "
      "directory\"}]\n";
  EXPECT_EQ(out, expected);
}

TEST(AppendReport, EscapesPathAndErrorAndWritesFullRange) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  StorageInfo info;
  info.Path = "/a<b>&\"c\\\t\xFF";
  info.TotalBytes = kMax;
  info.UsedBytes = kMax;
  info.AvailableBytes = 0;
  info.TotalGB = bytesToGB(kMax);
  info.UsedGB = bytesToGB(kMax);
  info.PercentUsed = 100;
  info.Error = "x\"y";
  std::string out = "prefix";
  appendReport(out, {info});
  EXPECT_EQ(out,
            "prefix[{\"path\":\"/a\\u003cb\\u003e\\u0026\\\"c\\\\\\t\\ufffd\","
            "\"totalBytes\":18446744073709551615,\"usedBytes\":18446744073709551615,"
            "\"availableBytes\":0,\"totalGB\":17179869184,\"usedGB\":17179869184,"
            "\"availableGB\":0,\"percentUsed\":100,\"error\":\"x\\\"y\"}]\n");
}

TEST(AppendReport, OneObjectPerRecordInOrder) {
  std::vector<StorageInfo> records(3);
  records[0].Path = "/b";
  records[1].Path = "/a";
  records[2].Path = "/b";
  records[2].Error = "stale file handle";
  std::string out;
  appendReport(out, records);
  const std::string zeros =
      "\"totalBytes\":0,\"usedBytes\":0,\"availableBytes\":0,\"totalGB\":0,\"usedGB\":0,"
      "\"availableGB\":0,\"percentUsed\":0";
  EXPECT_EQ(out, "[{\"path\":\"/b\"," + zeros + "},{\"path\":\"/a\"," + zeros +
                     "},{\"path\":\"/b\"," + zeros + ",\"error\":\"stale file handle\"}]\n");
}

// Runs the handler through a real response and splits what it produced.
struct HandlerAnswer {
  int status = 0;
  std::string head;
  std::string body;
};

HandlerAnswer runHandler(const http::Handler& handler = [](http::Response& w, const http::Request& r) {
  storageHandler(w, r);
}) {
  std::string wire;
  http::Response w(wire, http::Response::Options{});
  const http::Request r;
  handler(w, r);
  HandlerAnswer answer;
  answer.status = w.status();
  w.finish();
  const std::size_t split = wire.find("\r\n\r\n");
  if (split == std::string::npos) {
    ADD_FAILURE() << "no end of head in: " << wire;
    return answer;
  }
  answer.head = wire.substr(0, split + 2);
  answer.body = wire.substr(split + 4);
  return answer;
}

using StorageHandler = StoragePathsEnv;

TEST_F(StorageHandler, AnswersWithTheReportOfEveryPathInOrder) {
  // Empty entries, a leading blank and a repeated path are all reported.
  set("/,,/gone, /,/");
  const HandlerAnswer answer = runHandler([](http::Response& w, const http::Request& r) {
    storageHandler(w, r, [](const char* path, StatfsFigures& out) {
      if (path[0] == ' ') return EACCES;
      return rootFigures(path, out) != 0 || path[1] != '\0' ? ENOENT : 0;
    });
  });
  const std::string root =
      "{\"path\":\"/\",\"totalBytes\":104857600000,\"usedBytes\":64403279872,"
      "\"availableBytes\":40454320128,\"totalGB\":97.65625,\"usedGB\":59.980228424072266,"
      "\"availableGB\":37.676021575927734,\"percentUsed\":61.419753906249994}";
  const auto failed = [](const std::string& path, const std::string& error) {
    return "{\"path\":\"" + path +
           "\",\"totalBytes\":0,\"usedBytes\":0,\"availableBytes\":0,\"totalGB\":0,\"usedGB\":0,"
           "\"availableGB\":0,\"percentUsed\":0,\"error\":\"" +
           error + "\"}";
  };
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.head.find("\r\nContent-Type: application/json\r\n"), std::string::npos)
      << answer.head;
  EXPECT_EQ(answer.body, "[" + root + "," + failed("", "no such file or directory") + "," +
                             failed("/gone", "no such file or directory") + "," +
                             failed(" /", "permission denied") + "," + root + "]\n");
}

TEST_F(StorageHandler, DefaultsToRoot) {
  set(std::nullopt);
  const HandlerAnswer answer = runHandler();
  EXPECT_EQ(answer.body.rfind("[{\"path\":\"/\",\"totalBytes\":", 0), 0u) << answer.body;
  EXPECT_EQ(answer.body.find("\"error\""), std::string::npos) << answer.body;
  ASSERT_GE(answer.body.size(), 3u);
  EXPECT_EQ(answer.body.substr(answer.body.size() - 3), "}]\n");
  EXPECT_EQ(answer.body.find('\n'), answer.body.size() - 1);
}

}  // namespace
}  // namespace orvane::storage
