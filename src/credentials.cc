#include "credentials.h"

#include <ostream>

namespace sorvane::credentials {

StaticCredential static_credential_for(std::string_view provider, std::string key) {
  // The header follows the provider's name, not its wire protocol: only the whole name
  // "anthropic" sends the bare key in x-api-key.
  if (provider == "anthropic") return StaticCredential{std::move(key), std::string_view(), kXApiKey};
  return StaticCredential{std::move(key), kBearer, kAuthorization};
}

void PrintTo(const StaticCredential& c, std::ostream* os) { *os << "StaticCredential{" << c.header << ": <secret>}"; }

void PrintTo(const Credential& c, std::ostream* os) {
  if (const auto* s = std::get_if<StaticCredential>(&c.value)) {
    PrintTo(*s, os);
  } else {
    *os << "OAuthCredential{" << std::get<OAuthCredential>(c.value).provider << "}";
  }
}

void PrintTo(const CredentialHeader& h, std::ostream* os) { *os << "CredentialHeader{" << h.name << ": <secret>}"; }

bool header_value_is_sendable(std::string_view value) {
  for (char ch : value) {
    auto b = static_cast<unsigned char>(ch);
    if ((b <= 0x08) || (b >= 0x0A && b <= 0x1F) || b == 0x7F) return false;
  }
  return true;
}

Result<CredentialHeader> apply_static_credential(const StaticCredential& credential) {
  std::string value;
  value.reserve(credential.prefix.size() + credential.key.size());
  value.append(credential.prefix);
  value.append(credential.key);
  if (!header_value_is_sendable(value)) {
    // Name the header, never the key.
    return err(ClientError::internal("the credential for `" + std::string(credential.header) +
                                     "` holds a byte that cannot be sent in a header"));
  }
  return CredentialHeader{credential.header, std::move(value)};
}

Result<CredentialHeader> credential_header(const Credential& credential) {
  if (const auto* s = std::get_if<StaticCredential>(&credential.value)) return apply_static_credential(*s);
  const auto& oauth = std::get<OAuthCredential>(credential.value);
  return err(ClientError::credential_resolution(
      oauth.provider, "OAuth tokens (`auth: oauth`) are not available in this build yet"));
}

}  // namespace sorvane::credentials
