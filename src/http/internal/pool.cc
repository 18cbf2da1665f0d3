#include "http/internal/pool.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "base/mutex.h"

#include "http/internal/curl_library.h"
#include "http/internal/shard.h"
#include "http/internal/trust_store.h"
#include "runtime/descriptor_budget.h"

namespace sorvane::http {

namespace {

// The most transfers a shard runs before a transfer that finds no idle connection there goes to a
// shard beside it. To find a connection to reuse, libcurl walks the connections of its multi handle
// to the host, the busy ones included: a shard of bounded size keeps the cost of starting a
// transfer flat whatever the concurrency (with a thousand connections busy, the walk costs more
// than the rest of the exchange).
constexpr std::size_t kTransfersPerShard = 64;

// Threads that drive their own exchanges (blocking callers) drive a shard's multi handle under the
// shard's lock: callers that share a shard queue on one another. So each such thread takes a number
// when it first starts a transfer, and the callers are spread by it over lines of their own, as
// many as the descriptor budget affords: each line's shards hold descriptors of their own (the multi
// handle's wake-up pair), at most one group per 48 slots (16 with the usual limit of 1,024).
constexpr std::size_t kCallerGroups = 16;
constexpr std::size_t kSlotsPerCallerGroup = 48;
std::atomic<std::size_t> g_next_caller{0};

// The line of the table for a transfer started on this thread: lines come in pairs, whole
// exchanges then streams, one pair per loop (its threads' own), then one per caller group.
std::size_t line_index(std::size_t loops, runtime::Placement here, bool streamed,
                       const runtime::DescriptorBudget& budget) {
  std::size_t pair = here.loop % loops;
  if (!runtime::on_worker_thread()) {
    thread_local const std::size_t caller = g_next_caller.fetch_add(1, std::memory_order_relaxed);
    const std::size_t groups = std::clamp<std::size_t>(budget.slots() / kSlotsPerCallerGroup, 1, kCallerGroups);
    pair = loops + caller % groups;
  }
  return 2 * pair + (streamed ? 1 : 0);
}

}  // namespace

// The shards of a client in one process: for each loop, and for each group of threads that drive
// their own exchanges, a line of shards for whole exchanges and one for streams, each line growing
// as concurrency needs. Owned by the pool, or kept for ever once
// stale (made before a fork).
struct ShardTable {
  const std::uint64_t generation = runtime::fork_generation();
  Mutex mutex;
  std::vector<std::vector<std::shared_ptr<Shard>>> lines GUARDED_BY(mutex);
};

HttpClient::HttpClient(Settings settings) : pool_(std::make_shared<Pool>(settings)) {}

Result<HttpClient, HttpError> HttpClient::build(Settings settings) {
  if (auto found = find_library(); !found.ok()) return err(std::move(found).error());
  return HttpClient(settings);
}

const Settings& HttpClient::settings() const { return pool_->settings; }

HttpClient::Pool::Pool(Settings s) : settings(std::move(s)), trust(TrustStore::for_environment()), proxy(ProxyRoute::read()) {
  // The process's budget follows the descriptor limit as it is when a client is built.
  if (!settings.descriptors) runtime::DescriptorBudget::process()->fit_to_limit();
}

HttpClient::Pool::~Pool() {
  ShardTable* t = table_.load(std::memory_order_acquire);
  if (t && t->generation != runtime::fork_generation()) {
    runtime::keep_forever(std::shared_ptr<void>(t, [](void*) {}));
  } else {
    delete t;
  }
}

std::shared_ptr<Shard> HttpClient::Pool::shard_here(bool streamed) {
  const runtime::Placement here = runtime::here();
  const std::size_t loops = runtime::worker_count();
  ShardTable& t = this_process_table();
  // This process's budget (a forked child counts its own connections).
  const std::shared_ptr<runtime::DescriptorBudget>& budget =
      settings.descriptors ? settings.descriptors : runtime::DescriptorBudget::process();
  const std::size_t index = line_index(loops, here, streamed, *budget);
  MutexLock lock(t.mutex);
  if (t.lines.empty()) t.lines.resize(2 * (loops + kCallerGroups));
  std::vector<std::shared_ptr<Shard>>& line = t.lines[index];
  // The first shard that keeps an idle connection, else the first with room for another transfer:
  // the load stays on the first shards of the line, whose connections it keeps in use, and those of
  // the others expire.
  const std::shared_ptr<Shard>* roomy = nullptr;
  for (const std::shared_ptr<Shard>& shard : line) {
    if (shard->connections_idle.load(std::memory_order_relaxed) > 0) return shard;
    if (!roomy && shard->transfers_running.load(std::memory_order_relaxed) < kTransfersPerShard) roomy = &shard;
  }
  if (roomy) return *roomy;
  line.push_back(std::make_shared<Shard>(settings, trust, proxy, here, budget));
  budget->add_idle_holder(line.back());
  return line.back();
}

std::vector<std::shared_ptr<Shard>> HttpClient::Pool::shards_with_idle(bool streamed, runtime::Placement first,
                                                                        bool callers_lines) {
  const std::size_t loops = runtime::worker_count();
  ShardTable& t = this_process_table();
  std::vector<std::shared_ptr<Shard>> found;
  MutexLock lock(t.mutex);
  const std::size_t pairs = callers_lines ? t.lines.size() / 2 : std::min(t.lines.size() / 2, loops);
  for (std::size_t k = 0; k < pairs; ++k) {
    // The line of loop `first`, the other loops' lines, then the callers' lines.
    const std::size_t pair = k < loops ? (first.loop + k) % loops : k;
    for (const std::shared_ptr<Shard>& shard : t.lines[2 * pair + (streamed ? 1 : 0)])
      if (shard->connections_idle.load(std::memory_order_relaxed) > 0) found.push_back(shard);
  }
  return found;
}

ShardTable& HttpClient::Pool::this_process_table() {
  const std::uint64_t generation = runtime::fork_generation();
  ShardTable* t = table_.load(std::memory_order_acquire);
  if (t && t->generation == generation) [[likely]]
    return *t;
  auto* fresh = new ShardTable();
  while (!table_.compare_exchange_weak(t, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
    if (t && t->generation == generation) {  // another thread of this process made it first
      delete fresh;
      return *t;
    }
  }
  if (t) runtime::keep_forever(std::shared_ptr<void>(t, [](void*) {}));
  return *fresh;
}

}  // namespace sorvane::http
