#include "secrets.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/defect.h"
#include "base/utf8.h"
#include "error.h"

namespace sorvane::secrets {

// ---- Pattern ----

Pattern::Pattern(std::string text) : text_(std::move(text)), border_(text_.size(), 0) {
  SORVANE_ASSERT(!text_.empty(), "a secret is never empty");
  std::uint32_t k = 0;
  for (std::size_t i = 1; i < text_.size(); ++i) {
    while (k > 0 && text_[i] != text_[k]) k = border_[k - 1];
    if (text_[i] == text_[k]) ++k;
    border_[i] = k;
  }
}

void Pattern::find_runs(std::string_view text, std::vector<Run>& runs) const {
  // Knuth-Morris-Pratt: every step either moves on in `text` or falls back in the pattern,
  // never in the text, so the search is linear whatever the text holds. While nothing of the
  // pattern is matched, memchr jumps to the next byte that could start it.
  const std::size_t n = text.size();
  const std::size_t m = text_.size();
  const char first = text_[0];
  bool open = false;
  Run run{0, 0};
  std::size_t i = 0;
  std::size_t j = 0;  // bytes of the pattern matched, ending at i
  while (i < n) {
    if (j == 0) {
      const void* hit = std::memchr(text.data() + i, first, n - i);
      if (hit == nullptr) break;
      i = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) + 1;
      j = 1;
    } else if (text[i] == text_[j]) {
      ++i;
      ++j;
    } else {
      j = border_[j - 1];
      continue;
    }
    if (j == m) {
      const std::size_t begin = i - m;
      if (open && begin <= run.end) {
        run.end = i;
      } else {
        if (open) runs.push_back(run);
        run = {begin, i};
        open = true;
      }
      j = border_[m - 1];
    }
  }
  if (open) runs.push_back(run);
}

bool mask(std::string& text, std::span<const Pattern> patterns) {
  std::vector<Run> runs;
  for (const Pattern& p : patterns) p.find_runs(text, runs);
  if (runs.empty()) return false;
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.begin < b.begin; });

  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;  // text before this is in `out`
  std::size_t k = 0;
  while (k < runs.size()) {
    Run joined = runs[k++];
    while (k < runs.size() && runs[k].begin <= joined.end) joined.end = std::max(joined.end, runs[k++].end);
    out.append(text, copied, joined.begin - copied);
    out.append(kMask);
    copied = joined.end;
  }
  out.append(text, copied, std::string::npos);
  text = std::move(out);
  return true;
}

// ---- SecretSet ----

namespace {

// `text` without the blanks, tabs, CRs and LFs at either end: how an HTTP server reads a
// header's value.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const std::size_t begin = text.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kBlanks) - begin + 1);
}

// The texts to mask for `secrets`: each one as given and, when they differ, trimmed of blanks,
// tabs, CRs and LFs (an upstream parsing a header or a query drops them and may echo the key
// bare) and stripped of any Unicode white space (a no-break or ideographic space copied from a
// web page, which an upstream's `str.strip()` drops too); without texts too short to be secrets
// and without repeats.
std::vector<std::string> usable(std::vector<std::string> secrets) {
  const std::size_t given = secrets.size();
  secrets.reserve(3 * given);  // room for both forms of each: the views below point into the vector
  for (std::size_t k = 0; k < given; ++k) {
    for (const std::string_view bare : {trimmed(secrets[k]), strip_space(secrets[k])})
      if (bare.size() != secrets[k].size()) secrets.push_back(std::string(bare));
  }
  std::erase_if(secrets, [](const std::string& s) { return s.size() < kMinSecretLength; });
  std::sort(secrets.begin(), secrets.end());
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
  return secrets;
}

}  // namespace

SecretSet::SecretSet(std::vector<std::string> secrets) : fixed_(usable(std::move(secrets))) {
  auto patterns = std::make_shared<Patterns>();
  patterns->reserve(fixed_.size());
  for (const std::string& s : fixed_) patterns->emplace_back(s);
  patterns_ = std::move(patterns);
}

void SecretSet::add_token(const void* owner, std::string_view token) {
  MutexLock lock(mutex_);
  auto it = std::find_if(tokens_.begin(), tokens_.end(), [owner](const OwnerTokens& t) { return t.owner == owner; });
  if (it == tokens_.end()) {
    tokens_.push_back({owner, std::string(token), std::string()});
  } else {
    if (it->current == token) return;
    it->previous = std::move(it->current);
    it->current = std::string(token);
  }
  std::vector<std::string> texts = fixed_;
  for (const OwnerTokens& t : tokens_) {
    texts.push_back(t.current);
    texts.push_back(t.previous);
  }
  texts = usable(std::move(texts));
  auto patterns = std::make_shared<Patterns>();
  patterns->reserve(texts.size());
  for (std::string& s : texts) patterns->emplace_back(std::move(s));
  patterns_ = std::move(patterns);
}

std::shared_ptr<const SecretSet::Patterns> SecretSet::snapshot() const {
  MutexLock lock(mutex_);
  return patterns_;
}

bool SecretSet::mask(std::string& text) const {
  const auto patterns = snapshot();
  return secrets::mask(text, *patterns);
}

void SecretSet::mask(ClientError& error) const {
  const auto patterns = snapshot();
  if (patterns->empty()) return;
  error.edit_texts([&patterns](std::string& text) { secrets::mask(text, *patterns); });
}

std::string SecretSet::masked_message(const ClientError& error) const {
  std::string message = error.message();
  mask(message);
  return message;
}

std::size_t SecretSet::size() const { return snapshot()->size(); }

std::size_t SecretSet::longest() const {
  std::size_t longest = 0;
  for (const Pattern& p : *snapshot()) longest = std::max(longest, p.text().size());
  return longest;
}

}  // namespace sorvane::secrets
