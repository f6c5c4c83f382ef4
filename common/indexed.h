// An iterator over a container whose elements are made when asked for, by operator[] (records
// kept as their stored bytes), for range-for loops.
#pragma once

#include <cstddef>

namespace dorv {

template <class List, class Value>
class TIndexIterator {
 public:
  using value_type = Value;
  TIndexIterator(const List& list, size_t at) : list_(&list), at_(at) {}
  Value operator*() const { return (*list_)[at_]; }
  TIndexIterator& operator++() {
    ++at_;
    return *this;
  }
  bool operator!=(const TIndexIterator& other) const { return at_ != other.at_; }

 private:
  const List* list_;
  size_t at_;
};

}  // namespace dorv
