/*
 * Turns JSON text into client objects and calls, and their outcome back into text. The two parsing
 * functions wrap a reader's failure as an invalid-input ClientError; chat_completions_json
 * serializes that error, or one from the completion itself, so its caller gets a string on success
 * and failure alike.
 */
#include "json_client.h"

#include "client/client.h"
#include "client/config.h"
#include "client/failover.h"

namespace sorvane {

Result<std::shared_ptr<const Client>> client_from_config_json(std::string_view config_json) {
  Result<ClientConfig, json::Error> config = read_client_config(config_json);
  if (!config) return err(ClientError::invalid_input(config.error().to_string()));
  return Client::create(std::move(config).value());
}

Result<openai_compat::CreateChatCompletionRequest> parse_chat_request(std::string_view request_json) {
  auto request = openai_compat::deserialize_create_chat_completion_request(request_json);
  if (!request) return err(ClientError::invalid_input(request.error().to_string()));
  return std::move(request).value();
}

runtime::Task<Result<std::string, std::string>> chat_completions_json(std::shared_ptr<const Client> client,
                                                                     std::string request_json) {
  auto request = parse_chat_request(request_json);
  if (!request) co_return err(serialize_openai_error(request.error()));
  // The parameter lives in the coroutine frame until the end, so swapping with a temporary frees
  // its buffer before the wait; clear() would keep the capacity.
  std::string().swap(request_json);  // the request holds its own copy of everything it needs
  auto reply = co_await client::complete(std::move(client), request.value());
  if (!reply) co_return err(serialize_openai_error(reply.error()));
  co_return openai_compat::create_chat_completion_response_to_text(*reply.value());
}

}  // namespace sorvane
