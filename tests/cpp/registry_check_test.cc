// The whole-roster checks, the roster source of a client (SORVANE_SPECS, a path, or the shared
// built-in roster) and the events that report a merged roster file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "log/log.h"
#include "registry/builtin_roster.h"
#include "registry/check.h"
#include "registry/load.h"

namespace sorvane::registry {
namespace {

// Loads `text` alone and runs the checks; returns the failure or "<ok>".
std::string check(const std::string& text) {
  // The span below points at this local, so it has to stay alive until the load returns. The
  // source name `user.yaml` appears in none of the expected messages.
  const RosterSource source{"user.yaml", text};
  auto loaded = load_roster(std::span<const RosterSource>(&source, 1));
  // The prefix keeps a loading fault apart from a check fault, so a text that never reached
  // `check_roster` cannot match a row that expects one of its messages.
  if (!loaded) return "load failed: " + loaded.error();
  auto checked = check_roster(loaded->registry);
  return checked ? std::string("<ok>") : checked.error();
}

// One provider `a` (base URL, extra provider lines) with one model `a/m` (its entry body).
std::string one(const std::string& base_url, const std::string& extra = "",
                const std::string& model = "{supported_apis: [{api: openai_compat_chat_completions}]}") {
  // The double quotes keep an empty URL an empty string instead of a YAML null, and stop `http:`
  // from being read as a mapping key. `extra` has to bring its own four-space indent and line end.
  // The closing newline lets a caller append a second provider directly.
  return "providers:\n  a:\n    base_url: \"" + base_url + "\"\n" + extra + "    models:\n      a/m: " + model + "\n";
}

// The provider name is fixed to `a`, to match `one`. A row about another provider swaps the
// character at index 1, just after the opening backtick.
std::string url_fault(const std::string& url, const std::string& tail) { return "`a`: base_url `" + url + "` " + tail; }

// Ending shared by the URLs that do not parse. The reason is put in front of it, as in `is not a
// URL: empty host`.
const std::string kNotUrl = ". Write it whole, scheme included — `http://localhost:8080/v1`";
const std::string kCarries =
    "; an endpoint is appended to this string, so `/chat/completions` would land inside it rather than in the path. A "
    "credential belongs in `env_api_key`, not here";

TEST(RegistryCheck, BaseUrlChecks) {
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {"https://api.example.com/v1", "<ok>"},
      {"http://127.0.0.1:8080", "<ok>"},
      {"HTTPS://API.EXAMPLE.COM/v1", "<ok>"},
      {"", "`a`: base_url is empty"},
      {"http://h/v1/", url_fault("http://h/v1/", "ends with `/`; endpoints append their own path, which would produce a doubled slash")},
      // The slash is found on the text as written, before any parsing.
      {"::/", url_fault("::/", "ends with `/`; endpoints append their own path, which would produce a doubled slash")},
      {"127.0.0.1:8080/v1", url_fault("127.0.0.1:8080/v1", "is not a URL: relative URL without a base" + kNotUrl)},
      {"/v1", url_fault("/v1", "is not a URL: relative URL without a base" + kNotUrl)},
      {"http:", url_fault("http:", "is not a URL: empty host" + kNotUrl)},
      {"http://h:99999/v1", url_fault("http://h:99999/v1", "is not a URL: invalid port number" + kNotUrl)},
      {"localhost:8080/v1",
       url_fault("localhost:8080/v1",
                 "has scheme `localhost`, and sorvane speaks HTTP. A host and port with no scheme reads as one of these "
                 "rather than failing, so write `http://localhost:8080/v1` if that is what was meant")},
      {"FTP://h/v1",
       url_fault("FTP://h/v1",
                 "has scheme `ftp`, and sorvane speaks HTTP. A host and port with no scheme reads as one of these rather "
                 "than failing, so write `http://FTP://h/v1` if that is what was meant")},
      {"http://h/v1?", url_fault("http://h/v1?", "carries a query string `?`" + kCarries)},
      {"http://h/v1?key=abc", url_fault("http://h/v1?key=abc", "carries a query string `?key=abc`" + kCarries)},
      // The query stops before the fragment, and is reported over it.
      {"http://h/v1?key=abc#top", url_fault("http://h/v1?key=abc#top", "carries a query string `?key=abc`" + kCarries)},
      {"http://h/v1#", url_fault("http://h/v1#", "carries a fragment `#`" + kCarries)},
      {"http://h/v1#top", url_fault("http://h/v1#top", "carries a fragment `#top`" + kCarries)},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the URL is printed
  // to tell them apart.
  for (const Case& c : cases) EXPECT_EQ(check(one(c.url)), c.want) << c.url;
}

// Several rows hold two faults, and `want` shows which one wins. A provider without models is
// reported before any base URL fault, base URL before key variable, and every provider before any
// model. Within a model the empty name comes before the surfaces. Models go by key, so `a/b` is
// reported although `a/z` is written first.
TEST(RegistryCheck, CheckOrder) {
  // An absent `models` and an empty `models: {}` have to give this same message, so both rows
  // share it.
  const std::string no_models =
      "`b`: this provider registers no models, so nothing can route to it. Give it a model entry, or delete it.";
  struct Case {
    // Printed on a mismatch, because the multi-line texts would be hard to recognise. For a
    // repeated surface the second occurrence met first decides: in responses, stream, stream,
    // responses the third item already repeats, so the stream surface is named and not the
    // responses one.
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"no providers", "providers:\n", "providers: the registry names no providers"},
      {"empty key variable", one("http://h", "    env_api_key: \"\"\n"),
       "`a`: env_api_key is empty; omit the field entirely if this provider has no key variable yet"},
      {"empty key variable and trailing slash", one("http://h/", "    env_api_key: \"\"\n"),
       url_fault("http://h/", "ends with `/`; endpoints append their own path, which would produce a doubled slash")},
      {"models absent, before an earlier provider's base URL", one("http://h/") + "  b:\n    base_url: http://b\n",
       no_models},
      {"models empty", one("http://h") + "  b:\n    base_url: http://b\n    models: {}\n", no_models},
      {"provider fault under the last name before a model fault under the first key",
       "providers:\n  a:\n    base_url: http://a\n    models: {a/a: {supported_apis: []}}\n"
       "  z:\n    base_url: http://z/\n    models: {z/z: {supported_apis: [{api: anthropic_messages}]}}\n",
       url_fault("http://z/", "ends with `/`; endpoints append their own path, which would produce a doubled slash")
           .replace(1, 1, "z")},
      {"empty model name", one("http://h", "", "{supported_apis: [{api: anthropic_messages}], model: \"\"}"),
       "`a/m`: model is empty; omit the field to ship the key's own last segment"},
      {"empty model name before empty surfaces", one("http://h", "", "{supported_apis: [], model: \"\"}"),
       "`a/m`: model is empty; omit the field to ship the key's own last segment"},
      {"no surfaces", one("http://h", "", "{supported_apis: []}"),
       "`a/m`: supported_apis is empty, so nothing could ever route to this model; name a surface it serves, or "
       "delete the entry"},
      {"surface listed twice", one("http://h", "", "{supported_apis: [{api: anthropic_messages}, {api: anthropic_messages}]}"),
       "`a/m`: `AnthropicMessages` is listed twice"},
      {"first surface met again",
       one("http://h", "",
           "{supported_apis: [{api: openai_compat_responses}, {api: openai_compat_chat_completions_stream}, "
           "{api: openai_compat_chat_completions_stream}, {api: openai_compat_responses}]}"),
       "`a/m`: `OpenAiCompatChatCompletionsStream` is listed twice"},
      {"models by key",
       "providers:\n  a:\n    base_url: http://a\n    models:\n      a/z: {supported_apis: []}\n"
       "      a/b: {supported_apis: [{api: openai_compat_responses}, {api: openai_compat_responses}]}\n",
       "`a/b`: `OpenAiCompatResponses` is listed twice"},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.text), c.want) << c.name;
}

// ---------------------------------------------------------------------------------------------
// client_roster: files, SORVANE_SPECS and the merge events.

struct Captured {
  // The target is turned into an owned string, so a test can read it after the logging call has
  // returned.
  std::string target;
  log::Level level;
  std::string message;
  std::vector<log::Field> fields;
};

// Gives each test its own directory, an unset SORVANE_SPECS and a sink that records events. The
// variable and the sink are shared by the whole process, so both are put back afterwards. The
// framework builds a new fixture for each test, so `events_` starts empty.
class RegistryClientRoster : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` overwrites the six X characters in place, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/sorvane-roster-XXXXXX";
    // A fatal failure in SetUp keeps the test body from running, so no test writes its files
    // without a directory.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const char* saved = std::getenv("SORVANE_SPECS");
    // The value is copied before `unsetenv`, after which the pointer from `getenv` may no longer
    // be valid. An unset variable leaves the optional empty, which keeps it distinct from one set
    // to an empty string.
    if (saved) saved_env_ = saved;
    unsetenv("SORVANE_SPECS");
    // The lambda holds `this`, so it must not stay installed longer than the fixture lives;
    // TearDown takes it out.
    previous_sink_ = log::set_sink([this](const log::Event& e) {
      events_.push_back({std::string(e.target), e.level, e.message, e.fields});
    });
  }
  void TearDown() override {
    // The recording sink goes first, so nothing logged during the rest of the cleanup reaches
    // `events_`.
    log::set_sink(previous_sink_);
    // The last argument, 1, makes `setenv` overwrite whatever value the test left behind.
    if (saved_env_) setenv("SORVANE_SPECS", saved_env_->c_str(), 1);
    else unsetenv("SORVANE_SPECS");
    std::filesystem::remove_all(dir_);
  }

  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is handed out. Binary mode writes the bytes unchanged, including those
    // that are not valid UTF-8.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::string dir_;
  std::optional<std::string> saved_env_;
  log::Sink previous_sink_;
  std::vector<Captured> events_;
};

// A complete provider whose name is not in the built-in roster, so merging it adds one provider
// and one model and replaces nothing.
const std::string kLocal =
    "providers:\n  local:\n    base_url: http://127.0.0.1:8080/v1\n    auth: none\n"
    "    models:\n      local/m: {supported_apis: [{api: openai_compat_chat_completions}]}\n";

std::string detail(const Result<std::shared_ptr<const Registry>, std::string>& r) {
  return r ? std::string("<ok>") : r.error();
}

TEST_F(RegistryClientRoster, NoFileSharesTheBuiltInRoster) {
  auto a = client_roster(std::nullopt);
  ASSERT_TRUE(a) << a.error();
  // Comparing addresses proves that the same object is shared; an equal copy would fail here.
  EXPECT_EQ(a->get(), builtin_roster().get());

  setenv("SORVANE_SPECS", "", 1);  // empty is as if unset
  auto b = client_roster(std::nullopt);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->get(), builtin_roster().get());

  // The bytes 0xff and 0xfe occur in no UTF-8 text. The variable is passed over silently instead
  // of ending in an error about a file that cannot be opened.
  setenv("SORVANE_SPECS", "/tmp/\xff\xfe", 1);  // not valid Unicode: no roster file
  auto c = client_roster(std::nullopt);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->get(), builtin_roster().get());
  // The loaded event belongs to roster files, so three uses of the built-in roster log nothing.
  EXPECT_TRUE(events_.empty());
}

TEST_F(RegistryClientRoster, FileAddingAProviderMergesOverTheBuiltInRoster) {
  const std::string path = write("local.yaml", kLocal);
  auto r = client_roster(path);
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(r->get(), builtin_roster().get());
  // Seven built-in providers plus `local`, and below it 88 built-in models plus `local/m`. These
  // numbers, and the counts in the events, have to follow when the built-in roster changes.
  EXPECT_EQ((*r)->providers.size(), 8u);
  EXPECT_EQ((*r)->models.size(), 89u);
  EXPECT_NE((*r)->find_model("openai/gpt-5"), nullptr);
  EXPECT_EQ((*r)->find_provider("local")->key_source.kind(), KeySource::Kind::AuthNone);

  // The built-in entries raise no warning: no two of them share a key variable.
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].target, "sorvane::registry");
  EXPECT_EQ(events_[0].level, log::Level::Info);
  EXPECT_EQ(events_[0].message, "model roster loaded");
  // The size is asserted before the indexing below, which would otherwise read past the end. The
  // counts are compared as text because field values are strings.
  ASSERT_EQ(events_[0].fields.size(), 3u);
  EXPECT_EQ(events_[0].fields[0].name, "roster");
  EXPECT_EQ(events_[0].fields[0].value, path);
  EXPECT_EQ(events_[0].fields[1].name, "providers");
  EXPECT_EQ(events_[0].fields[1].value, "8");
  EXPECT_EQ(events_[0].fields[2].name, "models");
  EXPECT_EQ(events_[0].fields[2].value, "89");
}

// A provider of the same name is replaced as a whole and not field by field, so `openai/gpt-5`
// disappears once the file lists only `openai/mine`.
TEST_F(RegistryClientRoster, ReplacedProvidersAndSharedKeysAreWarned) {
  const std::string path = write(
      "replace.yaml",
      "providers:\n"
      "  openai:\n    base_url: https://proxy/v1\n    env_api_key: SHARED\n"
      "    models: {openai/mine: {supported_apis: [{api: openai_compat_chat_completions}]}}\n"
      "  anthropic:\n    base_url: https://proxy/anthropic/v1\n    env_api_key: SHARED\n"
      "    models: {anthropic/mine: {supported_apis: [{api: anthropic_messages}]}}\n"
      "  zed:\n    base_url: https://zed\n    env_api_key: SHARED\n"
      "    models: {zed/m: {supported_apis: [{api: anthropic_messages}]}}\n");
  auto r = client_roster(path);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)->find_model("openai/gpt-5"), nullptr);
  EXPECT_NE((*r)->find_model("openai/mine"), nullptr);
  EXPECT_EQ((*r)->find_model("anthropic/claude-opus-4-8"), nullptr);

  const std::string tail =
      "; one will authenticate with the other's key, which is what you want only if they really do share a credential";
  // Replacements come first, then shared keys, then the summary, with providers by name and not in
  // file order. `zed` is new, so it gets no replacement warning. Three claims on `SHARED` give two
  // warnings, each pairing neighbours by name. The model count is 88 less the 36 of the two
  // replaced providers plus 3 new ones, which makes 55.
  struct Want {
    log::Level level;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
  } want[] = {
      {log::Level::Warn, "the roster file replaced a built-in provider entry, models included",
       {{"provider", "anthropic"}, {"roster", path}}},
      {log::Level::Warn, "the roster file replaced a built-in provider entry, models included",
       {{"provider", "openai"}, {"roster", path}}},
      {log::Level::Warn, "`SHARED` is claimed by both `anthropic` and `openai`" + tail, {{"roster", path}}},
      {log::Level::Warn, "`SHARED` is claimed by both `openai` and `zed`" + tail, {{"roster", path}}},
      {log::Level::Info, "model roster loaded", {{"roster", path}, {"providers", "8"}, {"models", "55"}}},
  };
  // Fatal on purpose: the loop indexes `want` by event number, so the two lengths have to agree
  // first.
  ASSERT_EQ(events_.size(), std::size(want));
  for (std::size_t i = 0; i < events_.size(); ++i) {
    EXPECT_EQ(events_[i].target, "sorvane::registry") << i;
    EXPECT_EQ(events_[i].level, want[i].level) << i;
    EXPECT_EQ(events_[i].message, want[i].message) << i;
    // Fields are turned into plain pairs so that one comparison covers names, values and their
    // order.
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& f : events_[i].fields) fields.emplace_back(f.name, f.value);
    EXPECT_EQ(fields, want[i].fields) << i;
  }
}

TEST_F(RegistryClientRoster, SourceChoice) {
  const std::string path = write("local.yaml", kLocal);
  // SORVANE_SPECS names the file when no path is given...
  setenv("SORVANE_SPECS", path.c_str(), 1);
  auto from_env = client_roster(std::nullopt);
  ASSERT_TRUE(from_env) << from_env.error();
  EXPECT_NE((*from_env)->find_provider("local"), nullptr);
  // ...and is ignored when one is.
  setenv("SORVANE_SPECS", (dir_ + "/missing.yaml").c_str(), 1);
  // The variable now names a file that does not exist, so success shows that it was not consulted.
  auto from_path = client_roster(path);
  ASSERT_TRUE(from_path) << from_path.error();
  EXPECT_NE((*from_path)->find_provider("local"), nullptr);
  // The same setting without a path does fail, which proves that the variable was in force during
  // the previous call.
  EXPECT_EQ(detail(client_roster(std::nullopt)), dir_ + "/missing.yaml: No such file or directory (os error 2)");
}

TEST_F(RegistryClientRoster, FailuresAndTheirDetail) {
  const std::string empty = write("empty.yaml", "");
  // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte, so the text is
  // refused before any YAML is read.
  const std::string binary = write("binary.yaml", "providers:\n  \xc3\x28: {}\n");
  const std::string bad_key = write("bad-key.yaml",
                                    "providers:\n  local:\n    base_url: http://h\n"
                                    "    models: {gpt: {supported_apis: [{api: openai_compat_chat_completions}]}}\n");
  const std::string bad_url = write("bad-url.yaml",
                                    "providers:\n  local:\n    base_url: localhost:8080/v1\n"
                                    "    models: {local/m: {supported_apis: [{api: openai_compat_chat_completions}]}}\n");
  const std::string no_models = write("no-models.yaml", "providers:\n  local:\n    base_url: http://h\n");
  // Each message starts with the path as given, then a colon, whichever stage failed: opening,
  // decoding, parsing, loading or checking. An empty path is still a path and fails to open,
  // unlike an empty SORVANE_SPECS, which counts as unset.
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {dir_ + "/missing.yaml", dir_ + "/missing.yaml: No such file or directory (os error 2)"},
      {"", ": No such file or directory (os error 2)"},
      {dir_, dir_ + ": Is a directory (os error 21)"},
      // A path holding a NUL is refused, not cut short into the name of a file that exists.
      {empty + std::string(1, '\0') + "x", empty + std::string(1, '\0') + "x: file name contained an unexpected NUL byte"},
      {binary, binary + ": stream did not contain valid UTF-8"},
      {empty, empty + ": EOF while parsing a value"},
      {bad_key,
       bad_key + ": `gpt`: a model key is the whole string a caller routes with, so one under provider `local` has to "
                 "start with `local/`"},
      {bad_url,
       bad_url + ": `local`: base_url `localhost:8080/v1` has scheme `localhost`, and sorvane speaks HTTP. A host and "
                 "port with no scheme reads as one of these rather than failing, so write `http://localhost:8080/v1` if "
                 "that is what was meant"},
      {no_models,
       no_models + ": `local`: this provider registers no models, so nothing can route to it. Give it a model entry, "
                   "or delete it."},
  };
  for (const Case& c : cases) EXPECT_EQ(detail(client_roster(c.path)), c.want) << c.path;
  EXPECT_TRUE(events_.empty());  // a failure reports nothing
}

}  // namespace
}  // namespace sorvane::registry
