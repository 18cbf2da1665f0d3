// A client's connection pool: its settings, what it read when it was built (trust store, proxy
// variables), and its shards: for each runtime loop, and for each group of the threads that drive
// their own exchanges (blocking callers), a line of shards for whole exchanges and one for streams,
// each shard made when the line first needs it and counting its connections in the process's
// descriptor budget. HttpClient's
// members, which make and read it, are defined with it (pool.cc).
//
// The shards belong to one process. A forked child makes a table of its own on first use and
// leaves the parent's as it is, never used nor destroyed there: closing the parent's connections
// would send on sockets the parent still uses, and its locks may have been held by a thread of the
// parent when the process forked.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "http/client.h"
#include "http/internal/proxy_route.h"
#include "runtime/runtime.h"

namespace sorvane::http {

class TrustStore;
struct Shard;
struct ShardTable;  // the shards of a client in one process (pool.cc)

// Shared by every copy of its HttpClient (shared_ptr); each shard holds what it needs of it.
struct HttpClient::Pool {
  explicit Pool(Settings s);
  ~Pool();

  // The shard for a transfer started on this thread: one of its loop's on a loop thread, else one
  // of its caller group's, for whole exchanges or for streams (the first that keeps an idle
  // connection, else the first with room for another transfer, else a new one). Any thread.
  std::shared_ptr<Shard> shard_here(bool streamed);
  // The shards, for whole exchanges or for streams, that keep idle connections now: those of loop
  // `first`'s line, then those of the other loops' lines, then (with `callers_lines`) those of the
  // callers' lines. Any thread.
  std::vector<std::shared_ptr<Shard>> shards_with_idle(bool streamed, runtime::Placement first, bool callers_lines);

  const Settings settings;
  TrustStore* const trust;  // process-lifetime
  const ProxyRoute proxy;   // read once, here

 private:
  // This process's table, made on first use (replacing a stale one, which is kept for ever).
  ShardTable& this_process_table();

  std::atomic<ShardTable*> table_{nullptr};
};

}  // namespace sorvane::http
