#include "auth/gcp_source.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <system_error>
#include <utility>

#include "auth/gcp_grants.h"
#include "base/file.h"
#include "json/schema.h"
#include "runtime/blocking.h"
#include "url/url.h"

namespace sorvane::auth {
namespace {

// ---- the credentials file ------------------------------------------------------------------

// A credentials file: every kind's members, each optional here; which ones a kind needs is
// checked after reading. Unknown members are kept aside and ignored.
struct CredentialsFile {
  std::optional<std::string> type;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::optional<std::string> refresh_token;
  std::optional<std::string> client_email;
  std::optional<std::string> private_key;
  std::optional<std::string> private_key_id;
  std::optional<std::string> token_uri;
  json::Object extra_fields;
};

constexpr auto json_schema(json::Tag<CredentialsFile>) {
  return json::object<CredentialsFile>(
      "struct CredentialsFile", json::optional("type", &CredentialsFile::type),
      json::optional("client_id", &CredentialsFile::client_id),
      json::optional("client_secret", &CredentialsFile::client_secret),
      json::optional("refresh_token", &CredentialsFile::refresh_token),
      json::optional("client_email", &CredentialsFile::client_email),
      json::optional("private_key", &CredentialsFile::private_key),
      json::optional("private_key_id", &CredentialsFile::private_key_id),
      json::optional("token_uri", &CredentialsFile::token_uri), json::extras(&CredentialsFile::extra_fields));
}

constexpr std::size_t kMaxFileBytes = 1 << 20;  // a credentials file is a few kilobytes

std::optional<std::string> non_empty(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::string errno_text(int e) { return std::generic_category().message(e); }

// A path as messages show it: in backticks, unless it is no plain path. A variable that holds a
// credentials file's content (or a key) instead of a file's name must not carry it into a
// message, so a name with quotation marks or control characters, or too long for a path, is
// never shown.
std::string shown_path(std::string_view path) {
  const bool plain = path.size() <= 4096 && std::none_of(path.begin(), path.end(), [](char ch) {
                       const auto c = static_cast<unsigned char>(ch);
                       return c < 0x20 || c == 0x7F || c == '"';
                     });
  if (!plain) return "the named file (its name is not shown: it looks like a credentials file's content, not a path)";
  std::string out;
  out.reserve(path.size() + 2);
  return out.append("`").append(path).append("`");
}

// ---- files ---------------------------------------------------------------------------------

struct FileRead {
  enum class Status { Read, Missing, Failed };
  Status status = Status::Failed;
  std::string text;
  std::string message;  // Failed: what went wrong, naming the path
};

// Reads a small regular file whole. Blocking.
FileRead read_small_file(const std::string& path) {
  FileRead out;
  Result<std::string, FileReadError> read = read_whole_file(path, {kMaxFileBytes, /*regular_only=*/true});
  if (read.ok()) {
    out.status = FileRead::Status::Read;
    out.text = std::move(read).value();
    return out;
  }
  const std::string shown = shown_path(path);
  const FileReadError& e = read.error();
  switch (e.kind) {
    case FileReadError::Kind::Open:
      if (e.os_error == ENOENT || e.os_error == ENOTDIR) {
        out.status = FileRead::Status::Missing;
        out.message = shown + " does not exist";
      } else {
        out.message = "could not read " + shown + ": " + errno_text(e.os_error);
      }
      break;
    case FileReadError::Kind::NotRegular: out.message = shown + " is not a regular file"; break;
    case FileReadError::Kind::Read: out.message = "could not read " + shown + ": " + errno_text(e.os_error); break;
    case FileReadError::Kind::TooLarge:
      out.message = shown + " is larger than 1 MiB, which no credentials file is";
      break;
  }
  return out;
}

// Reads the file on the blocking pool, waiting at most `bound`.
runtime::Task<std::shared_ptr<FileRead>> read_file_within(const std::string& path, std::chrono::milliseconds bound) {
  auto job = [path] { return read_small_file(path); };
  std::optional<FileRead> read = co_await runtime::run_blocking_value(std::move(job), bound);
  auto result = std::make_shared<FileRead>();
  if (read)
    *result = std::move(*read);
  else
    result->message = "reading " + shown_path(path) + " did not finish within " + bound_text(bound);
  co_return result;
}

// A member a kind needs: present and not empty.
bool has(const std::optional<std::string>& member) { return member && !member->empty(); }

// The credentials a file's text holds. Errors name the file and what is wrong with it, never
// a member's value.
Result<std::shared_ptr<GcpCredentials>, std::string> credentials_from_file(const GcpSettings& settings,
                                                                            const std::string& path,
                                                                            std::string_view text) {
  const std::string file = shown_path(path);
  auto value = json::parse_value(text);
  if (!value.ok()) return err(file + " is not valid JSON: " + value.error().to_string());
  if (!value->is_object()) return err(file + " does not hold a JSON object");
  auto parsed = json::from_value<CredentialsFile>(*value);
  if (!parsed.ok()) return err(file + " has a member that is not a string where a string is needed");
  CredentialsFile& f = parsed.value();

  std::string token_uri(kGoogleTokenUri);
  if (f.token_uri) {
    auto u = url::parse(*f.token_uri);
    if (!u.ok() || (u->scheme() != "https" && u->scheme() != "http") || !u->host() || u->host()->empty())
      return err("`token_uri` in " + file + " is not an http or https URL");
    // Kept as written: it is also the audience the assertion names.
    token_uri = std::move(*f.token_uri);
  }
  auto lacks = [&](std::string_view kind, std::string_view member) {
    const char* article = kind.front() == 'a' ? " is an `" : " is a `";
    return err(file + article + std::string(kind) + "` file without `" + std::string(member) + "`");
  };
  if (!f.type) {
    return err(file + " names no `type`; sorvane reads `authorized_user` and `service_account` files");
  }
  if (*f.type == "authorized_user") {
    if (!has(f.client_id)) return lacks("authorized_user", "client_id");
    if (!has(f.client_secret)) return lacks("authorized_user", "client_secret");
    if (!has(f.refresh_token)) return lacks("authorized_user", "refresh_token");
    return authorized_user_credentials(settings, std::move(token_uri), std::move(*f.client_id),
                                       std::move(*f.client_secret), std::move(*f.refresh_token));
  }
  if (*f.type == "service_account") {
    if (!has(f.client_email)) return lacks("service_account", "client_email");
    if (!has(f.private_key)) return lacks("service_account", "private_key");
    return service_account_credentials(settings, std::move(token_uri), file, std::move(*f.client_email),
                                       std::move(*f.private_key),
                                       has(f.private_key_id) ? std::move(f.private_key_id) : std::nullopt);
  }
  // The kind's name is shown only when it is short plain text.
  const bool plain = f.type->size() <= 64 && std::all_of(f.type->begin(), f.type->end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                              c == '-';
                     });
  return err(file + " holds credentials of " + (plain ? "type `" + *f.type + "`" : std::string("an unknown type")) +
             ", which sorvane cannot use; it reads `authorized_user` and `service_account` files");
}

// ---- the metadata server and gcloud --------------------------------------------------------

// A host or host:port, nothing that could change where the request goes.
bool is_host_and_port(std::string_view v) {
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == ':' || c == '[' || c == ']';
  });
}

// The first `gcloud` on `path_list` that is an executable regular file. Empty and relative
// entries are skipped: the command that hands out credentials is never taken from wherever
// the process happens to be. Blocking.
std::optional<std::string> find_on_path(const std::string& path_list, std::string_view name) {
  std::size_t start = 0;
  while (start <= path_list.size()) {
    std::size_t end = path_list.find(':', start);
    if (end == std::string::npos) end = path_list.size();
    std::string dir = path_list.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    if (dir.back() != '/') dir.push_back('/');
    std::string candidate = dir + std::string(name);
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

}  // namespace

runtime::Task<Result<std::shared_ptr<GcpCredentials>, std::string>> find_gcp_credentials(const GcpSettings& settings) {
  using Found = Result<std::shared_ptr<GcpCredentials>, std::string>;
  const EnvLookup& env = settings.env;

  // 1. The file the variable names, and only that one.
  const std::optional<std::string> named = non_empty(env, "GOOGLE_APPLICATION_CREDENTIALS");
  if (named) {
    std::shared_ptr<FileRead> file = co_await read_file_within(*named, settings.bound);
    if (file->status != FileRead::Status::Read)
      co_return err("GOOGLE_APPLICATION_CREDENTIALS names a file that cannot be used: " + file->message);
    co_return credentials_from_file(settings, *named, file->text);
  }

  // 2. The application-default file of the gcloud configuration directory.
  std::string adc_note;
  std::optional<std::string> config_dir = non_empty(env, "CLOUDSDK_CONFIG");
  if (!config_dir) {
    if (auto home = non_empty(env, "HOME")) config_dir = *home + "/.config/gcloud";
  }
  if (config_dir) {
    std::string path = *config_dir + "/application_default_credentials.json";
    std::shared_ptr<FileRead> file = co_await read_file_within(path, settings.bound);
    if (file->status == FileRead::Status::Read) co_return credentials_from_file(settings, path, file->text);
    if (file->status == FileRead::Status::Failed) co_return err(file->message);
    adc_note = "there is no " + shown_path(path);
  } else {
    adc_note = "there is no gcloud configuration directory (neither CLOUDSDK_CONFIG nor HOME is set)";
  }

  // 3. The metadata server, when it answers as one.
  std::string host(kDefaultMetadataHost);
  if (auto configured = non_empty(env, "GCE_METADATA_HOST")) {
    if (!is_host_and_port(*configured)) co_return err(std::string("GCE_METADATA_HOST is not a host or host:port"));
    host = *configured;
  }
  MetadataSearch metadata = co_await find_metadata_server(settings, host);
  if (metadata.credentials) co_return Found(std::move(metadata.credentials));

  // 4. The gcloud command.
  const std::string path_list = env("PATH").value_or("");
  auto search = [path_list] { return find_on_path(path_list, "gcloud"); };
  std::optional<std::optional<std::string>> gcloud = co_await runtime::run_blocking_value(std::move(search), settings.bound);
  if (!gcloud) co_return err("looking for `gcloud` on PATH did not finish within " + bound_text(settings.bound));
  if (*gcloud)
    co_return Found(gcloud_credentials(settings, std::move(**gcloud)));

  co_return err("no Google Cloud credentials found: GOOGLE_APPLICATION_CREDENTIALS is not set, " + adc_note + ", " +
                metadata.note + ", and there is no `gcloud` on PATH");
}

}  // namespace sorvane::auth
