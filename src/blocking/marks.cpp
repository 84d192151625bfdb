/*
 * Changes the set of marked paths under the mutex and then republishes its size, so readers that
 * load zero skip the lock.
 */
#include "blocking/marks.h"

namespace orvane::blocking {

bool Marks::contains(std::string_view path) const {
  const std::lock_guard lock(mu_);
  return paths_.find(path) != paths_.end();
}

void Marks::markSlow(std::string_view path) {
  const std::lock_guard lock(mu_);
  if (paths_.emplace(path).second) count_.store(paths_.size(), std::memory_order_relaxed);
}

void Marks::clear(std::string_view path) {
  const std::lock_guard lock(mu_);
  const auto it = paths_.find(path);
  // An unmarked path leaves the count as it is.
  if (it == paths_.end()) return;
  paths_.erase(it);
  count_.store(paths_.size(), std::memory_order_relaxed);
}

}  // namespace orvane::blocking
