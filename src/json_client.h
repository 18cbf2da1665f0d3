// The JSON-text entry points: what the Python binding calls with the texts it is given.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "error.h"
#include "gateway/openai_compat/api/chat_completions/request.h"
#include "runtime/async.h"

namespace sorvane {

class Client;

// Reads `config_json` as a ClientConfig and builds the client. A text that cannot be read is
// InvalidInput whose detail is the reader's message with its position.
Result<std::shared_ptr<const Client>> client_from_config_json(std::string_view config_json);

// Reads the caller's request text: one JSON object, whitespace around it. A text that cannot be
// read is InvalidInput whose detail is the reader's message with its position.
Result<openai_compat::CreateChatCompletionRequest> parse_chat_request(std::string_view request_json);

// The whole-reply entry point: the reply as JSON text, or the failure as the error record's JSON
// text. Never touches Python objects.
runtime::Task<Result<std::string, std::string>> chat_completions_json(std::shared_ptr<const Client> client,
                                                                     std::string request_json);

}  // namespace sorvane
