#include "http/internal/pool.h"

#include <vector>

#include "base/mutex.h"

#include "http/internal/curl_library.h"
#include "http/internal/shard.h"
#include "http/internal/trust_store.h"
#include "runtime/descriptor_budget.h"

namespace sorvane::http {

// The shards of a client in one process. Owned by the pool, or kept for ever once stale (made
// before a fork).
struct ShardTable {
  const std::uint64_t generation = runtime::fork_generation();
  Mutex mutex;
  std::vector<std::shared_ptr<Shard>> shards GUARDED_BY(mutex);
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
  MutexLock lock(t.mutex);
  if (t.shards.empty()) t.shards.resize(2 * loops);
  std::shared_ptr<Shard>& shard = t.shards[here.loop % loops + (streamed ? loops : 0)];
  if (!shard) {
    // This process's budget (a forked child counts its own connections).
    const std::shared_ptr<runtime::DescriptorBudget>& budget =
        settings.descriptors ? settings.descriptors : runtime::DescriptorBudget::process();
    shard = std::make_shared<Shard>(settings, trust, proxy, here, budget);
    budget->add_idle_holder(shard);
  }
  return shard;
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
