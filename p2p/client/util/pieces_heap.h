// A min-heap of piece events by piece number, for putting pieces that arrive out of order back
// into index order. Two events of the same piece number come out in no defined order.
//
//   PiecesHeap heap;
//   heap.Push(std::move(event));
//   while (heap.Len() > 0 && heap.Top().PieceNumber == next) Write(heap.Pop());
//
// `Event` is any movable type with an integer field PieceNumber (the download's PieceEvent).
// No lock: a heap belongs to one task at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace p2p::client::util {

template <class Event>
class PiecesHeap {
 public:
  size_t Len() const { return events_.size(); }
  // Whether event i's piece number is smaller than event j's.
  bool Less(size_t i, size_t j) const { return events_[i].PieceNumber < events_[j].PieceNumber; }
  void Swap(size_t i, size_t j) { std::swap(events_[i], events_[j]); }

  // Inserts the event.
  void Push(Event event) {
    events_.push_back(std::move(event));
    std::push_heap(events_.begin(), events_.end(), Greater);
  }
  // Removes and returns an event of the smallest piece number; the heap must not be empty.
  Event Pop() {
    std::pop_heap(events_.begin(), events_.end(), Greater);
    Event top = std::move(events_.back());
    events_.pop_back();
    return top;
  }
  // An event of the smallest piece number; the heap must not be empty.
  const Event& Top() const { return events_.front(); }

 private:
  // The standard heap algorithms build a max-heap; the inverted order makes it a min-heap.
  static bool Greater(const Event& a, const Event& b) { return a.PieceNumber > b.PieceNumber; }

  std::vector<Event> events_;
};

}  // namespace p2p::client::util
