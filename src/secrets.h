// Keeping a client's credentials out of every text that leaves the library.
//
// An error record, an exception's text or a log event may quote what an upstream sent back (an
// error body echoing the key it was given, an HTML page quoting the request headers) or a URL
// with credentials written into it. Before such a text leaves, every occurrence of each of the
// client's secrets is replaced by `kMask`, and URLs are written for messages without their
// password and with their query masked (url/redact.h). A secret with blanks around it (a stray
// space from a file or an `export`, a no-break space copied from a web page) is masked trimmed
// too: an upstream that parses it out of a header, or strips it as Python's `str.strip()` does,
// echoes it bare.
//
// A client's secrets (`SecretSet`) are its static keys, what its base URLs carry (password,
// query) and its current OAuth tokens. Texts shorter than `kMinSecretLength` are never treated as
// secrets: two or three bytes ("v1", "key", "401") turn up in ordinary messages, so masking them
// would garble every message while protecting nothing a guess could not find.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "url/redact.h"

namespace sorvane {
class ClientError;
}

namespace sorvane::secrets {

// What stands in place of a secret in every text that leaves the library.
using url::kMask;

// Shorter texts are not secrets (see above).
inline constexpr std::size_t kMinSecretLength = 4;

// A half-open byte range [begin, end) of a text.
struct Run {
  std::size_t begin;
  std::size_t end;
};

// One secret, ready to be searched for: its text and the table of its self-overlaps, so that a
// search never steps back in the text (linear in the text, however the text is made).
class Pattern {
 public:
  explicit Pattern(std::string text);  // `text` is not empty

  std::string_view text() const { return text_; }

  // Appends to `runs`, in ascending order, the ranges of `text` covered by occurrences of this
  // pattern, overlapping and touching occurrences joined into one range.
  void find_runs(std::string_view text, std::vector<Run>& runs) const;

 private:
  std::string text_;
  // border_[k]: the length of the longest proper prefix of text_[0..k] that is also its suffix.
  std::vector<std::uint32_t> border_;
};

// Replaces every range of `text` covered by an occurrence of any of `patterns` with `kMask`:
// occurrences that overlap or touch, of one pattern or of several, become one mask. Returns
// whether anything was replaced; without an occurrence `text` is left untouched and nothing is
// allocated. Costs one pass over `text` per pattern.
bool mask(std::string& text, std::span<const Pattern> patterns);

// The secrets of one client: fixed at construction (static keys, base URL credentials), plus the
// OAuth tokens registered as they are fetched, the current and the previous one of each token
// cache (a request may still be answering with the previous one; older ones are forgotten, so
// the set stays bounded). Safe to use from any thread: masking reads a snapshot taken under a
// short lock, registering a token replaces the snapshot.
class SecretSet {
 public:
  // A set of `secrets`, each masked as given, trimmed of blanks, tabs, CRs and LFs at either end,
  // and stripped of every Unicode white space at either end (base/utf8.h's `strip_space`); texts
  // (trimmed ones included) shorter than kMinSecretLength and repeats are dropped.
  explicit SecretSet(std::vector<std::string> secrets = {});

  SecretSet(const SecretSet&) = delete;
  SecretSet& operator=(const SecretSet&) = delete;

  // Registers `token` as the newest token of `owner` (the token cache's address: any identity
  // that stays the same for the owner's life). It and the owner's previous token are masked
  // from now on, as given and trimmed; the one before is no longer.
  void add_token(const void* owner, std::string_view token);

  // Masks every secret of the set in `text`; true when something was replaced.
  bool mask(std::string& text) const;

  // Masks every text that `error` owns: its message parts, the upstream's type, code and
  // request id, and every attempt of a failover chain.
  void mask(ClientError& error) const;

  // The error's message with every secret masked.
  std::string masked_message(const ClientError& error) const;

  // The number of secrets masked now.
  std::size_t size() const;

  // The length of the longest secret masked now (0 when none): a text cut after masking keeps no
  // part of a secret when at least this many bytes beyond the cut were there to be masked.
  std::size_t longest() const;

 private:
  using Patterns = std::vector<Pattern>;

  std::shared_ptr<const Patterns> snapshot() const;

  struct OwnerTokens {
    const void* owner;
    std::string current;
    std::string previous;  // empty when there is none yet
  };

  const std::vector<std::string> fixed_;
  mutable Mutex mutex_;
  std::vector<OwnerTokens> tokens_ GUARDED_BY(mutex_);
  std::shared_ptr<const Patterns> patterns_ GUARDED_BY(mutex_);  // fixed_ and tokens_, what masking reads
};

}  // namespace sorvane::secrets
