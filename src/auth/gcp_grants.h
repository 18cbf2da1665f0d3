// How each kind of Google Cloud credentials gets a token: one grant per call. Used by the
// credentials source (auth/gcp_source.cc), which decides which kind a machine has.
//
// Every grant is bounded by the settings' time bound. Error texts name what failed (an
// endpoint, a status, an exit status), never a secret.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "auth/gcp_source.h"
#include "runtime/async.h"

namespace sorvane::auth {

// A refresh-token grant POSTed, form-encoded, to `token_uri`.
std::shared_ptr<GcpCredentials> authorized_user_credentials(const GcpSettings& settings, std::string token_uri,
                                                            std::string client_id, std::string client_secret,
                                                            std::string refresh_token);

// A JWT-bearer grant POSTed to `token_uri`, its assertion signed RS256 by `private_key` (PEM)
// with `private_key_id` as its key id; `file` names the file in messages (as they show it).
std::shared_ptr<GcpCredentials> service_account_credentials(const GcpSettings& settings, std::string token_uri,
                                                            std::string file, std::string client_email,
                                                            std::string private_key,
                                                            std::optional<std::string> private_key_id);

// A GET of the default service account's token from the metadata server at `host`.
std::shared_ptr<GcpCredentials> metadata_credentials(const GcpSettings& settings, std::string host);

// True when what answers at `host` says it is the metadata server (`Metadata-Flavor: Google`),
// within `bound` and at most kMetadataProbeLimit.
runtime::Task<bool> metadata_server_answers(const std::string& host, std::chrono::milliseconds bound);

// A run of `gcloud auth print-access-token` from `path`.
std::shared_ptr<GcpCredentials> gcloud_credentials(const GcpSettings& settings, std::string path);

// "N s" for messages: whole seconds when the bound is whole, else milliseconds ("1s", "1500ms").
std::string bound_text(std::chrono::milliseconds bound);

}  // namespace sorvane::auth
