// Where a client's requests go: the proxy variables as they were when the client was built.
//
// libcurl is given all of it with every request (http/internal/transfer.cc), so that it reads no
// variable itself: a read on a runtime thread would race with a program that changes its
// environment.
#pragma once

#include <string>

namespace sorvane::http {

// Immutable once read; each shard of a client holds its own copy.
struct ProxyRoute {
  std::string http;    // the proxy of http URLs, "" for none
  std::string https;   // the proxy of https URLs, "" for none
  std::string exempt;  // hosts that never go through a proxy, as no_proxy lists them ("*": none does)

  // Reads http_proxy, HTTP_PROXY, https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY, no_proxy and
  // NO_PROXY (lower case first; all_proxy stands in for a scheme without a proxy of its own).
  static ProxyRoute read();
};

}  // namespace sorvane::http
