#include "json_client.h"

#include "client/client.h"

namespace sorvane {

Result<std::shared_ptr<const Client>> client_from_config_json(std::string_view config_json) {
  // The configuration reader is not in place yet.
  return err(ClientError::not_implemented("reading the client configuration"));
}

}  // namespace sorvane
