#include "service/storage_handler.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "http/handler.h"
#include "http/request.h"
#include "http/response.h"
#include "scoped_env.h"
#include "storage/measure.h"

namespace orvane::service {
namespace {

// "/" is a file system of 25,600,000 blocks of 4 KiB, 9,876,543 of them
// available; the empty path does not exist.
int rootFigures(const char* path, storage::StatfsFigures& out) {
  if (path[0] == '\0') return ENOENT;
  out = {4096, 25'600'000, 9'876'543};
  return 0;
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

TEST(StorageHandler, AnswersWithTheReportOfEveryPathInOrder) {
  const testing::ScopedEnv storagePaths("STORAGE_PATHS");
  // Empty entries, a leading blank and a repeated path are all reported.
  storagePaths.set("/,,/gone, /,/");
  const HandlerAnswer answer = runHandler([](http::Response& w, const http::Request& r) {
    storageHandler(w, r, [](const char* path, storage::StatfsFigures& out) {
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
  EXPECT_NE(answer.head.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << answer.head;
  EXPECT_EQ(answer.body, "[" + root + "," + failed("", "no such file or directory") + "," +
                             failed("/gone", "no such file or directory") + "," + failed(" /", "permission denied") +
                             "," + root + "]\n");
}

TEST(StorageHandler, DefaultsToRoot) {
  const testing::ScopedEnv storagePaths("STORAGE_PATHS");
  storagePaths.set(std::nullopt);
  const HandlerAnswer answer = runHandler();
  EXPECT_EQ(answer.body.rfind("[{\"path\":\"/\",\"totalBytes\":", 0), 0u) << answer.body;
  EXPECT_EQ(answer.body.find("\"error\""), std::string::npos) << answer.body;
  ASSERT_GE(answer.body.size(), 3u);
  EXPECT_EQ(answer.body.substr(answer.body.size() - 3), "}]\n");
  EXPECT_EQ(answer.body.find('\n'), answer.body.size() - 1);
}

}  // namespace
}  // namespace orvane::service
