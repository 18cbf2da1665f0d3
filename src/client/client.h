// The built client that every request is routed through. Immutable once built and shared by
// reference count between the Python object and every request in flight.
#pragma once

namespace sorvane {

class Client {
 public:
  Client() = default;
};

}  // namespace sorvane
