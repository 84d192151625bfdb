#pragma once

#include <atomic>

namespace orvane::blocking {

// A list that any thread may push onto without a lock, and that one
// consumer takes whole, oldest first. No thread that pushes (at whatever
// priority) can hold the consumer up, nor the consumer a pusher.
// `Node` has a `Node* next` for the list's use.
template <class Node>
class Inbox {
 public:
  // True when the list was empty before: the consumer may be asleep and
  // needs waking. It may already have taken (and freed) `node` on return.
  bool push(Node* node) noexcept {
    Node* head = head_.load(std::memory_order_relaxed);
    do {
      node->next = head;
    } while (!head_.compare_exchange_weak(head, node, std::memory_order_release, std::memory_order_relaxed));
    return head == nullptr;
  }

  // Everything pushed so far, oldest first, linked by `next`.
  Node* takeAll() noexcept {
    Node* list = head_.exchange(nullptr, std::memory_order_acquire);
    Node* fifo = nullptr;
    while (list != nullptr) {
      Node* next = list->next;
      list->next = fifo;
      fifo = list;
      list = next;
    }
    return fifo;
  }

  [[nodiscard]] bool empty() const noexcept { return head_.load(std::memory_order_relaxed) == nullptr; }

  // For a consumer that sleeps on the list itself rather than elsewhere.
  void waitWhileEmpty() const noexcept { head_.wait(nullptr, std::memory_order_acquire); }
  void wake() noexcept { head_.notify_one(); }

 private:
  std::atomic<Node*> head_{nullptr};
};

}  // namespace orvane::blocking
