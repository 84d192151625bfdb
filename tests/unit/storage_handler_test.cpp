#include "service/storage_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "blocking/blocking_calls.h"
#include "blocking/pool.h"
#include "http/handler.h"
#include "http/request.h"
#include "http/response.h"
#include "scoped_env.h"
#include "storage/measure.h"

namespace orvane::service {
namespace {

// A test's own state of blocking calls, and its pool.
struct Blocking {
  blocking::BlockingCalls calls;
  blocking::Pool pool{calls};
};

// "/" is a file system of 25,600,000 blocks of 4 KiB, 9,876,543 of them
// available; the empty path does not exist.
int rootFigures(const char* path, blocking::StatfsFigures& out) {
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

HandlerAnswer runHandler(const http::Handler& handler) {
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
  Blocking b;
  const HandlerAnswer answer = runHandler([&](http::Response& w, const http::Request& r) {
    storageHandler(w, r, b.pool, [](const char* path, blocking::StatfsFigures& out) {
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
  Blocking b;
  const HandlerAnswer answer =
      runHandler([&](http::Response& w, const http::Request& r) { storageHandler(w, r, b.pool); });
  EXPECT_EQ(answer.body.rfind("[{\"path\":\"/\",\"totalBytes\":", 0), 0u) << answer.body;
  EXPECT_EQ(answer.body.find("\"error\""), std::string::npos) << answer.body;
  ASSERT_GE(answer.body.size(), 3u);
  EXPECT_EQ(answer.body.substr(answer.body.size() - 3), "}]\n");
  EXPECT_EQ(answer.body.find('\n'), answer.body.size() - 1);
}

// Records the paths it is called for, in order; every path is a file system
// of 1000 blocks of 4 KiB, of which "/slow" has 100 available and the others
// 500.
std::mutex callsMu;
std::vector<std::string> calls;
int recordingStatfs(const char* path, blocking::StatfsFigures& out) {
  const std::lock_guard lock(callsMu);
  calls.emplace_back(path);
  out = {4096, 1000, std::string_view(path) == "/slow" ? 100u : 500u};
  return 0;
}
std::vector<std::string> callsSoFar() {
  const std::lock_guard lock(callsMu);
  return calls;
}

TEST(StorageHandler, ASlowPathIsMeasuredByThePoolAndTheOthersWhenTheAnswerIsWritten) {
  const testing::ScopedEnv storagePaths("STORAGE_PATHS");
  storagePaths.set("/a,/slow,/b,/slow");
  Blocking b;
  b.calls.marks.markSlow("/slow");
  calls.clear();

  std::string wire;
  http::Response w(wire, http::Response::Options{});
  storageHandler(w, http::Request{}, b.pool, recordingStatfs);
  b.calls.marks.markFast("/slow");
  ASSERT_TRUE(w.awaiting()) << "a path known to be slow was measured in the handler";
  EXPECT_TRUE(callsSoFar().empty()) << "paths measured before the wait";

  std::promise<void> ready;
  w.startWait([&] { ready.set_value(); });
  ASSERT_EQ(ready.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Both entries of the slow path were waiting when the pool's call began.
  EXPECT_EQ(callsSoFar(), std::vector<std::string>{"/slow"});

  // The others are measured as the answer is written, in list order.
  w.answerAfterWait(wire);
  w.finish();
  EXPECT_EQ(callsSoFar(), (std::vector<std::string>{"/slow", "/a", "/b"}));
  const auto object = [](const std::string& path, const std::string& available, const std::string& rest) {
    return "{\"path\":\"" + path + "\",\"totalBytes\":4096000,\"usedBytes\":" + rest +
           ",\"availableBytes\":" + available;
  };
  const std::size_t body = wire.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  const std::string text = wire.substr(body + 4);
  std::size_t at = 0;
  for (const auto& [path, available, used] : {std::tuple{"/a", "2048000", "2048000"},
                                              {"/slow", "409600", "3686400"},
                                              {"/b", "2048000", "2048000"},
                                              {"/slow", "409600", "3686400"}}) {
    const std::size_t found = text.find(object(path, available, used), at);
    ASSERT_NE(found, std::string::npos) << path << " not in its place in " << text;
    at = found + 1;
  }
  EXPECT_NE(wire.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << wire;
}

int quickFigures(const char* /*path*/, blocking::StatfsFigures& out) {
  out = {4096, 1000, 500};
  return 0;
}

TEST(StorageHandler, AReportThatAwaitsIsAlwaysAnsweredWhileMarksChange) {
  // Another thread marks and clears the path all the time, as calls that are
  // slow now and then do. A report that decides to wait must be told when
  // its wait is over, whatever the mark says a moment later.
  const testing::ScopedEnv storagePaths("STORAGE_PATHS");
  storagePaths.set("/flip");
  Blocking b;
  std::atomic<bool> flipping{true};
  std::thread flipper([&] {
    while (flipping.load()) {
      b.calls.marks.markSlow("/flip");
      b.calls.marks.markFast("/flip");
    }
  });
  int awaited = 0;
  int unanswered = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (awaited < 20000 && unanswered == 0 && std::chrono::steady_clock::now() < deadline) {
    std::string wire;
    http::Response w(wire, http::Response::Options{});
    storageHandler(w, http::Request{}, b.pool, quickFigures);
    if (!w.awaiting()) continue;
    ++awaited;
    std::promise<void> ready;
    w.startWait([&] { ready.set_value(); });
    if (ready.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) ++unanswered;
  }
  flipping = false;
  flipper.join();
  EXPECT_EQ(unanswered, 0) << "a report waited for calls nobody makes (" << awaited << " awaited)";
}

}  // namespace
}  // namespace orvane::service
