/*
 * Turns text into an absolute URL in serialized form: one string plus the offsets of its parts,
 * which the `Url` accessors slice. parse() trims and cleans the input, run() walks it byte by byte
 * as a state machine and fills a `Record` with parts that are already percent-encoded, and parse()
 * then writes them out in order while noting the offsets. Hosts go to one of two parsers, chosen
 * by whether the scheme is special. No base URL is taken, so a relative reference fails. Failures
 * travel up as plain text, and parse_remembered() keeps a few recent outcomes per thread.
 */
#include "url/url.h"

#include <idn2.h>

#include <array>
#include <cstdlib>
#include <limits>
#include <vector>

#include "base/dynamic_library.h"
#include "base/no_destructor.h"
#include "base/utf8.h"

namespace sorvane::url {
namespace {

constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kIdna = "invalid international domain name";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidDomainChar = "invalid domain character";
constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";
constexpr std::string_view kOverflow = "URLs more than 4 GB are not supported";

template <class T>
using HostResult = Result<T, std::string>;

// The error carries no value type, so functions with different `HostResult` types can all return
// it directly.
auto fail(std::string_view text) { return err(std::string(text)); }

// ---------------------------------------------------------------------------
// Character classes

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The classifiers take int so that run() and parse_ipv6() can pass their end marker, -1, which
// falls in none of the ranges.
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Call it only after is_hex() holds: any other character falls through to the last line and gives
// a meaningless number.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool is_forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// '%' is refused here but not in is_forbidden_host_char(): a domain is tested after
// percent-decoding, when a '%' is a literal character, while an opaque host keeps its escapes.
bool is_forbidden_domain_char(unsigned char c) {
  return is_forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Percent-encode sets, one predicate per set; bytes above 0x7E (UTF-8 lead and
// continuation bytes included) are in every set.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
// The apostrophe is escaped in queries of special schemes only; run() picks the set when the query
// ends.
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

// '%' is in none of the sets, so an escape already present in the input passes through and is not
// encoded twice: "%20" stays "%20", while a space becomes "%20" and byte 0xE9 becomes "%E9".
void percent_encode(std::string& out, unsigned char c, bool (*in_set)(unsigned char)) {
  if (!in_set(c)) {
    out += static_cast<char>(c);
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

}  // namespace

// Decodes once and leaves malformed escapes as written: "%41b" gives "Ab", "%2541" gives "%41",
// and "100%" or "%zz" stay as they are. The result may be any bytes, so a caller that needs UTF-8
// has to check it.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Both digits must lie inside the input, hence the bound on i + 2; an escape cut off by the
    // end is copied literally.
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

namespace {

// ---------------------------------------------------------------------------
// IPv4

// Parses one dotted part: decimal, "0x" hexadecimal or "0" octal. The value
// saturates far above anything an address can hold, so comparisons stay exact.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  int radix = 10;
  // The prefix picks the radix. "0x" alone leaves no digits and counts as 0, a lone "0" stays
  // decimal, and "08" is taken as octal and fails on the 8.
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  // The largest limit parse_ipv4() compares with is 2^32, so a value held at 2^40 is still
  // rejected. The cap also keeps `value * radix + d` far from overflowing 64 bits, however many
  // digits follow.
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  for (char ch : in) {
    int d;
    if (radix == 16 && is_hex(ch)) {
      d = hex_value(ch);
    } else if (radix == 10 && is_digit(ch)) {
      d = ch - '0';
    } else if (radix == 8 && ch >= '0' && ch <= '7') {
      d = ch - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + d;
    if (value > kCap) value = kCap;
  }
  return value;
}

// Gives at least one part, even for empty input, so back() is valid on the result. Adjacent dots
// give empty parts: "a..b" becomes "a", "", "b". The parts are views into the argument and must
// not outlive it.
std::vector<std::string_view> split_dots(std::string_view in) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = in.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(in.substr(start));
      return parts;
    }
    parts.push_back(in.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a host has to be an IPv4 address. One trailing dot is ignored, so "1.2.3.4."
// counts, and a host such as "example.0x10" counts as well and then fails in parse_ipv4() instead
// of passing as a domain.
bool ends_in_a_number(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char ch : last) all_digits = all_digits && is_digit(ch);
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

HostResult<std::uint32_t> parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(kInvalidIpv4);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return fail(kInvalidIpv4);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail(kInvalidIpv4);
  // The last part may span 5 - n bytes for n parts: below 256 with four parts, below 2^24 with
  // two, below 2^32 with one. The part count was checked above, so the shift stays between 8 and
  // 32.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail(kInvalidIpv4);
  std::uint64_t ipv4 = numbers.back();
  // Part i lands in byte 3 - i. For "127.1" that is 1 + (127 << 24) = 0x7F000001.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t a) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((a >> (8 * i)) & 0xFF);
    if (i) out += '.';
  }
  return out;
}

// ---------------------------------------------------------------------------
// IPv6

HostResult<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  // Reading past the end gives -1, so the lookahead below needs no bounds checks.
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };

  // A leading colon is valid only as the start of "::". The "::" itself takes up one zero piece,
  // which is why `piece` advances here.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail(kInvalidIpv6);
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return fail(kInvalidIpv6);
    if (at(p) == ':') {
      // A second "::" would make the length of each gap ambiguous.
      if (compress != -1) return fail(kInvalidIpv6);
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail(kInvalidIpv6);
      p -= length;
      // The embedded address fills two pieces, so it can start at piece 6 at the latest.
      if (piece > 6) return fail(kInvalidIpv6);
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return fail(kInvalidIpv6);
        }
        if (!is_digit(at(p))) return fail(kInvalidIpv6);
        while (is_digit(at(p))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return fail(kInvalidIpv6);
          else
            ipv4_piece = ipv4_piece * 10 + number;
          // Checked after each digit, so a long run of digits cannot overflow `ipv4_piece`.
          if (ipv4_piece > 255) return fail(kInvalidIpv6);
          ++p;
        }
        // Two decimal parts share one piece: 1 and then 2 give 1 * 0x100 + 2 = 0x0102. `piece`
        // advances after the second and the fourth part.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail(kInvalidIpv6);
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon must be followed by something, so "1:2:3:4:5:6:7:" fails.
      if (at(p) == -1) return fail(kInvalidIpv6);
    } else if (at(p) != -1) {
      return fail(kInvalidIpv6);
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the pieces written after "::" to the end, last one first, leaving zeros in between. For
  // "1::2" the pieces are 1, 0, 2 with `compress` 2 and `piece` 3, so one swap exchanges indexes 7
  // and 2. Without "::", exactly eight pieces are required.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail(kInvalidIpv6);
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is written as "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs, and best_len starting at 1
    // leaves a single zero piece written as "0".
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // The piece before the run has already written its own colon, so one more completes "::";
      // only a run at index 0 needs both. 1,0,0,0,0,0,0,1 becomes "[1::1]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (a[i] >> shift) & 0xF;
      // Leading zeros are dropped, but the last digit is written in any case, so a zero piece
      // outside the run prints as "0".
      if (d || started || shift == 0) {
        out += kHex[d];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---------------------------------------------------------------------------
// Domains

// The functions of libidn2 the parser calls.
struct Idn2 {
  decltype(&::idn2_lookup_u8) lookup_u8;
};

Result<void, std::string> fill_idn2(Idn2& t) {
  LibraryBinding lib("libidn2", "libidn2.so.0");
  lib.bind(t.lookup_u8, "idn2_lookup_u8");
  SORVANE_TRY_VOID(lib.status());
  lib.keep();
  return {};
}

// libidn2, loaded by the first host that needs it: most hosts are ASCII, and a process that never
// meets another does not load it. Error: why it cannot be loaded (the host's failure then).
Result<const Idn2*, std::string> idn2_library() {
  // A function static is initialized once, even when several threads make the first call together,
  // so all of them share this binding.
  static NoDestructor<LazyLibrary<Idn2>> library(fill_idn2);
  return library->load();
}

// UTS #46 ToASCII, non-transitional, without the hyphen and DNS-length checks.
// Pure ASCII labels only need lowercasing; "xn--" labels and labels with other
// characters go through libidn2, one label at a time, which maps, checks
// (joiners, bidi) and encodes them. The input must be valid UTF-8.
HostResult<std::string> domain_to_ascii(std::string_view domain) {
  std::string out;
  out.reserve(domain.size());
  std::size_t start = 0;
  while (true) {
    // Labels end at '.' and at the ideographic and fullwidth full stops, which
    // UTS #46 maps to '.'.
    std::size_t end = start;
    // `sep_len` is the byte length of the separator: 1 for '.', 3 for the others, which are
    // three-byte UTF-8 sequences. Skipping a wrong count would split a character or leave part of
    // it in the next label.
    std::size_t sep_len = 0;
    while (end < domain.size()) {
      if (domain[end] == '.') {
        sep_len = 1;
        break;
      }
      auto rest = domain.substr(end);
      if (rest.starts_with("\xE3\x80\x82") || rest.starts_with("\xEF\xBC\x8E") ||
          rest.starts_with("\xEF\xBD\xA1")) {
        sep_len = 3;
        break;
      }
      ++end;
    }
    std::string_view label = domain.substr(start, end - start);
    bool ascii = true;
    for (char ch : label) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
    std::string lowered;
    if (ascii) {
      lowered.reserve(label.size());
      for (char ch : label) lowered += to_lower(ch);
    }
    // Lowercasing comes before the prefix test so that "XN--" is recognized too.
    if (ascii && !lowered.starts_with("xn--")) {
      out += lowered;
    } else {
      std::string in = ascii ? lowered : std::string(label);
      auto idn2 = idn2_library();
      if (!idn2.ok()) return err(std::move(idn2).error());
      char* converted = nullptr;
      // The library reads up to a NUL byte. parse_special_host() has already refused domains that
      // contain one, so the label cannot be cut short here.
      int rc = idn2.value()->lookup_u8(reinterpret_cast<const std::uint8_t*>(in.c_str()),
                              reinterpret_cast<std::uint8_t**>(&converted), IDN2_NONTRANSITIONAL);
      if (rc != IDN2_OK) {
        std::free(converted);
        return fail(kIdna);
      }
      out += converted;
      std::free(converted);
    }
    if (end >= domain.size()) break;
    out += '.';
    start = end + sep_len;
  }
  return out;
}

bool has_forbidden_domain_char(std::string_view s) {
  for (char ch : s)
    if (is_forbidden_domain_char(static_cast<unsigned char>(ch))) return true;
  return false;
}

// A host written as "[address]": the IPv6 address inside the brackets, serialized.
HostResult<std::string> parse_bracketed_ipv6(std::string_view in) {
  if (!in.ends_with(']') || in.size() < 2) return fail(kInvalidIpv6);
  SORVANE_TRY(auto address, parse_ipv6(in.substr(1, in.size() - 2)));
  return serialize_ipv6(address);
}

// The host parser for special schemes: a bracketed IPv6 address, an IPv4
// address (when the last label is a number) or a domain. Returns the
// serialized host.
HostResult<std::string> parse_special_host(std::string_view in) {
  if (in.starts_with('[')) return parse_bracketed_ipv6(in);
  std::string domain = percent_decode(in);
  if (!valid_utf8(domain)) return fail(kIdna);
  // Characters that can never be part of a host are reported as such, before
  // any IDNA label check has a chance to call them something else.
  if (has_forbidden_domain_char(domain)) return fail(kInvalidDomainChar);
  SORVANE_TRY(std::string ascii, domain_to_ascii(domain));
  if (ascii.empty()) return fail(kEmptyHost);
  // Checked again because IDNA mapping can turn a non-ASCII character into an ASCII one that no
  // host may contain.
  if (has_forbidden_domain_char(ascii)) return fail(kInvalidDomainChar);
  if (ends_in_a_number(ascii)) {
    SORVANE_TRY(auto address, parse_ipv4(ascii));
    return serialize_ipv4(address);
  }
  return ascii;
}

// The host parser for other schemes: an IPv6 address or an opaque host, kept
// as written apart from percent-encoding.
HostResult<std::string> parse_opaque_host(std::string_view in) {
  if (in.starts_with('[')) return parse_bracketed_ipv6(in);
  std::string out;
  out.reserve(in.size());
  for (char ch : in) {
    auto c = static_cast<unsigned char>(ch);
    // Input with a forbidden character fails rather than being encoded; only control and non-ASCII
    // bytes are escaped. An empty host is accepted here and stays empty.
    if (is_forbidden_host_char(c)) return fail(kInvalidDomainChar);
    percent_encode(out, c, in_c0_control_set);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Schemes and paths

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// Folds ASCII letters only and does not depend on the locale.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  return true;
}

// The dot tests also match escaped dots, because run() leaves "%2e" undecoded in the segment it
// collects.
bool is_single_dot(std::string_view s) { return s == "." || ieq(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e");
}

// The form with '|' is accepted on input only: run() rewrites it to ':' before storing the
// segment, and from then on the normalized test applies.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

// The parts of a URL while it is being parsed.
struct Record {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  // Also unset when the URL names its scheme's default port.
  std::optional<std::uint16_t> port;
  bool opaque_path = false;
  std::string opaque;              // the path when opaque_path
  std::vector<std::string> path;  // the segments otherwise
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  void shorten_path() {
    if (scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0]))
      return;
    if (!path.empty()) path.pop_back();
  }
};

enum class State {
  SchemeStart,
  Scheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// Runs the state machine over the cleaned input.
HostResult<Record> run(const std::string& in) {
  Record url;
  State state = State::SchemeStart;
  // Shared by the states, each of which expects to find it empty. The one exception is a drive
  // letter found in FileHost, which is left in place for Path to complete.
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  bool special = false;
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(in.size());

  // A state that wants the current character read again steps `p` back; at
  // the end of input that re-reads the end marker, so the loop runs to n.
  for (std::ptrdiff_t p = 0; p <= n; ++p) {
    // The cast keeps byte 0xFF at 255, apart from the end marker -1.
    const int c = p < n ? static_cast<unsigned char>(in[p]) : -1;
    auto remaining_starts_with = [&](char ch) { return p + 1 < n && in[p + 1] == ch; };
    // A backslash ends the authority only for special schemes, where it counts as a slash.
    const bool end_of_authority =
        c == -1 || c == '/' || c == '?' || c == '#' || (special && c == '\\');

    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer += to_lower(static_cast<char>(c));
          state = State::Scheme;
        } else {
          // Without a base URL, anything that does not start with a scheme
          // is a relative reference with nothing to resolve against.
          return fail(kRelativeWithoutBase);
        }
        break;

      case State::Scheme:
        if (c != -1 && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer += to_lower(static_cast<char>(c));
        } else if (c == ':') {
          // A moved-from string has an unspecified value, so it is cleared explicitly before the
          // next use.
          url.scheme = std::move(buffer);
          buffer.clear();
          special = is_special(url.scheme);
          // Tested before `special`, since "file" is special too but takes its own path through
          // the states.
          if (url.scheme == "file") {
            state = State::File;
          } else if (special) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts_with('/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          return fail(kRelativeWithoutBase);
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts_with('/'))
          ++p;
        else
          --p;
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // An earlier '@' turns out to belong to the credentials and is put back in escaped form.
          // "a@b@h" gives username "a%40b" and host "h".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            // Only the first colon separates username and password; later ones go into the
            // password as "%3A". The flag outlives this loop because a second '@' may add more
            // text.
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(password_token_seen ? url.password : url.username,
                           static_cast<unsigned char>(ch), in_userinfo_set);
          }
          buffer.clear();
        } else if (end_of_authority) {
          if (at_sign_seen && buffer.empty()) return fail(kEmptyHost);
          // What was collected since the last '@' is host and port, so `p` returns to its first
          // character: the buffer's length plus one for the loop's own increment.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
        // Colons inside brackets belong to an IPv6 address and do not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail(kEmptyHost);
          SORVANE_TRY(url.host, special ? parse_special_host(buffer) : parse_opaque_host(buffer));
          buffer.clear();
          state = State::Port;
        } else if (end_of_authority) {
          --p;
          if (special && buffer.empty()) return fail(kEmptyHost);
          SORVANE_TRY(url.host, special ? parse_special_host(buffer) : parse_opaque_host(buffer));
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (end_of_authority) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char ch : buffer) {
              port = port * 10 + (ch - '0');
              // Checked per digit, so a long number fails before it can overflow; leading zeros do
              // no harm.
              if (port > 65535) return fail(kInvalidPort);
            }
            // A scheme without a default port yields an empty optional, which equals no number, so
            // its port is kept.
            if (default_port(url.scheme) == port)
              url.port.reset();
            else
              url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return fail(kInvalidPort);
        }
        break;

      case State::File:
        url.host = std::string();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // "file://C:/x": the drive letter starts the path, the host stays empty.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host = std::string();
            state = State::PathStart;
          } else {
            SORVANE_TRY(std::string host, parse_special_host(buffer));
            if (host == "localhost") host.clear();
            url.host = std::move(host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = std::string();
          state = State::Query;
        } else if (c == '#') {
          url.fragment = std::string();
          state = State::Fragment;
        } else if (c != -1) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == -1 || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          if (is_double_dot(buffer)) {
            url.shorten_path();
            // A dot segment at the end still leaves a trailing slash, written as an empty segment:
            // "/a/.." becomes "/" and "/a/b/.." becomes "/a/".
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url.path.emplace_back();
          } else {
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer))
              buffer[1] = ':';
            url.path.push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?') {
            url.query = std::string();
            state = State::Query;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::Fragment;
          }
        } else {
          percent_encode(buffer, static_cast<unsigned char>(c), in_path_set);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url.query = std::string();
          state = State::Query;
        } else if (c == '#') {
          url.fragment = std::string();
          state = State::Fragment;
        } else if (c != -1) {
          percent_encode(url.opaque, static_cast<unsigned char>(c), in_c0_control_set);
        }
        break;

      case State::Query:
        if (c == '#' || c == -1) {
          auto set = special ? in_special_query_set : in_query_set;
          for (char ch : buffer) percent_encode(*url.query, static_cast<unsigned char>(ch), set);
          buffer.clear();
          if (c == '#') {
            url.fragment = std::string();
            state = State::Fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Fragment:
        if (c != -1) percent_encode(*url.fragment, static_cast<unsigned char>(c), in_fragment_set);
        break;
    }
  }
  return url;
}

// The cast matters where char is signed: UTF-8 bytes would be negative and would be trimmed as if
// they were controls.
bool is_c0_control_or_space(char ch) { return static_cast<unsigned char>(ch) <= 0x20; }

}  // namespace

// Unset for a URL without an authority, but an empty view for one whose host is empty.
std::optional<std::string_view> Url::host() const {
  if (host_begin_ == kNone) return std::nullopt;
  return slice(host_begin_, host_end_);
}

std::optional<std::string_view> Url::query() const {
  if (query_begin_ == kNone) return std::nullopt;
  return slice(query_begin_, query_end_);
}

std::optional<std::string_view> Url::fragment() const {
  if (fragment_begin_ == kNone) return std::nullopt;
  // The fragment is the last part written, so it runs to the end of the string and needs no end
  // offset.
  return slice(fragment_begin_, href_.size());
}

Result<Url, std::string> parse(std::string_view input) {
  if (input.size() > std::numeric_limits<std::uint32_t>::max()) return fail(kOverflow);

  // Leading and trailing C0 controls and spaces go; tabs and newlines go
  // wherever they are.
  while (!input.empty() && is_c0_control_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_control_or_space(input.back())) input.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(input.size());
  for (char ch : input)
    if (ch != '\t' && ch != '\n' && ch != '\r') cleaned += ch;

  SORVANE_TRY(Record rec, run(cleaned));

  Url url;
  std::string& out = url.href_;
  out = rec.scheme;
  url.scheme_end_ = out.size();
  out += ':';
  // Credentials start as empty ranges at a valid position, so they can be sliced even when no
  // authority follows.
  url.username_begin_ = url.username_end_ = url.password_begin_ = url.password_end_ = out.size();
  if (rec.host) {
    out += "//";
    if (!rec.username.empty() || !rec.password.empty()) {
      url.username_begin_ = out.size();
      out += rec.username;
      url.username_end_ = out.size();
      url.password_begin_ = url.password_end_ = out.size();
      if (!rec.password.empty()) {
        out += ':';
        url.password_begin_ = out.size();
        out += rec.password;
        url.password_end_ = out.size();
      }
      out += '@';
    } else {
      url.username_begin_ = url.username_end_ = url.password_begin_ = url.password_end_ =
          out.size();
    }
    url.host_begin_ = out.size();
    out += *rec.host;
    url.host_end_ = out.size();
    if (rec.port) {
      out += ':';
      out += std::to_string(*rec.port);
    }
  } else if (!rec.opaque_path && rec.path.size() > 1 && rec.path[0].empty()) {
    // Keeps "web+demo:/.//not-a-host/" from reading back with a host.
    out += "/.";
  }
  url.port_ = rec.port;
  url.path_begin_ = out.size();
  if (rec.opaque_path) {
    out += rec.opaque;
  } else {
    // Each segment brings its own leading slash, so the segments "a" and "" are written as "/a/",
    // and no segments as nothing.
    for (const auto& segment : rec.path) {
      out += '/';
      out += segment;
    }
  }
  url.path_end_ = out.size();
  if (rec.query) {
    out += '?';
    url.query_begin_ = out.size();
    out += *rec.query;
    url.query_end_ = out.size();
  }
  if (rec.fragment) {
    out += '#';
    url.fragment_begin_ = out.size();
    out += *rec.fragment;
  }
  url.opaque_path_ = rec.opaque_path;
  return url;
}

// Gives what parse() gives, failures included, but a repeated text is copied from the cache. The
// key is the exact input, so the same URL with a leading space takes another entry.
Result<Url, std::string> parse_remembered(std::string_view input) {
  struct Remembered {
    std::string input;
    Result<Url, std::string> outcome;
  };
  // A handful of entries, replaced in turn: enough for the providers one thread serves.
  constexpr std::size_t kEntries = 8;
  // Each thread has its own entries and its own `next`, so no lock is needed.
  thread_local std::array<std::optional<Remembered>, kEntries> remembered;
  thread_local std::size_t next = 0;
  for (const auto& entry : remembered)
    if (entry && entry->input == input) return entry->outcome;
  Result<Url, std::string> outcome = parse(input);
  // Overwrites the entry stored longest ago, whether or not it was used since; `next` wraps from 7
  // back to 0.
  remembered[next] = Remembered{std::string(input), outcome};
  next = (next + 1) % kEntries;
  return outcome;
}

}  // namespace sorvane::url
