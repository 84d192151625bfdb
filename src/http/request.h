#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <vector>

namespace orvane::http {

struct HeaderField {
  std::string_view name;
  std::string_view value;  // optional white space around it already removed
};

// The header fields of one request, in order. The first kInline live in the
// object itself, so parsing a typical request allocates nothing. Only the
// slots in use are ever written or copied: making, copying or resetting a
// list costs as much as the fields it holds, not its room.
class HeaderList {
 public:
  static constexpr std::size_t kInline = 16;

  HeaderList() noexcept {}  // NOLINT: the slots stay unwritten until used
  HeaderList(const HeaderList& o) : more_(o.more_), size_(o.size_) { copyInline(o); }
  HeaderList(HeaderList&& o) noexcept : more_(std::move(o.more_)), size_(o.size_) {
    copyInline(o);
    o.size_ = 0;
  }
  HeaderList& operator=(const HeaderList& o) {
    if (this != &o) {
      more_ = o.more_;
      size_ = o.size_;
      copyInline(o);
    }
    return *this;
  }
  HeaderList& operator=(HeaderList&& o) noexcept {
    if (this != &o) {
      more_ = std::move(o.more_);
      size_ = o.size_;
      copyInline(o);
      o.more_.clear();
      o.size_ = 0;
    }
    return *this;
  }
  ~HeaderList() = default;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = HeaderField;
    using difference_type = std::ptrdiff_t;
    using pointer = const HeaderField*;
    using reference = const HeaderField&;
    const_iterator(const HeaderList* list, std::size_t i) : list_(list), i_(i) {}
    reference operator*() const { return (*list_)[i_]; }
    pointer operator->() const { return &(*list_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++i_;
      return old;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const HeaderList* list_;
    std::size_t i_;
  };

  void push_back(const HeaderField& f) {
    if (size_ < kInline) {
      inline_[size_] = f;
    } else {
      more_.push_back(f);
    }
    ++size_;
  }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  const HeaderField& operator[](std::size_t i) const { return i < kInline ? inline_[i] : more_[i - kInline]; }
  HeaderField& operator[](std::size_t i) { return i < kInline ? inline_[i] : more_[i - kInline]; }
  [[nodiscard]] const_iterator begin() const { return {this, 0}; }
  [[nodiscard]] const_iterator end() const { return {this, size_}; }

 private:
  void copyInline(const HeaderList& o) { std::copy_n(o.inline_, std::min(o.size_, kInline), inline_); }

  // The first min(size_, kInline) slots hold fields; a slot begins to exist
  // when a field is assigned to it.
  union {
    HeaderField inline_[kInline];
  };
  std::vector<HeaderField> more_;
  std::size_t size_ = 0;
};

// One parsed request head. Every view points into the connection's input
// buffer and stays valid while the request is being handled.
struct Request {
  std::string_view method;
  std::string_view target;  // the request target exactly as sent
  std::string_view path;    // encoded path as sent ("" for authority-form)
  std::string_view rawQuery;
  int versionMajor = 1;
  int versionMinor = 1;
  HeaderList headers;

  // True when the request line's version is HTTP/1.1 or any later 1.x.
  [[nodiscard]] bool atLeast11() const { return versionMajor > 1 || versionMinor >= 1; }

  // First value of a header field, compared case-insensitively.
  [[nodiscard]] std::string_view header(std::string_view name) const;

  // Points every view that lies in `from` at the same bytes in `to`, a copy
  // of them, so that the request outlives the buffer it was parsed from.
  void moveViews(std::string_view from, const char* to);
};

}  // namespace orvane::http
