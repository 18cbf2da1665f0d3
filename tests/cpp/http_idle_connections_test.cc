// When a shard closes the connections it keeps idle: each once it has been idle for the idle
// lifetime since its own last use (the default lifetime included), the one idle longest first.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "http/client.h"
#include "http/internal/idle_connections.h"

namespace sorvane::http {
namespace {

using namespace std::chrono_literals;
using Time = IdleConnections::Time;

const Time kStart = Time{} + 1000s;

TEST(IdleConnections, TheDefaultLifetimeIsFifteenSecondsOfIdleness) {
  IdleConnections idle(Settings{}.idle_lifetime);
  idle.went_idle(7, kStart);
  EXPECT_EQ(idle.next_expiry(), kStart + 15s);
  EXPECT_TRUE(idle.take_expired(kStart + 15s - 1ms).empty());
  EXPECT_EQ(idle.take_expired(kStart + 15s), std::vector<int>{7});
  EXPECT_EQ(idle.size(), 0u);
}

// A sequence of events on connections, and what take_expired returns at the end.
struct Event {
  enum Kind { kIdle, kUsed, kExpire } kind;
  int fd;  // kIdle, kUsed
  std::chrono::milliseconds at;
  std::vector<int> expired = {};  // kExpire: what is taken out then
};

struct Case {
  const char* name;
  std::vector<Event> events;
  std::optional<std::chrono::milliseconds> next_expiry;  // after the last event
};

TEST(IdleConnections, EachConnectionExpiresOnItsOwnClock) {
  constexpr auto L = std::chrono::milliseconds(1000);  // the lifetime of these cases
  const Case cases[] = {
      {"each by the time it went idle, the longest idle first",
       {{Event::kIdle, 1, 0ms}, {Event::kIdle, 2, 100ms}, {Event::kIdle, 3, 200ms},
        {Event::kExpire, 0, L + 150ms, {1, 2}}},
       L + 200ms},
      {"all that expired together, longest idle first",
       {{Event::kIdle, 3, 0ms}, {Event::kIdle, 1, 10ms}, {Event::kIdle, 2, 20ms}, {Event::kExpire, 0, 5 * L, {3, 1, 2}}},
       std::nullopt},
      {"a connection used again starts afresh when it goes idle again",
       {{Event::kIdle, 1, 0ms}, {Event::kIdle, 2, 100ms}, {Event::kUsed, 1, 500ms}, {Event::kIdle, 1, 600ms},
        {Event::kExpire, 0, L + 100ms, {2}}, {Event::kExpire, 0, L + 599ms, {}}, {Event::kExpire, 0, L + 600ms, {1}}},
       std::nullopt},
      {"a connection in use expires never",
       {{Event::kIdle, 1, 0ms}, {Event::kUsed, 1, 10ms}, {Event::kExpire, 0, 10 * L, {}}},
       std::nullopt},
      {"going idle twice keeps the later time",
       {{Event::kIdle, 1, 0ms}, {Event::kIdle, 2, 50ms}, {Event::kIdle, 1, 100ms},
        {Event::kExpire, 0, L + 50ms, {2}}},
       L + 100ms},
      {"a time out of order still takes its place",
       {{Event::kIdle, 1, 100ms}, {Event::kIdle, 2, 0ms}, {Event::kExpire, 0, L + 50ms, {2}}},
       L + 100ms},
  };
  for (const Case& c : cases) {
    IdleConnections idle(L);
    for (const Event& e : c.events) {
      switch (e.kind) {
        case Event::kIdle:
          idle.went_idle(e.fd, kStart + e.at);
          EXPECT_TRUE(idle.idle(e.fd)) << c.name;
          break;
        case Event::kUsed:
          idle.remove(e.fd);
          EXPECT_FALSE(idle.idle(e.fd)) << c.name;
          break;
        case Event::kExpire:
          EXPECT_EQ(idle.take_expired(kStart + e.at), e.expired) << c.name << " at " << e.at.count() << " ms";
          for (int fd : e.expired) EXPECT_FALSE(idle.idle(fd)) << c.name;
          break;
      }
    }
    EXPECT_EQ(idle.next_expiry(), c.next_expiry ? std::optional<Time>(kStart + *c.next_expiry) : std::nullopt)
        << c.name;
  }
}

}  // namespace
}  // namespace sorvane::http
