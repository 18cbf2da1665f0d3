/*
 * Turns a resolved credential into one sensitive request header: a static one is joined from
 * prefix and key at once, an OAuth one is awaited from its token cache. Either way the request is
 * touched only after the value is in hand.
 */
#include "auth/auth.h"

#include <ostream>
#include <utility>
#include <variant>

#include "auth/oauth.h"
#include "credentials.h"
#include "http/client.h"

namespace sorvane::auth {

void PrintTo(const CredentialHeader& h, std::ostream* os) { *os << "CredentialHeader{" << h.name << ": <secret>}"; }

Result<CredentialHeader> apply_static_credential(const credentials::StaticCredential& credential) {
  std::string value;
  value.reserve(credential.prefix.size() + credential.key.size());
  value.append(credential.prefix);
  value.append(credential.key);
  // The joined value is tested, so a bad byte in the prefix fails as one in the key does.
  if (!header_value_is_sendable(value)) {
    // Name the header, never the key.
    return err(ClientError::internal("the credential for `" + std::string(credential.header) +
                                     "` holds a byte that cannot be sent in a header"));
  }
  // The name is a view, not a copy, so the text it points at must outlive the returned header.
  return CredentialHeader{credential.header, std::move(value)};
}

asio::awaitable<Result<void>> apply_credential(http::Request& request, const credentials::Credential& credential) {
  if (const auto* oauth = std::get_if<credentials::OAuthCredential>(&credential.value)) {
    Result<std::string> bearer = co_await oauth->cache->bearer_header();
    if (!bearer) co_return err(std::move(bearer).error());
    request.set_header(std::string(credentials::kAuthorization), std::move(bearer).value(), /*sensitive=*/true);
    co_return Result<void>{};
  }
  // std::get throws if the variant holds neither kind, so a new credential kind needs its own
  // branch above.
  Result<CredentialHeader> header = apply_static_credential(std::get<credentials::StaticCredential>(credential.value));
  if (!header) co_return err(std::move(header).error());
  request.set_header(std::string(header->name), std::move(header->value), /*sensitive=*/true);
  co_return Result<void>{};
}

}  // namespace sorvane::auth
