#include "net/web_address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mirl {
namespace {

constexpr const char* kNotWebAddress = "That isn't a web address";
constexpr const char* kNotHttp = "Use an http or https address";

struct Accepted {
  std::string input;
  std::string origin;
};

class WebAddressAccepts : public ::testing::TestWithParam<Accepted> {};

TEST_P(WebAddressAccepts, GivesTheOrigin) {
  auto result = check_web_address(GetParam().input);
  ASSERT_TRUE(result.has_value()) << GetParam().input << " -> " << result.error();
  EXPECT_EQ(*result, GetParam().origin) << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    WebAddress, WebAddressAccepts,
    ::testing::Values(
        // The documented examples.
        Accepted{"localhost:3000", "http://localhost:3000"},
        Accepted{"  HTTPS://HomeBox:443/app?x=1  ", "https://homebox"},
        Accepted{"http://127.0.0.1:80/", "http://127.0.0.1"},
        Accepted{"http://[::1]:8080", "http://[::1]:8080"},
        // White space around the input, Unicode spaces included; tabs and newlines inside.
        Accepted{"\t\n example.com \r\n", "http://example.com"},
        Accepted{"\xC2\xA0https://example.com\xE3\x80\x80", "https://example.com"},
        Accepted{"ht\ttp://exa\nmple.co\rm:80\t81", "http://example.com:8081"},
        // Case, slashes and backslashes the way a browser reads them.
        Accepted{"HTTP://EXAMPLE.COM", "http://example.com"},
        // Inputs with "://" only further on reach the parser as they are.
        Accepted{"http:\\\\example.com\\path?to=a://b", "http://example.com"},
        Accepted{"http:example.com?to=a://b", "http://example.com"},
        Accepted{"http:/\\example.com#a://b", "http://example.com"},
        Accepted{"https:////example.com", "https://example.com"},
        Accepted{"http://example.com?q#f", "http://example.com"},
        Accepted{"http://ex%41mple.com", "http://example.com"},
        Accepted{"http://example.com.", "http://example.com."},
        // User info is dropped, up to the last '@'.
        Accepted{"http://user:pass@example.com:8080/x", "http://example.com:8080"},
        Accepted{"http://a@b@example.com", "http://example.com"},
        Accepted{"http://@example.com", "http://example.com"},
        Accepted{"http://example.com/a@b", "http://example.com"},
        // Ports: default ones dropped, others kept in decimal.
        Accepted{"http://example.com:0", "http://example.com:0"},
        Accepted{"http://example.com:65535", "http://example.com:65535"},
        Accepted{"http://example.com:00080", "http://example.com"},
        Accepted{"https://example.com:80", "https://example.com:80"},
        Accepted{"http://example.com:443", "http://example.com:443"},
        Accepted{"http://example.com:", "http://example.com"},
        // IPv4 in every form the standard reads.
        Accepted{"http://0x7f.1", "http://127.0.0.1"},
        Accepted{"http://2130706433", "http://127.0.0.1"},
        Accepted{"http://0177.0.0.1", "http://127.0.0.1"},
        Accepted{"http://127.1", "http://127.0.0.1"},
        Accepted{"http://10.0.65535", "http://10.0.255.255"},
        Accepted{"http://127.0.0.1.", "http://127.0.0.1"}, Accepted{"http://0x", "http://0.0.0.0"},
        Accepted{"http://0x10.0X20.0300.0", "http://16.32.192.0"},
        // IPv6, serialised with the longest zero run compressed and lower-case hex.
        Accepted{"http://[0:0:0:0:0:0:0:1]", "http://[::1]"},
        Accepted{"http://[2001:DB8:0:0:1:0:0:1]:443", "http://[2001:db8::1:0:0:1]:443"},
        Accepted{"http://[1:0:0:2:0:0:0:3]", "http://[1:0:0:2::3]"},
        Accepted{"http://[1:0:2:3:4:5:6:7]", "http://[1:0:2:3:4:5:6:7]"},
        Accepted{"http://[::ffff:192.168.0.1]", "http://[::ffff:c0a8:1]"},
        Accepted{"http://[::]", "http://[::]"},
        Accepted{"https://[fe80::]:443", "https://[fe80::]"},
        // Zero pieces written before "::" join the compressed run.
        Accepted{"http://[0::1]/", "http://[::1]"},
        Accepted{"http://[0:0::1]:3000", "http://[::1]:3000"},
        Accepted{"[0::1]:3000", "http://[::1]:3000"}, Accepted{"http://[1:0::2]", "http://[1::2]"},
        // International names in their ASCII form (UTS #46, non-transitional).
        Accepted{"http://ÜMLAUT.example", "http://xn--mlaut-jva.example"},
        Accepted{"bücher.example", "http://xn--bcher-kva.example"},
        Accepted{"http://faß.de", "http://xn--fa-hia.de"},
        Accepted{"http://b%C3%BCcher.example", "http://xn--bcher-kva.example"},
        Accepted{"http://XN--BCHER-KVA.example", "http://xn--bcher-kva.example"},
        // Hosts the URL Standard accepts although IDNA2008 would not: symbols, hyphens in the
        // third and fourth place, and percent-encoded names.
        Accepted{"http://\xF0\x9F\x92\xA9.la", "http://xn--ls8h.la"},
        Accepted{"http://\xE2\x98\x95.example", "http://xn--53h.example"},
        Accepted{"http://xn--ls8h.la", "http://xn--ls8h.la"},
        Accepted{"http://ab--c.\xC3\xBC.com", "http://ab--c.xn--tda.com"},
        Accepted{"https://%e2%98%83", "https://xn--n3h"},
        Accepted{"\xE2\x98\x83:8080/x", "http://xn--n3h:8080"},
        Accepted{"http://-lead.trail-.example", "http://-lead.trail-.example"},
        Accepted{"http://\xEF\xBC\xA7\xEF\xBD\x8F.com", "http://go.com"},
        Accepted{"http://www.foo\xE3\x80\x82"
                 "bar.com",
                 "http://www.foo.bar.com"},
        // Other characters a host may hold.
        Accepted{"http://a_b*c.example", "http://a_b*c.example"},
        Accepted{"mailto:me@example.com", "http://example.com"}));

struct Refused {
  std::string input;
  std::string error;
};

class WebAddressRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(WebAddressRefuses, WithTheRightText) {
  auto result = check_web_address(GetParam().input);
  ASSERT_FALSE(result.has_value()) << GetParam().input << " -> " << *result;
  EXPECT_EQ(result.error(), GetParam().error) << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    WebAddress, WebAddressRefuses,
    ::testing::Values(
        // The documented examples.
        Refused{"ftp://homebox", kNotHttp}, Refused{"", kNotWebAddress},
        Refused{"http://", kNotWebAddress}, Refused{"homebox/?next=ftp://x", kNotWebAddress},
        // Other schemes that parse.
        Refused{"FTP://homebox", kNotHttp}, Refused{"foo://bar", kNotHttp},
        Refused{"foo://", kNotHttp}, Refused{"ws://example.com", kNotHttp},
        Refused{"wss://example.com:443", kNotHttp}, Refused{"file:///etc/passwd", kNotHttp},
        Refused{"javascript://alert(1)", kNotHttp}, Refused{"data://text", kNotHttp},
        Refused{"ftp://\xE2\x98\x83", kNotHttp}, Refused{"ws://\xE2\x98\x83", kNotHttp},
        Refused{"wss://%e2%98%83", kNotHttp},
        // No scheme, or no absolute URL.
        Refused{"   ", kNotWebAddress}, Refused{"://example.com", kNotWebAddress},
        Refused{"1http://example.com", kNotWebAddress},
        Refused{"ht tp://example.com", kNotWebAddress},
        // Without "://" the input gets "http://" in front: "http:example.com" has the port
        // "example.com".
        Refused{"http:example.com", kNotWebAddress},
        // No host for a special scheme.
        Refused{"http:///", kNotWebAddress}, Refused{"http://?x", kNotWebAddress},
        Refused{"http://:80", kNotWebAddress}, Refused{"http://user@", kNotWebAddress},
        Refused{"http://user@/x", kNotWebAddress},
        // Bad ports.
        Refused{"http://example.com:65536", kNotWebAddress},
        Refused{"http://example.com:99999999999999999999", kNotWebAddress},
        Refused{"http://example.com:8o", kNotWebAddress},
        Refused{"http://example.com:-1", kNotWebAddress},
        Refused{"http://example.com:1:2", kNotWebAddress},
        // Hosts the standard refuses.
        Refused{"http://exa mple.com", kNotWebAddress}, Refused{"http://a<b", kNotWebAddress},
        Refused{"http://a%25b", kNotWebAddress}, Refused{"http://a%00b", kNotWebAddress},
        Refused{"http://a^b", kNotWebAddress}, Refused{"http://a|b", kNotWebAddress},
        Refused{"http://a\x7f.b", kNotWebAddress},
        Refused{"http://256.256.256.256", kNotWebAddress},
        Refused{"http://4294967296", kNotWebAddress}, Refused{"http://1.2.3.4.5", kNotWebAddress},
        Refused{"http://1..2", kNotWebAddress}, Refused{"http://09.1", kNotWebAddress},
        Refused{"http://foo.09", kNotWebAddress}, Refused{"http://foo.0x10", kNotWebAddress},
        Refused{"http://foo.1", kNotWebAddress}, Refused{"http://1.256.3", kNotWebAddress},
        Refused{"http://xn--abc.example", kNotWebAddress},
        Refused{"http://\xE2\x80\x8D.example", kNotWebAddress},
        Refused{"http://xn--1ug.example", kNotWebAddress},
        Refused{"http://\xEF\xB7\x90zyx.com", kNotWebAddress},
        Refused{"http://%ef%bc%85%ef%bc%94%ef%bc%91.com", kNotWebAddress},
        Refused{"http://0\xD7\x90.example", kNotWebAddress},
        Refused{"http://\xC2\xAD", kNotWebAddress}, Refused{"http://\xFF.example", kNotWebAddress},
        Refused{"http://%ff.example", kNotWebAddress},
        // IPv6 the standard refuses.
        Refused{"http://[::1", kNotWebAddress}, Refused{"http://[:1]", kNotWebAddress},
        Refused{"http://[1:2:3:4:5:6:7:8:9]", kNotWebAddress},
        Refused{"http://[1:2:3:4:5:6:7]", kNotWebAddress},
        Refused{"http://[1::2::3]", kNotWebAddress}, Refused{"http://[12345::]", kNotWebAddress},
        Refused{"http://[::1.2.3]", kNotWebAddress}, Refused{"http://[::01.2.3.4]", kNotWebAddress},
        Refused{"http://[::1%25eth0]", kNotWebAddress},
        Refused{std::string("http://[::1\0]", 13), kNotWebAddress},
        Refused{"http://[::1]x", kNotWebAddress}));

}  // namespace
}  // namespace mirl
