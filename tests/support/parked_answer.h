#pragma once

// An answer that waits for nothing, for tests of the connection's parked
// answers: parked by a handler, it wakes the server at once and writes
// with `answer` when resumed.

#include <functional>
#include <utility>

#include "http/parked.h"
#include "http/response.h"

namespace orvane::support {

class ParkedAnswer final : public http::Parked {
 public:
  static void park(http::Response& w, std::function<void(http::Response&)> answer) {
    w.park(*new ParkedAnswer(std::move(answer)));
  }
  void start(Wake wake) override { wake.fn(wake.arg); }
  void resume(http::Response& w) override {
    answer_(w);
    delete this;
  }
  void drop() override { delete this; }

  // A wake that does nothing: the caller resumes right after startWait().
  static constexpr Wake kNoWake{[](void*) {}, nullptr};

 private:
  explicit ParkedAnswer(std::function<void(http::Response&)> answer) : answer_(std::move(answer)) {}
  ~ParkedAnswer() = default;
  std::function<void(http::Response&)> answer_;
};

}  // namespace orvane::support
