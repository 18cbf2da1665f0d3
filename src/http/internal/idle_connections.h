// The connections a shard keeps idle between requests, and when each is closed.
//
// A connection is kept for as long as recent load uses it: it is closed once it has been idle for
// the idle lifetime since it was last used, each connection on its own clock. A burst's connections
// therefore all serve the next burst that comes within the lifetime, and a lighter load that
// follows keeps only those it uses (libcurl reuses the connections it made first, so the others go
// unused and expire). There is no count of its own: every connection holds a slot of the process's
// descriptor budget, and while requests wait for one, idle connections give way (shard.h).
//
// Plain bookkeeping: libcurl holds the connections and says when one goes idle or is used again;
// the caller gives every time (its clock's now), so the policy is the same whoever drives it. Not
// thread-safe: the shard's mutex guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <unordered_map>
#include <vector>

namespace sorvane::http {

class IdleConnections {
 public:
  using Time = std::chrono::steady_clock::time_point;

  explicit IdleConnections(std::chrono::milliseconds lifetime) : lifetime_(lifetime) {}

  // Connection `fd` went idle at `now` (a transfer gave it back); one idle already starts afresh.
  void went_idle(int fd, Time now);
  // `fd` is idle no more: a transfer uses it again, or it is closed. Nothing when it was not idle.
  void remove(int fd);
  // Takes out every connection whose idle lifetime has run out at `now`, each by the time it went
  // idle, the longest idle first.
  std::vector<int> take_expired(Time now);
  // When the next idle lifetime runs out; none while no connection is idle.
  std::optional<Time> next_expiry() const;

  bool idle(int fd) const { return places_.count(fd) != 0; }
  std::size_t size() const { return order_.size(); }
  void clear();

 private:
  struct Entry {
    int fd;
    Time since;
  };
  using Places = std::unordered_map<int, std::list<Entry>::iterator>;

  // Takes `fd` out of the bookkeeping (it is there at `it`), keeping its nodes for the next one.
  void take_out(Places::iterator it);

  const std::chrono::milliseconds lifetime_;
  std::list<Entry> order_;  // by the time each went idle, the longest idle first
  Places places_;
  // The nodes of connections idle no more, used again for the next ones, so that a connection
  // going idle and being used again (at every request) allocates nothing.
  std::list<Entry> spare_entries_;
  std::vector<Places::node_type> spare_places_;
};

}  // namespace sorvane::http
