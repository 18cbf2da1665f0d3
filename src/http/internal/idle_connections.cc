#include "http/internal/idle_connections.h"

namespace sorvane::http {

void IdleConnections::went_idle(int fd, Time now) {
  remove(fd);
  // Times come in order from one clock; should one come out of order, it still takes its place.
  auto place = order_.end();
  while (place != order_.begin() && std::prev(place)->since > now) --place;
  places_.emplace(fd, order_.insert(place, Entry{fd, now}));
}

void IdleConnections::remove(int fd) {
  auto it = places_.find(fd);
  if (it == places_.end()) return;
  order_.erase(it->second);
  places_.erase(it);
}

std::vector<int> IdleConnections::take_expired(Time now) {
  std::vector<int> expired;
  while (!order_.empty() && order_.front().since + lifetime_ <= now) {
    expired.push_back(order_.front().fd);
    places_.erase(order_.front().fd);
    order_.pop_front();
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
}

}  // namespace sorvane::http
