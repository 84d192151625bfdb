#include "service/storage_handler.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "blocking/call.h"
#include "http/parked.h"
#include "http/request.h"
#include "http/response.h"
#include "service/config.h"
#include "storage/measure.h"
#include "storage/report.h"

namespace orvane::service {
namespace {

// Paths measured between two looks at the clock, and how long a report
// runs before it lets the loop serve others.
constexpr std::size_t kLookEvery = 16;
constexpr auto kSlice = std::chrono::milliseconds(2);

// A report on its way from the handler to its answer: the paths in list
// order, how far it got and the text so far. It measures each path on the
// loop unless the path is marked slow; then it parks (http/parked.h) and
// waits in the pool for a call on that path, and goes on with the next
// path once that call's figures are in. It parks as well, only to be woken
// by the loop after what waits there, when it has run for a slice (2 ms)
// while others wait. The design: blocking/blocking_calls.h.
class Report final : public http::Parked, net::EventLoop::Posted, blocking::StatfsWait {
 public:
  Report(const Reporting& reporting, std::shared_ptr<const std::vector<std::string>> list)
      : reporting_(reporting), list_(std::move(list)), paths_(*list_) {
    arrival = reporting.pool.calls().now();
    statfs = reporting.statfs;
    done = &Report::called;
    run = &Report::onLoop;
    text_.reserve(storage::reportRoom(paths_));
    text_.push_back('[');
  }

  // Made on the handler's stack, moved to the heap only to park: nothing
  // refers to it before then.
  Report(Report&& o) noexcept
      : http::Parked(),
        net::EventLoop::Posted(),
        blocking::StatfsWait(),
        reporting_(o.reporting_),
        list_(std::move(o.list_)),
        paths_(o.paths_),
        next_(o.next_),
        text_(std::move(o.text_)),
        inPool_(o.inPool_) {
    path = o.path;
    statfs = o.statfs;
    arrival = o.arrival;
    done = o.done;
    run = o.run;
  }
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;
  Report& operator=(Report&&) = delete;
  ~Report() = default;

  // Measures from where it stands; true once the answer is written, false
  // when the report must park (w.park() is left to the caller).
  bool go(http::Response& w) {
    const blocking::Marks& marks = reporting_.pool.calls().marks;
    // Long reports that let others go first are answered in the order they
    // came: a new one that would be long queues behind them.
    if (!queued_ && paths_.size() > kLookEvery && reporting_.loop.postedWaiting()) {
      queued_ = true;
      return false;
    }
    queued_ = true;
    const auto start = std::chrono::steady_clock::now();
    for (; next_ < paths_.size(); ++next_) {
      const std::string& entry = paths_[next_];
      if (marks.mayBlock(entry) && storage::statfsCanMeasure(entry)) {
        path = entry;
        inPool_ = true;
        return false;
      }
      // A thread relieved of the loop in the last call, or a long report
      // while others wait for the loop: back to the loop before the next
      // path.
      if (blocking::relieved() ||
          (next_ % kLookEvery == 0 && next_ != 0 && std::chrono::steady_clock::now() - start > kSlice &&
           reporting_.loop.othersWaiting())) {
        return false;
      }
      append(storage::getStorage(entry, reporting_.statfs));
    }
    text_.append("]\n");
    w.setHeader("Content-Type", "application/json");
    w.write(text_);
    return true;
  }

  [[nodiscard]] bool waitsForPool() const { return inPool_; }
  void keepOnlyWhatIsWritten() { text_.shrink_to_fit(); }

  void start(Wake wake) override {
    wake_ = wake;
    pending_ = true;
    if (inPool_) {
      reporting_.pool.measure(*this);
    } else {
      reporting_.loop.post(*this);
    }
  }

  void resume(http::Response& w) override {
    if (inPool_) {
      inPool_ = false;
      append(storage::storageFromStatfs(paths_[next_], error, figures));
      ++next_;
    }
    if (go(w)) {
      delete this;
    } else {
      w.park(*this);
    }
  }

  void drop() override {
    if (!pending_) {
      delete this;
      return;
    }
    // Freed once the pool's call or the loop's wake-up, whichever it
    // waits for, comes back to it.
    dropped_ = true;
    gone.store(true, std::memory_order_release);
  }

 private:
  void append(const storage::StorageInfo& info) {
    if (next_ != 0) text_.push_back(',');
    storage::appendStorageObject(text_, info);
  }

  // On the pool's thread: the call's figures are in.
  static void called(blocking::StatfsWait* wait) {
    auto* self = static_cast<Report*>(wait);
    self->reporting_.loop.post(*self);
  }
  // On the loop's thread.
  static void onLoop(net::EventLoop::Posted* node) {
    auto* self = static_cast<Report*>(node);
    self->pending_ = false;
    if (self->dropped_) {
      delete self;
    } else {
      self->wake_.fn(self->wake_.arg);
    }
  }

  const Reporting& reporting_;
  // The configured paths, shared with the other reports made from the same
  // configuration (service/config.h).
  std::shared_ptr<const std::vector<std::string>> list_;
  const std::vector<std::string>& paths_;
  std::size_t next_ = 0;
  std::string text_;
  Wake wake_{};
  bool inPool_ = false;   // parked for the pool's call on paths_[next_]
  bool queued_ = false;   // has taken its place behind earlier long reports
  bool pending_ = false;  // started and not woken yet
  bool dropped_ = false;
};

}  // namespace

void storageHandler(http::Response& w, const http::Request& /*r*/, const Reporting& reporting) {
  Report report(reporting, sharedPaths());
  if (report.go(w)) return;
  // Parked for a call, it keeps no more than the text so far: the room for
  // the whole answer was for a report written at once, and the call may
  // take long. One that only lets others go first keeps its room.
  if (report.waitsForPool()) report.keepOnlyWhatIsWritten();
  w.park(*new Report(std::move(report)));
}

}  // namespace orvane::service
