#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url/url.h"

namespace sorvane::url {
using namespace std::string_view_literals;
namespace {

struct Case {
  std::string_view input;
  std::string_view href;  // the serialization expected on success
};

struct Failure {
  std::string_view input;
  std::string_view error;
};

void expect_parses(const Case& c) {
  auto r = parse(c.input);
  ASSERT_TRUE(r.ok()) << "input: " << c.input << " error: " << r.error();
  EXPECT_EQ(r->href(), c.href) << "input: " << c.input;
  // A serialization parses back to itself.
  auto again = parse(r->href());
  ASSERT_TRUE(again.ok()) << "reparse of " << r->href() << ": " << again.error();
  EXPECT_EQ(again->href(), r->href());
}

void expect_fails(const Failure& f) {
  auto r = parse(f.input);
  ASSERT_FALSE(r.ok()) << "input: " << f.input << " parsed as " << r->href();
  EXPECT_EQ(r.error(), f.error) << "input: " << f.input;
}

TEST(UrlParse, SchemesAndAuthority) {
  const Case cases[] = {
      {"https://example.com/", "https://example.com/"},
      {"HTTPS://Example.COM/v1", "https://example.com/v1"},
      {"http://example.com", "http://example.com/"},
      {"http:example.com/x", "http://example.com/x"},
      {"http:\\\\\\example.com", "http://example.com/"},
      {"http:////example.com///a", "http://example.com///a"},
      {"https://example.com:443/", "https://example.com/"},
      {"http://example.com:443/", "http://example.com:443/"},
      {"ws://x:80/", "ws://x/"},
      {"wss://x:443/", "wss://x/"},
      {"ftp://x:21/", "ftp://x/"},
      {"http://x:00080/", "http://x/"},
      {"http://x:/", "http://x/"},
      {"http://x:65535", "http://x:65535/"},
      {"http://localhost:8080/v1", "http://localhost:8080/v1"},
      {"http://user:pass@host/", "http://user:pass@host/"},
      {"http://@host/", "http://host/"},
      {"http://:pw@host/", "http://:pw@host/"},
      {"http://user:@host/", "http://user@host/"},
      {"http://us er:p@ss@host/", "http://us%20er:p%40ss@host/"},
      {"http://a:b:c@host/", "http://a:b%3Ac@host/"},
      {"s3+x-y.z://a", "s3+x-y.z://a"},
  };
  for (const auto& c : cases) expect_parses(c);
}

TEST(UrlParse, InputCleanup) {
  const Case cases[] = {
      {" \t http://exa\nmple.com/a\tb \x01", "http://example.com/ab"},
      {"\x1f\x00http://x/ "sv, "http://x/"},
      {"ht\ttp://x/?a\r\nb#c\td", "http://x/?ab#cd"},
  };
  for (const auto& c : cases) expect_parses(c);
}

TEST(UrlParse, Paths) {
  const Case cases[] = {
      {"http://example.com/a/./b/../c", "http://example.com/a/c"},
      {"http://example.com/a/%2e%2E/b", "http://example.com/b"},
      {"http://example.com/a/.%2e/b", "http://example.com/b"},
      {"http://example.com/..", "http://example.com/"},
      {"http://example.com/../../x", "http://example.com/x"},
      {"http://example.com/a/..", "http://example.com/"},
      {"http://example.com/a/.", "http://example.com/a/"},
      {"http://example.com/a/..?q", "http://example.com/?q"},
      {"http://example.com\\a\\b", "http://example.com/a/b"},
      {"http://example.com/ a\"<>`{}|", "http://example.com/%20a%22%3C%3E%60%7B%7D|"},
      {"http://example.com/\xc3\xbc", "http://example.com/%C3%BC"},
      {"http://example.com/%zz%41", "http://example.com/%zz%41"},
      {"foo://x/a\\b/../c", "foo://x/c"},
      {"foo:/a/b", "foo:/a/b"},
      {"foo:/.//x", "foo:/.//x"},
      {"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/"},
      {"foo:/..//x", "foo:/.//x"},
      {"file:///C:/x", "file:///C:/x"},
      {"file:c:\\foo\\bar", "file:///c:/foo/bar"},
      {"file://C|/a/../..", "file:///C:/"},
      {"file://localhost/etc", "file:///etc"},
      {"file:///etc/hosts", "file:///etc/hosts"},
      {"file://host/share", "file://host/share"},
      {"file:", "file:///"},
  };
  for (const auto& c : cases) expect_parses(c);
}

TEST(UrlParse, QueriesAndFragments) {
  const Case cases[] = {
      {"https://x/v1?", "https://x/v1?"},
      {"https://x/v1#", "https://x/v1#"},
      {"https://x/v1?a#b", "https://x/v1?a#b"},
      {"https://x?a?b#c#d", "https://x/?a?b#c#d"},
      {"http://x/?a b'\"<>`", "http://x/?a%20b%27%22%3C%3E`"},
      {"foo://x/?a b'", "foo://x/?a%20b'"},
      {"http://x/#a b\"<>`'", "http://x/#a%20b%22%3C%3E%60'"},
      {"http://x/?\xc3\xbc#\xc3\xbc", "http://x/?%C3%BC#%C3%BC"},
  };
  for (const auto& c : cases) expect_parses(c);
}

TEST(UrlParse, OpaquePathsAndHosts) {
  const Case cases[] = {
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"mailto:x?subject=hi#f", "mailto:x?subject=hi#f"},
      {"localhost:8080/v1", "localhost:8080/v1"},
      {"javascript:alert(1)", "javascript:alert(1)"},
      {"urn:a b\xc3\xbc\x7f", "urn:a b%C3%BC%7F"},
      {"foo://HOST/path", "foo://HOST/path"},
      {"foo://ex%41mple\xc3\xbc/", "foo://ex%41mple%C3%BC/"},
      {"foo://", "foo://"},
      {"foo:///x", "foo:///x"},
      {"foo://x:99/", "foo://x:99/"},
      {"foo://[::1]/", "foo://[::1]/"},
  };
  for (const auto& c : cases) expect_parses(c);
}

TEST(UrlParse, DomainsAndIdna) {
  const Case cases[] = {
      {"http://b\xc3\xbc" "cher.example/", "http://xn--bcher-kva.example/"},
      {"http://B\xc3\x9c" "CHER.example/", "http://xn--bcher-kva.example/"},
      {"https://fa\xc3\x9f.ExAmPlE/", "https://xn--fa-hia.example/"},
      {"http://%C3%BC.example/", "http://xn--tda.example/"},
      {"http://XN--BCHER-KVA.example/", "http://xn--bcher-kva.example/"},
      {"http://\xef\xbc\xa5\xef\xbc\xb8.com/", "http://ex.com/"},  // fullwidth letters
      {"http://a\xe3\x80\x82" "b/", "http://a.b/"},                 // ideographic full stop
      {"http://EXAMPLE.COM./", "http://example.com./"},
      {"http://ex%41mple.com/", "http://example.com/"},
      {"http://a..b/", "http://a..b/"},
      {"http://ab--cd/", "http://ab--cd/"},
      {"http://-x-_y/", "http://-x-_y/"},
  };
  for (const auto& c : cases) expect_parses(c);
}

TEST(UrlParse, Ipv4) {
  const Case cases[] = {
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://1.2.3.4/", "http://1.2.3.4/"},
      {"http://192.168.0.1./", "http://192.168.0.1/"},
      {"http://0300.0250.0.01/", "http://192.168.0.1/"},
      {"http://0xc0.0xA8.0.1/", "http://192.168.0.1/"},
      {"http://192.168.1/", "http://192.168.0.1/"},
      {"http://3232235521/", "http://192.168.0.1/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://0x/", "http://0.0.0.0/"},
      {"http://0/", "http://0.0.0.0/"},
      {"http://%30x7f.1/", "http://127.0.0.1/"},
      // The fullwidth digits and dots map to ASCII first.
      {"http://\xef\xbc\x90\xef\xbc\xb8\xef\xbd\x83\xef\xbc\x90\xef\xbc\x8e\xef\xbc\x90\xef\xbc\x92"
       "\xef\xbc\x95\xef\xbc\x90\xef\xbc\x8e\xef\xbc\x90\xef\xbc\x91",
       "http://192.168.0.1/"},
      {"http://1.2.3.4.example/", "http://1.2.3.4.example/"},
      {"http://example.0x4g/", "http://example.0x4g/"},
      {"http://x:8080@1.2.3.4:8080/", "http://x:8080@1.2.3.4:8080/"},
  };
  for (const auto& c : cases) expect_parses(c);
}

TEST(UrlParse, Ipv6) {
  const Case cases[] = {
      {"http://[::1]/", "http://[::1]/"},
      {"http://[1:0::]/", "http://[1::]/"},
      {"http://[0:0:0:0:0:0:0:0]/", "http://[::]/"},
      {"http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[1:0:2:3:4:5:6:7]/", "http://[1:0:2:3:4:5:6:7]/"},
      {"http://[0:0:0:0:0:0:13.1.68.3]/", "http://[::d01:4403]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http://[0001:00ab::]:8080/x", "http://[1:ab::]:8080/x"},
      {"http://[::1]:80/", "http://[::1]/"},
  };
  for (const auto& c : cases) expect_parses(c);
}

TEST(UrlParse, Failures) {
  const Failure cases[] = {
      // No scheme: nothing to resolve a relative reference against.
      {"127.0.0.1:8080/v1", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"  ", "relative URL without a base"},
      {"/v1", "relative URL without a base"},
      {"//example.com/v1", "relative URL without a base"},
      {"example.com", "relative URL without a base"},
      {"1http://x", "relative URL without a base"},
      {"ht tp://x", "relative URL without a base"},
      {"?x", "relative URL without a base"},
      // Hosts.
      {"http://", "empty host"},
      {"http:", "empty host"},
      {"http:///", "empty host"},
      {"https://?x", "empty host"},
      {"http://user@/", "empty host"},
      {"http://:80/", "empty host"},
      {"foo://:80/", "empty host"},
      {"http://%C2%AD/", "empty host"},  // a soft hyphen maps to nothing
      {"http://exa mple.com", "invalid domain character"},
      {"http://a<b/", "invalid domain character"},
      {"http://a^b/", "invalid domain character"},
      {"http://a|b/", "invalid domain character"},
      {"http://a%25b/", "invalid domain character"},
      {"http://a%2Fb/", "invalid domain character"},
      {"http://a%00b/", "invalid domain character"},
      {"http://a%7Fb/", "invalid domain character"},
      {"http://b\xc3\xbc cher/", "invalid domain character"},
      {"http://a\xef\xbc\x8f" "b/", "invalid domain character"},  // fullwidth solidus
      {"foo://a b/", "invalid domain character"},
      {"foo://a<b/", "invalid domain character"},
      {"http://xn--a/", "invalid international domain name"},
      {"http://xn--/", "invalid international domain name"},
      {"http://a\xe2\x80\x8c" "b/", "invalid international domain name"},  // ZWNJ between letters
      {"http://%FF/", "invalid international domain name"},
      {"http://\xef\xbf\xbd/", "invalid international domain name"},
      {"http://1\xd8\xa7/", "invalid international domain name"},  // breaks the bidi rule
      // IPv4.
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://1.2.3.09/", "invalid IPv4 address"},
      {"http://256.0.0.1/", "invalid IPv4 address"},
      {"http://4294967296/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://1.2.65536/", "invalid IPv4 address"},
      {"http://1..2/", "invalid IPv4 address"},
      {"http://foo.09/", "invalid IPv4 address"},
      {"http://foo.0x/", "invalid IPv4 address"},
      {"http://127.0.0.0.1/", "invalid IPv4 address"},
      {"http://99999999999999999999999/", "invalid IPv4 address"},
      // IPv6.
      {"http://[::1", "invalid IPv6 address"},
      {"http://[::1]x/", "invalid IPv6 address"},
      {"http://[]/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7]/", "invalid IPv6 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://[:1]/", "invalid IPv6 address"},
      {"http://[1:]/", "invalid IPv6 address"},
      {"http://[12345::]/", "invalid IPv6 address"},
      {"http://[g::]/", "invalid IPv6 address"},
      {"http://[::1.2.3]/", "invalid IPv6 address"},
      {"http://[::1.2.3.]/", "invalid IPv6 address"},
      {"http://[::1.2.3.4.5]/", "invalid IPv6 address"},
      {"http://[::01.2.3.4]/", "invalid IPv6 address"},
      {"http://[::256.2.3.4]/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]/", "invalid IPv6 address"},
      {"foo://[x]/", "invalid IPv6 address"},
      // Ports.
      {"http://x:99999", "invalid port number"},
      {"http://x:65536/", "invalid port number"},
      {"http://x:8a/", "invalid port number"},
      {"http://x:-1/", "invalid port number"},
      {"http://x:99999999999999999999/", "invalid port number"},
      {"foo://x:1x/", "invalid port number"},
  };
  for (const auto& f : cases) expect_fails(f);
}

TEST(UrlParse, Components) {
  auto r = parse("https://user:pw@Example.com:8443/a/b?q=1#frag");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->scheme(), "https");
  EXPECT_EQ(r->username(), "user");
  EXPECT_EQ(r->password(), "pw");
  EXPECT_EQ(r->host(), std::optional<std::string_view>("example.com"));
  EXPECT_EQ(r->port(), std::optional<std::uint16_t>(8443));
  EXPECT_EQ(r->path(), "/a/b");
  EXPECT_EQ(r->query(), std::optional<std::string_view>("q=1"));
  EXPECT_EQ(r->fragment(), std::optional<std::string_view>("frag"));
  EXPECT_FALSE(r->cannot_be_a_base());

  // Views stay valid in a copy that outlives the original.
  std::optional<Url> copy;
  {
    auto tmp = parse("http://[::1]:8080");
    ASSERT_TRUE(tmp.ok());
    copy.emplace(*tmp);
  }
  EXPECT_EQ(copy->host(), std::optional<std::string_view>("[::1]"));
  EXPECT_EQ(copy->port(), std::optional<std::uint16_t>(8080));
  EXPECT_EQ(copy->path(), "/");
  EXPECT_EQ(copy->username(), "");
  EXPECT_EQ(copy->query(), std::nullopt);
  EXPECT_EQ(copy->fragment(), std::nullopt);
}

// The remembered parse answers exactly as a fresh one, for texts it keeps and texts it has
// dropped, successes and failures alike.
TEST(UrlParse, RememberedMatchesFresh) {
  std::vector<std::string> inputs;
  for (int i = 0; i < 12; ++i) inputs.push_back("http://127.0.0.1:" + std::to_string(8000 + i) + "/v1/../chat");
  inputs.push_back("http://[::1/v1");
  inputs.push_back("https://Example.com/v1/messages");
  for (int round = 0; round < 3; ++round) {
    for (const std::string& input : inputs) {
      auto fresh = parse(input);
      auto remembered = parse_remembered(input);
      ASSERT_EQ(remembered.ok(), fresh.ok()) << input;
      if (fresh.ok()) {
        EXPECT_EQ(remembered->href(), fresh->href()) << input;
        EXPECT_EQ(remembered->host(), fresh->host()) << input;
      } else {
        EXPECT_EQ(remembered.error(), fresh.error()) << input;
      }
    }
  }
}

TEST(UrlParse, AbsentAndEmptyParts) {
  struct Parts {
    std::string_view input;
    std::string_view scheme;
    std::optional<std::string_view> host;
    std::optional<std::uint16_t> port;
    std::string_view path;
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;
    bool cannot_be_a_base;
  };
  const Parts cases[] = {
      // A host and port without a scheme reads as a scheme and an opaque path.
      {"localhost:8080/v1", "localhost", std::nullopt, std::nullopt, "8080/v1", std::nullopt,
       std::nullopt, true},
      {"https://x/v1?", "https", "x", std::nullopt, "/v1", "", std::nullopt, false},
      {"https://x/v1?a#b", "https", "x", std::nullopt, "/v1", "a", "b", false},
      {"https://x/v1#", "https", "x", std::nullopt, "/v1", std::nullopt, "", false},
      {"http://x:80", "http", "x", std::nullopt, "/", std::nullopt, std::nullopt, false},
      {"mailto:x?s", "mailto", std::nullopt, std::nullopt, "x", "s", std::nullopt, true},
      {"foo://", "foo", "", std::nullopt, "", std::nullopt, std::nullopt, false},
      {"foo:/.//x", "foo", std::nullopt, std::nullopt, "//x", std::nullopt, std::nullopt, false},
      {"file:///etc", "file", "", std::nullopt, "/etc", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto r = parse(c.input);
    ASSERT_TRUE(r.ok()) << c.input << ": " << r.error();
    EXPECT_EQ(r->scheme(), c.scheme) << c.input;
    EXPECT_EQ(r->host(), c.host) << c.input;
    EXPECT_EQ(r->port(), c.port) << c.input;
    EXPECT_EQ(r->path(), c.path) << c.input;
    EXPECT_EQ(r->query(), c.query) << c.input;
    EXPECT_EQ(r->fragment(), c.fragment) << c.input;
    EXPECT_EQ(r->cannot_be_a_base(), c.cannot_be_a_base) << c.input;
  }
}

}  // namespace
}  // namespace sorvane::url
