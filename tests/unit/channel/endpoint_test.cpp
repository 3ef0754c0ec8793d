// net.tcp addresses: what parses, into which parts, and what is refused.
#include "transport/channel/Endpoint.hpp"

#include <gtest/gtest.h>

#include "transport/Error.hpp"

namespace tessel::transport::channel {
namespace {

// Parse returns an error code, so false means success. The rows include the special cases: a
// scheme in capitals, a missing port that becomes 808, brackets taken off an IPv6 host, and a
// missing path that stays empty.
TEST(EndpointUri, ParsesHostPortAndPath) {
  struct Case {
    const char* text;
    const char* host;
    std::uint16_t port;
    const char* path;
  };
  const Case cases[] = {
      {"net.tcp://127.0.0.1:19001/APIService", "127.0.0.1", 19001, "/APIService"},
      {"net.tcp://terminal-3.plant.local:19001/APIServiceIO", "terminal-3.plant.local", 19001,
       "/APIServiceIO"},
      {"NET.TCP://localhost/APIService", "localhost", 808, "/APIService"},
      {"net.tcp://[::1]:65535/a/b", "::1", 65535, "/a/b"},
      {"net.tcp://host:1", "host", 1, ""},
  };
  for (const auto& c : cases) {
    EndpointUri e;
    ASSERT_FALSE(EndpointUri::Parse(c.text, e)) << c.text;
    // The text is kept as written, capitals and brackets included; only the parts are normalised.
    EXPECT_EQ(e.uri, c.text);
    EXPECT_EQ(e.host, c.host);
    EXPECT_EQ(e.port, c.port);
    EXPECT_EQ(e.path, c.path);
  }
}

TEST(EndpointUri, RefusesWhatIsNoNetTcpAddress) {
  // The port rows sit on both sides of the valid range 1 to 65535, with 0 and 65536 just outside
  // it.
  const char* cases[] = {
      "",
      "http://127.0.0.1:19001/APIService",
      "net.tcp://",
      "net.tcp://:19001/APIService",
      "net.tcp://host:/x",
      "net.tcp://host:0/x",
      "net.tcp://host:65536/x",
      "net.tcp://host:12a/x",
      "net.tcp://host:1234567/x",
      "net.tcp://ho st:1/x",
      "net.tcp://user@host:1/x",
      "net.tcp://[::1/x",
      "net.tcp://[]:1/x",
      "net.tcp://host:1/x y",
      "net.tcp://host;rm -rf:1/x",
      "net.tcp://[10.0.0.5:19001]:1/x",
      "net.tcp://[::1::2]:1/x",
  };
  for (const char* text : cases) {
    EndpointUri e;
    // A mark in the output, to show that a failed parse leaves the caller's object untouched
    // instead of half filled.
    e.host = "unchanged";
    EXPECT_EQ(EndpointUri::Parse(text, e), WireErrc::InvalidAddress) << text;
    EXPECT_EQ(e.host, "unchanged");
  }
}

TEST(EndpointUri, AHostTextIsAHostAlone) {
  for (const char* host : {"10.0.0.5", "terminal-3.plant.local", "localhost", "::1", "[::1]",
                           "fe80::1%eth0", "[2001:db8::7]", "my_host"}) {
    EXPECT_TRUE(IsHostText(host)) << host;
  }
  for (const char* host :
       {"", "10.0.0.5/x", "10.0.0.5:19001", "host\\share", "net.tcp://host", "http:host",
        "user@host", "host?x", "[::1]:80", "[10.0.0.5]", "[]", "fe80::1%", "::1/x", "ho st"}) {
    EXPECT_FALSE(IsHostText(host)) << host;
  }
}

}  // namespace
}  // namespace tessel::transport::channel
