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

#include "auth/gcp_credentials.h"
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

// What looking for the metadata server at `host` found.
struct MetadataSearch {
  std::shared_ptr<GcpCredentials> credentials;  // GETs of the default service account's token; null: none there
  std::string note;                             // when none: what was found instead, for the caller's message
};

// Looks for the metadata server at `host` with one token GET, bounded by the settings' bound and
// at most kMetadataSearchLimit. The credentials found hand that GET's outcome to their first
// `token` call.
runtime::Task<MetadataSearch> find_metadata_server(const GcpSettings& settings, const std::string& host);

// A run of `gcloud auth print-access-token` from `path`.
std::shared_ptr<GcpCredentials> gcloud_credentials(const GcpSettings& settings, std::string path);

// "N s" for messages: whole seconds when the bound is whole, else milliseconds ("1s", "1500ms").
std::string bound_text(std::chrono::milliseconds bound);

}  // namespace sorvane::auth
