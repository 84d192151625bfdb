#include "service/storage_handler.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/request.h"
#include "http/response.h"
#include "service/config.h"
#include "storage/measure.h"
#include "storage/report.h"

namespace orvane::service {
namespace {

bool measuredByPool(blocking::Pool& pool, const std::string& path) {
  return pool.calls().marks.mayBlock(path) && storage::statfsCanMeasure(path);
}

// `record(i)` gives the record of paths[i], in order, just before its object
// is written.
void writeReport(http::Response& w, const std::vector<std::string>& paths, const storage::RecordFn& record) {
  // The text is complete before anything is sent.
  std::string text;
  storage::appendReport(text, paths, record);
  w.setHeader("Content-Type", "application/json");
  w.write(text);
}

// A report that waits for the pool's calls on its slow paths.
struct Awaited {
  std::vector<std::string> paths;
  std::vector<blocking::StatfsWait> waits;    // one per slow entry
  std::vector<blocking::StatfsWait*> waitOf;  // by entry; nullptr: measured at answer time
  std::atomic<std::size_t> left{0};
  http::Response::Ready ready;
};

// `first` is the first path found slow: decided once, since a path's mark
// may change at any moment, and a report that waits must wait for something.
void awaitPool(http::Response& w, std::vector<std::string> paths, std::size_t first, blocking::Pool& pool,
               blocking::StatfsFn statfs) {
  auto report = std::make_shared<Awaited>();
  report->paths = std::move(paths);
  std::vector<std::size_t> slow{first};
  for (std::size_t i = first + 1; i < report->paths.size(); ++i) {
    if (measuredByPool(pool, report->paths[i])) slow.push_back(i);
  }
  report->waits.resize(slow.size());
  report->waitOf.resize(report->paths.size());
  for (std::size_t k = 0; k < slow.size(); ++k) {
    report->waits[k].path = report->paths[slow[k]];
    report->waits[k].statfs = statfs;
    report->waitOf[slow[k]] = &report->waits[k];
  }
  w.awaitBlocking(
      [report, &pool](http::Response::Ready ready) {
        report->ready = std::move(ready);
        report->left = report->waits.size();
        Awaited* r = report.get();  // kept alive by the answer until it runs
        for (blocking::StatfsWait& wait : report->waits) {
          wait.ready = [r] {
            if (r->left.fetch_sub(1, std::memory_order_acq_rel) == 1) r->ready();
          };
          pool.measure(wait);
        }
      },
      [report, statfs](http::Response& later) {
        // The other paths are measured now, in list order, so their figures
        // are as fresh as the answer.
        writeReport(later, report->paths, [&](std::size_t i) {
          const blocking::StatfsWait* wait = report->waitOf[i];
          return wait != nullptr ? storage::storageFromStatfs(report->paths[i], wait->error, wait->figures)
                                 : storage::getStorage(report->paths[i], statfs);
        });
      });
}

}  // namespace

void storageHandler(http::Response& w, const http::Request& /*r*/, blocking::Pool& pool, blocking::StatfsFn statfs) {
  std::vector<std::string> paths = getPaths();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (measuredByPool(pool, paths[i])) return awaitPool(w, std::move(paths), i, pool, statfs);
  }
  writeReport(w, paths, [&](std::size_t i) { return storage::getStorage(paths[i], statfs); });
}

}  // namespace orvane::service
