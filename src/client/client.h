// The built client that every request is routed through. Immutable once built and shared by
// reference count between the Python object and every request in flight.
//
// For now it holds only its configuration: the roster, the credentials and the HTTP client are
// added when client construction lands.
#pragma once

#include <utility>

#include "client/config.h"

namespace sorvane {

class Client {
 public:
  explicit Client(ClientConfig config) : config_(std::move(config)) {}

  const ClientConfig& config() const { return config_; }

 private:
  ClientConfig config_;
};

}  // namespace sorvane
