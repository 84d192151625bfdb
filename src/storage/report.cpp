#include "storage/report.h"

#include <cstddef>
#include <cstdlib>
#include <string_view>

#include "storage/json.h"
#include "storage/measure.h"
#include "sys/blocking.h"

namespace orvane::storage {
namespace {

// Room for one object's keys and punctuation (119 bytes), its widest numbers
// (3 x 20 + 4 x 24) and the longest error text, so that a report whose paths
// need no escapes is built without the string growing.
constexpr std::size_t kObjectReserve = 330;

std::size_t estimateSize(std::string_view path) { return kObjectReserve + path.size(); }

}  // namespace

std::vector<std::string> getPaths() {
  // The service never changes its environment, so reading it while other
  // requests do the same is safe.
  const char* env = std::getenv("STORAGE_PATHS");
  const std::string_view value = env != nullptr ? env : "";
  if (value.empty()) return {"/"};

  std::vector<std::string> paths;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) {
      paths.emplace_back(value.substr(start));
      return paths;
    }
    paths.emplace_back(value.substr(start, comma - start));
    start = comma + 1;
  }
}

void appendStorageObject(std::string& out, const StorageInfo& info) {
  out.append("{\"path\":");
  appendJsonString(out, info.Path);
  out.append(",\"totalBytes\":");
  appendJsonUint(out, info.TotalBytes);
  out.append(",\"usedBytes\":");
  appendJsonUint(out, info.UsedBytes);
  out.append(",\"availableBytes\":");
  appendJsonUint(out, info.AvailableBytes);
  out.append(",\"totalGB\":");
  appendJsonNumber(out, info.TotalGB);
  out.append(",\"usedGB\":");
  appendJsonNumber(out, info.UsedGB);
  out.append(",\"availableGB\":");
  appendJsonNumber(out, info.AvailableGB);
  out.append(",\"percentUsed\":");
  appendJsonNumber(out, info.PercentUsed);
  if (!info.Error.empty()) {
    out.append(",\"error\":");
    appendJsonString(out, info.Error);
  }
  out.push_back('}');
}

void appendReport(std::string& out, const std::vector<StorageInfo>& records) {
  std::size_t need = 2;
  for (const StorageInfo& info : records) need += estimateSize(info.Path);
  out.reserve(out.size() + need);

  out.push_back('[');
  bool first = true;
  for (const StorageInfo& info : records) {
    if (!first) out.push_back(',');
    first = false;
    appendStorageObject(out, info);
  }
  out.append("]\n");
}

namespace {

void writeReport(http::Response& w, const std::vector<std::string>& paths) {
  // Each record is written out as soon as it is measured instead of being
  // kept in a list: the text is still complete before anything is sent.
  std::string text;
  std::size_t need = 2;
  for (const std::string& path : paths) need += estimateSize(path);
  text.reserve(need);

  text.push_back('[');
  bool first = true;
  for (const std::string& path : paths) {
    if (!first) text.push_back(',');
    first = false;
    appendStorageObject(text, getStorage(path));
  }
  text.append("]\n");

  w.setHeader("Content-Type", "application/json");
  w.write(text);
}

}  // namespace

void storageHandler(http::Response& w, const http::Request& /*r*/) {
  std::vector<std::string> paths = getPaths();
  // A path whose file system was lately slow to answer is measured where
  // waiting holds only this request; the others are measured right here.
  for (const std::string& path : paths) {
    if (sys::mayBlock(path)) {
      w.defer([paths = std::move(paths)](http::Response& later) { writeReport(later, paths); });
      return;
    }
  }
  writeReport(w, paths);
}

}  // namespace orvane::storage
