#include "storage/report.h"

#include <cstddef>
#include <cstring>
#include <string_view>

#include "storage/json.h"

namespace orvane::storage {
namespace {

constexpr std::string_view kObjectText[] = {
    "{\"path\":",   ",\"totalBytes\":",  ",\"usedBytes\":",   ",\"availableBytes\":", ",\"totalGB\":",
    ",\"usedGB\":", ",\"availableGB\":", ",\"percentUsed\":", ",\"error\":",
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
  return kObjectRoom + jsonStringRoom(info.Path) + (info.Error.empty() ? 0 : jsonStringRoom(info.Error));
}

// Room for the object of a record of `path` that carries no error.
std::size_t roomWithoutError(std::string_view path) { return kObjectRoom + jsonStringRoom(path); }
std::string_view pathOf(const std::string& path) { return path; }
std::string_view pathOf(const StorageInfo& info) { return info.Path; }

// Appends a JSON array of an object per entry and a line feed; `object(i)`
// appends the i-th. Reserving the room of each entry's path first means the
// objects never make the string grow: every object leaves more than a byte of
// its room unused, enough for the commas and brackets between them.
template <class Entry, class Object>
void appendArray(std::string& out, const std::vector<Entry>& entries, const Object& object) {
  std::size_t need = 2;
  for (const Entry& e : entries) need += roomWithoutError(pathOf(e));
  out.reserve(out.size() + need);
  out.push_back('[');
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) out.push_back(',');
    object(i);
  }
  out.append("]\n");
}

// A constant piece of text, its length known when compiled.
char* put(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

}  // namespace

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

std::size_t reportRoom(const std::vector<std::string>& paths) {
  std::size_t need = 2;
  for (const std::string& p : paths) need += roomWithoutError(p);
  return need;
}

void appendReport(std::string& out, const std::vector<std::string>& paths, const RecordFn& record) {
  appendArray(out, paths, [&](std::size_t i) { appendStorageObject(out, record(i)); });
}

void appendReport(std::string& out, const std::vector<StorageInfo>& records) {
  appendArray(out, records, [&](std::size_t i) { appendStorageObject(out, records[i]); });
}

}  // namespace orvane::storage
