/*
 * Tracks idle descriptors in a list ordered by idle time, with a map from descriptor to list
 * position, so removal needs no search and expiry looks only at the front. Both containers change
 * together, and removed nodes go to spare stores that went_idle draws on first.
 */
#include "http/internal/idle_connections.h"

#include <iterator>
#include <utility>

namespace sorvane::http {

void IdleConnections::went_idle(int fd, Time now) {
  remove(fd);
  // Times come in order from one clock; should one come out of order, it still takes its place.
  auto place = order_.end();
  while (place != order_.begin() && std::prev(place)->since > now) --place;
  if (spare_entries_.empty()) {
    place = order_.insert(place, Entry{fd, now});
  } else {
    order_.splice(place, spare_entries_, spare_entries_.begin());
    // The splice put the reused node just before `place`, so one step back reaches it.
    --place;
    *place = Entry{fd, now};
  }
  if (spare_places_.empty()) {
    places_.emplace(fd, place);
  } else {
    Places::node_type node = std::move(spare_places_.back());
    spare_places_.pop_back();
    node.key() = fd;
    node.mapped() = place;
    places_.insert(std::move(node));
  }
}

void IdleConnections::take_out(Places::iterator it) {
  // Moved first, while `it` is still valid; the list iterator stays good across the splice.
  spare_entries_.splice(spare_entries_.begin(), order_, it->second);
  spare_places_.push_back(places_.extract(it));
}

void IdleConnections::remove(int fd) {
  auto it = places_.find(fd);
  if (it == places_.end()) return;
  take_out(it);
}

std::vector<int> IdleConnections::take_expired(Time now) {
  std::vector<int> expired;
  // The bound is inclusive: with a lifetime of 1000 ms, a connection idle since 5000 expires at
  // 6000.
  while (!order_.empty() && order_.front().since + lifetime_ <= now) {
    expired.push_back(order_.front().fd);
    take_out(places_.find(order_.front().fd));
  }
  return expired;
}

std::optional<IdleConnections::Time> IdleConnections::next_expiry() const {
  if (order_.empty()) return std::nullopt;
  return order_.front().since + lifetime_;
}

void IdleConnections::clear() {
  order_.clear();
  places_.clear();
  spare_entries_.clear();
  spare_places_.clear();
}

}  // namespace sorvane::http
