#include "net/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace mirl::net {
namespace {

using namespace std::string_literals;

// An absolute URL as a browser reads it, and what it writes back; none where the browser
// refuses the URL.
struct Case {
  std::string input;
  std::optional<std::string> href;
};

void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class UrlParses : public ::testing::TestWithParam<Case> {};

TEST_P(UrlParses, AsABrowserDoes) {
  auto url = parse_url(GetParam().input);
  if (!GetParam().href) {
    EXPECT_FALSE(url) << GetParam().input << " -> " << url->href();
    return;
  }
  ASSERT_TRUE(url) << GetParam().input;
  EXPECT_EQ(url->href(), *GetParam().href) << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    Url, UrlParses,
    ::testing::Values(
        // Blanks and controls around, tabs and line ends anywhere.
        Case{"  \x01http://example\t.\norg \x1F", "http://example.org/"},
        Case{"http://user:pass@foo:21/bar;par?b#c", "http://user:pass@foo:21/bar;par?b#c"},
        Case{"https://test:@test", "https://test@test/"}, Case{"https://:@test", "https://test/"},
        Case{"non-special://test:@test/x", "non-special://test@test/x"},
        Case{"http://a:b@c:d@host/", "http://a:b%40c%3Ad@host/"},
        Case{"http://www.@pple.com", "http://www.@pple.com/"},
        Case{"http://%25DOMAIN:foobar@foodomain.com/", "http://%25DOMAIN:foobar@foodomain.com/"},
        // Special schemes take any slashes; the others keep what they have.
        Case{"http:example.com/", "http://example.com/"},
        Case{"http:/example.com/", "http://example.com/"},
        Case{"http:\\\\www.google.com\\foo", "http://www.google.com/foo"},
        Case{"ws:/example.com/", "ws://example.com/"},
        Case{"madeupscheme:/example.com/", "madeupscheme:/example.com/"},
        Case{"madeupscheme:example.com/", "madeupscheme:example.com/"},
        Case{"sc:\\../", "sc:\\../"}, Case{"sc:///", "sc:///"}, Case{"sc:////x/", "sc:////x/"},
        Case{"sc://?", "sc://?"}, Case{"sc://#", "sc://#"}, Case{"foo:/.//p", "foo:/.//p"},
        // Percent-encoding per part: path, query (and ' in special queries), fragment.
        Case{"http://f:21/ b ? d # e ", "http://f:21/%20b%20?%20d%20#%20e"},
        Case{"lolscheme:x x#x x", "lolscheme:x x#x%20x"},
        Case{"http://example.com/foo%2\xC3\x82\xC2\xA9zbar",
             "http://example.com/foo%2%C3%82%C2%A9zbar"},
        Case{"http://example.com/foo%41%7a", "http://example.com/foo%41%7a"},
        Case{"http://example.com/\"q\"<{`}>", "http://example.com/%22q%22%3C%7B%60%7D%3E"},
        Case{"http://host/?'", "http://host/?%27"},
        Case{"notspecial://host/?'", "notspecial://host/?'"},
        Case{"https://x/\x00y"s, "https://x/%00y"}, Case{"https://x/?#\x00y"s, "https://x/?#%00y"},
        Case{"http://www.google.com/foo?bar=baz# \xC2\xBB",
             "http://www.google.com/foo?bar=baz#%20%C2%BB"},
        Case{"http://example.com/\xFF", "http://example.com/%EF%BF%BD"},
        Case{"mailto:a@b.c?subject=x y\r\nz", "mailto:a@b.c?subject=x%20yz"},
        Case{"javascript:alert(\"1\")", "javascript:alert(\"1\")"},
        // Dot segments, written plainly or encoded.
        Case{"http://example.com/foo/bar/../ton/../../a", "http://example.com/a"},
        Case{"http://example.com/foo/../../..", "http://example.com/"},
        Case{"http://example.com/foo/%2e", "http://example.com/foo/"},
        Case{"http://example.com/foo/%2e./%2e%2e/.%2e/%2e.bar", "http://example.com/%2e.bar"},
        Case{"http://example.com////../..", "http://example.com//"},
        Case{"http://example.com/foo/bar//..", "http://example.com/foo/bar/"},
        Case{"http://example.com/./.foo", "http://example.com/.foo"}, Case{"about:/../", "about:/"},
        // Ports.
        Case{"http://f:/c", "http://f/c"}, Case{"http://f:00000000000000/c", "http://f:0/c"},
        Case{"http://f:00000000000000000000080/c", "http://f/c"},
        Case{"https://foo:80/", "https://foo:80/"}, Case{"ftp://foo:21/", "ftp://foo/"},
        Case{"wss://foo:443/", "wss://foo/"}, Case{"httpa://foo:80/", "httpa://foo:80/"},
        Case{"http://f:b/c", std::nullopt}, Case{"http://f: /c", std::nullopt},
        Case{"http://f:999999/c", std::nullopt}, Case{"non-special://f:999999/c", std::nullopt},
        Case{"http://[1::2]:3:4", std::nullopt},
        // Hosts: IPv6 and IPv4 in their forms.
        Case{"http://[::127.0.0.1]", "http://[::7f00:1]/"},
        Case{"http://[0:0:0:0:0:0:13.1.68.3]", "http://[::d01:4403]/"},
        Case{"http://[2001::1]:80", "http://[2001::1]/"}, Case{"http://2001::1]", std::nullopt},
        Case{"http://[0::1]/", "http://[::1]/"}, Case{"http://[0:0::1]:3000", "http://[::1]:3000/"},
        Case{"http://[0000:0::7f00:1]", "http://[::7f00:1]/"},
        Case{"http://[1:0::]", "http://[1::]/"}, Case{"http://[::1.2.3.]", std::nullopt},
        Case{"http://[www.google.com]/", std::nullopt},
        Case{"http://192.0x00A80001", "http://192.168.0.1/"},
        Case{"http://%30%78%63%30%2e%30%32%35%30.01%2e", "http://192.168.0.1/"},
        Case{"http://\xEF\xBC\x90\xEF\xBC\xB8\xEF\xBD\x83\xEF\xBC\x90\xEF\xBC\x8E\xEF\xBC\x90"
             "\xEF\xBC\x92\xEF\xBC\x95\xEF\xBC\x90\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x91",
             "http://192.168.0.1/"},
        Case{"http://4294967295", "http://255.255.255.255/"}, Case{"http://256", "http://0.0.1.0/"},
        Case{"http://0x7f.0.0.0x7g", "http://0x7f.0.0.0x7g/"},
        Case{"http://192.168.0.257", std::nullopt}, Case{"http://0x100.2.3.4", std::nullopt},
        Case{"http://foo.0x4", std::nullopt}, Case{"http://0..0x300/", std::nullopt},
        Case{"http://\xF0\x9F\x92\xA9.123/", std::nullopt},
        Case{"http://10.0.0.xn--pokxncvks", std::nullopt}, Case{"http://./", "http://./"},
        Case{"http://../", "http://../"},
        // Domains through UTS #46, the standard's options.
        Case{"http://\xF0\x9F\x92\xA9.la", "http://xn--ls8h.la/"},
        Case{"http://xn--ls8h.la", "http://xn--ls8h.la/"},
        Case{"http://\xE2\x98\x95.example", "http://xn--53h.example/"},
        Case{"http://ab--c.\xC3\xBC.com", "http://ab--c.xn--tda.com/"},
        Case{"https://%e2%98%83", "https://xn--n3h/"},
        Case{"https://fa\xC3\x9F.ExAmPlE/", "https://xn--fa-hia.example/"},
        Case{"http://\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xBD\xA0\xE5\xA5\xBD", "http://xn--6qqa088eba/"},
        Case{"http://\xEF\xBC\xA7\xEF\xBD\x8F.com", "http://go.com/"},
        Case{"http://www.foo\xE3\x80\x82"
             "bar.com",
             "http://www.foo.bar.com/"},
        Case{"http://GOO\xE2\x80\x8B\xE2\x81\xA0\xEF\xBB\xBFgoo.com", "http://googoo.com/"},
        Case{"http://-x.example/", "http://-x.example/"},
        Case{"http://x-.example/", "http://x-.example/"},
        Case{"http://!\"$&'()*+,-.;=_`{}~/", "http://!\"$&'()*+,-.;=_`{}~/"},
        Case{"http://a..b/", "http://a..b/"},
        Case{"http://\xEF\xB7\x90zyx.com", std::nullopt},  // a noncharacter
        Case{"http://%ef%b7%90zyx.com", std::nullopt},
        Case{"http://\xEF\xBC\x85\xEF\xBC\x94\xEF\xBC\x91.com", std::nullopt},  // a wide "%41"
        Case{"http://\xC2\xAD/", std::nullopt},                                 // maps to nothing
        Case{"http://\xE2\x80\x8D.example", std::nullopt},  // a joiner out of context
        Case{"http://xn--1ug.example", std::nullopt},       // the same, encoded
        Case{"http://a.b.c.XN--pokxncvks", std::nullopt},
        Case{"http://xn--a.example", std::nullopt},
        Case{"http://0\xD7\x90.example", std::nullopt},  // a right-to-left label
        Case{"http://%zz%66%a.com", std::nullopt}, Case{"http://hello%00", std::nullopt},
        Case{"http://a<b", std::nullopt}, Case{"https://x x:12", std::nullopt},
        // Opaque hosts of other schemes stay as written, case and all.
        Case{"sc://\xC3\xB1", "sc://%C3%B1"},
        Case{"sc://fa\xC3\x9F.ExAmPlE/", "sc://fa%C3%9F.ExAmPlE/"},
        Case{"mirl-desktop://Onboarded?x=1", "mirl-desktop://Onboarded?x=1"},
        Case{"sc://%/", "sc://%/"}, Case{"sc://a b/", std::nullopt}, Case{"sc://a^b", std::nullopt},
        Case{"sc://@/", std::nullopt}, Case{"sc://:12/", std::nullopt},
        Case{"sc::a@example.net", "sc::a@example.net"},
        // Missing hosts.
        Case{"http://user:pass@/", std::nullopt}, Case{"http:@/www.example.com", std::nullopt},
        Case{"http://@:www.example.com", std::nullopt}, Case{"http:?x", std::nullopt},
        Case{"http://:@www.example.com", "http://www.example.com/"},
        // No scheme, no absolute URL.
        Case{"", std::nullopt}, Case{"x", std::nullopt}, Case{"/a/b", std::nullopt},
        Case{"\t   :foo.com   \n", std::nullopt}, Case{"1http://a", std::nullopt},
        // File URLs, the drive letter quirks and localhost.
        Case{"file:c:\\foo\\bar.html", "file:///c:/foo/bar.html"},
        Case{"  File:c|////foo\\bar.html", "file:///c:////foo/bar.html"},
        Case{"file://localhost/test", "file:///test"}, Case{"file://spider///", "file://spider///"},
        Case{"file:\\\\localhost//", "file:////"}, Case{"file:", "file:///"},
        Case{"file:///C:/../..", "file:///C:/"}, Case{"file://C|/x", "file:///C:/x"},
        Case{"file:/.//p", "file:////p"}, Case{"file://example:1/", std::nullopt}));

TEST(Url, OriginsOfWebSchemesOnly) {
  struct Origin {
    std::string input;
    std::optional<std::string> origin;
  };
  const std::vector<Origin> cases = {
      {"HTTPS://Example.COM:443/a?b#c", "https://example.com"},
      {"http://u:p@[::1]:8080/", "http://[::1]:8080"},
      {"ws://\xE2\x98\x95.example:80", "ws://xn--53h.example"},
      {"ftp://example.com:2121", "ftp://example.com:2121"},
      {"file:///etc/passwd", std::nullopt},
      {"blob:https://example.com/x", std::nullopt},
      {"mirl-desktop://onboarded", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_url(c.input)->origin(), c.origin) << c.input;
}

TEST(Url, HostKinds) {
  EXPECT_EQ(parse_url("http://0x7f.1")->host->kind, HostKind::ipv4);
  EXPECT_EQ(parse_url("http://[::1]")->host->kind, HostKind::ipv6);
  EXPECT_EQ(parse_url("http://127.example")->host->kind, HostKind::domain);
  EXPECT_EQ(parse_url("sc://127.0.0.1")->host->kind, HostKind::opaque);
  EXPECT_EQ(parse_url("sc://")->host->kind, HostKind::empty);
  EXPECT_EQ(parse_url("file:///x")->host->kind, HostKind::empty);
  EXPECT_FALSE(parse_url("mailto:x@y")->host);
}

}  // namespace
}  // namespace mirl::net
