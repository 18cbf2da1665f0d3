// The JSON-text entry points: what the Python binding calls with the texts it is given.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "error.h"

namespace sorvane {

class Client;

// An open stream as a ChatStream holds it: shared, reference-counted. Defined with the stream
// entry points.
class SharedStream;

// Reads `config_json` as a ClientConfig and builds the client. A text that cannot be read is
// InvalidInput whose detail is the reader's message with its position.
Result<std::shared_ptr<const Client>> client_from_config_json(std::string_view config_json);

}  // namespace sorvane
