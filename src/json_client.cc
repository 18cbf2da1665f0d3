#include "json_client.h"

#include "client/client.h"
#include "client/config.h"

namespace sorvane {

Result<std::shared_ptr<const Client>> client_from_config_json(std::string_view config_json) {
  Result<ClientConfig, json::Error> config = read_client_config(config_json);
  if (!config) return err(ClientError::invalid_input(config.error().to_string()));
  return Client::create(std::move(config).value());
}

}  // namespace sorvane
