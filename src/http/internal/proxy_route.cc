/*
 * Builds a client's proxy settings from the environment in one read.
 */
#include "http/internal/proxy_route.h"

#include <utility>

#include "http/internal/environment.h"

namespace sorvane::http {

ProxyRoute ProxyRoute::read() {
  std::string all = first_env({"all_proxy", "ALL_PROXY"});
  std::string http = first_env({"http_proxy", "HTTP_PROXY"});
  std::string https = first_env({"https_proxy", "HTTPS_PROXY"});
  // `all` is copied, not moved, as both schemes may need it.
  return ProxyRoute{http.empty() ? all : std::move(http), https.empty() ? all : std::move(https),
                    first_env({"no_proxy", "NO_PROXY"})};
}

}  // namespace sorvane::http
