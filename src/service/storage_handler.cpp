#include "service/storage_handler.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.h"
#include "http/response.h"
#include "service/config.h"
#include "storage/report.h"
#include "sys/blocking.h"

namespace orvane::service {
namespace {

// `measure` gives the record of one path. It is a template parameter so that
// the service's own handler calls getStorage directly, with no indirection.
template <class Measure>
void writeReport(http::Response& w, const std::vector<std::string>& paths, const Measure& measure) {
  // The text is complete before anything is sent.
  std::string text;
  storage::appendReport(text, paths, measure);
  w.setHeader("Content-Type", "application/json");
  w.write(text);
}

template <class Measure>
void serveReport(http::Response& w, const Measure& measure) {
  std::vector<std::string> paths = getPaths();
  // A path whose file system was lately slow to answer is measured where
  // waiting holds only this request; the others are measured right here.
  for (const std::string& path : paths) {
    if (sys::mayBlock(path)) {
      const std::uint64_t blocksOn = sys::blockingKey(path);
      w.defer([paths = std::move(paths), measure](http::Response& later) { writeReport(later, paths, measure); },
              blocksOn);
      return;
    }
  }
  writeReport(w, paths, measure);
}

}  // namespace

void storageHandler(http::Response& w, const http::Request& /*r*/) {
  serveReport(w, [](std::string_view path) { return storage::getStorage(path); });
}

void storageHandler(http::Response& w, const http::Request& /*r*/, storage::StatfsFn statfs) {
  serveReport(w, [statfs](std::string_view path) { return storage::getStorage(path, statfs); });
}

}  // namespace orvane::service
