#include "storage/report.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cstdlib>
#include <string_view>

#include "storage/json.h"
#include "storage/measure.h"
#include "sys/blocking.h"

namespace orvane::storage {
namespace {

constexpr std::string_view kObjectText[] = {
    "{\"path\":",           ",\"totalBytes\":",  ",\"usedBytes\":",
    ",\"availableBytes\":", ",\"totalGB\":",     ",\"usedGB\":",
    ",\"availableGB\":",    ",\"percentUsed\":", ",\"error\":",
};

constexpr std::size_t textLength() {
  std::size_t n = 1;  // the closing brace
  for (const std::string_view t : kObjectText) n += t.size();
  return n;
}

// The room one object is written into: its keys and punctuation, the room
// each number needs, and the room of its strings.
constexpr std::size_t kObjectRoom = textLength() + 3 * kJsonUintRoom + 4 * kJsonNumberRoom;

std::size_t objectRoom(const StorageInfo& info) {
  return kObjectRoom + jsonStringRoom(info.Path) +
         (info.Error.empty() ? 0 : jsonStringRoom(info.Error));
}

// Room for the object of `path` when it carries no error. The objects of a
// report written into that much room each never make the string grow: every
// object leaves more than a byte of its room unused, enough for the commas
// and brackets between them.
std::size_t estimateSize(std::string_view path) { return kObjectRoom + jsonStringRoom(path); }

// A constant piece of text, its length known when compiled.
char* put(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

}  // namespace

std::vector<std::string> getPaths() {
  // The service never changes its environment, so reading it while other
  // requests do the same is safe.
  const char* env = std::getenv("STORAGE_PATHS");
  const std::string_view value = env != nullptr ? env : "";
  if (value.empty()) return {"/"};

  std::vector<std::string> paths;
  paths.reserve(static_cast<std::size_t>(std::count(value.begin(), value.end(), ',')) + 1);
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
  // One growth of the string for the whole object; the writers fill it by
  // pointer and the unused tail is cut off at the end.
  const std::size_t at = out.size();
  out.resize(at + objectRoom(info));
  char* p = out.data() + at;
  p = put(p, kObjectText[0]);
  p = writeJsonString(p, info.Path);
  p = put(p, kObjectText[1]);
  p = writeJsonUint(p, info.TotalBytes);
  p = put(p, kObjectText[2]);
  p = writeJsonUint(p, info.UsedBytes);
  p = put(p, kObjectText[3]);
  p = writeJsonUint(p, info.AvailableBytes);
  p = put(p, kObjectText[4]);
  p = writeJsonNumber(p, info.TotalGB);
  p = put(p, kObjectText[5]);
  p = writeJsonNumber(p, info.UsedGB);
  p = put(p, kObjectText[6]);
  p = writeJsonNumber(p, info.AvailableGB);
  p = put(p, kObjectText[7]);
  p = writeJsonNumber(p, info.PercentUsed);
  if (!info.Error.empty()) {
    p = put(p, kObjectText[8]);
    p = writeJsonString(p, info.Error);
  }
  *p++ = '}';
  out.resize(static_cast<std::size_t>(p - out.data()));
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

// `measure` gives the record of one path. It is a template parameter so that
// the service's own handler calls getStorage directly, with no indirection.
template <class Measure>
void writeReport(http::Response& w, const std::vector<std::string>& paths, const Measure& measure) {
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
    appendStorageObject(text, measure(path));
  }
  text.append("]\n");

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
  serveReport(w, [](std::string_view path) { return getStorage(path); });
}

void storageHandler(http::Response& w, const http::Request& /*r*/, StatfsFn statfs) {
  serveReport(w, [statfs](std::string_view path) { return getStorage(path, statfs); });
}

}  // namespace orvane::storage
