#include "p2p/common/authentication/proxy_forwarder.h"

#include <gtest/gtest.h>

namespace p2p::common::authentication {
namespace {

using commons::http::header::Header;

TEST(ProxyForwarderTest, Join) {
  EXPECT_EQ(Join("a/", "/b"), "a/b");
  EXPECT_EQ(Join("a", "b"), "a/b");
  EXPECT_EQ(Join("a//", "//b"), "a///b");
  EXPECT_EQ(Join("", "/api"), "/api");
  EXPECT_EQ(Join("/base/", "/api/security/token/path"), "/base/api/security/token/path");
  EXPECT_EQ(Join("/base", "/api/security/token/path"), "/base/api/security/token/path");
}

TEST(ProxyForwarderTest, HeaderConversion) {
  Header http;
  http.Add("Accept", "a");
  http.Add("Accept", "b");
  http.Add("x-thing", "t");
  auto records = HttpHeaderToGrpc(http);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].key(), "Accept");
  EXPECT_EQ(records[0].value_size(), 2);
  ProxyHeaders wire(records.begin(), records.end());
  EXPECT_EQ(GrpcHeadersToHttp(wire), http);

  ProxyHeaders mixed;
  auto add = [&](std::string key, std::vector<std::string> values) {
    ProxyHeader* h = mixed.Add();
    h->set_key(key);
    for (auto& v : values) h->add_value(v);
  };
  add("content-type", {"application/json"});
  add("x-a", {"1", "2"});
  add("X-A", {"3"});
  add("empty", {});
  Header back = GrpcHeadersToHttp(mixed);
  EXPECT_EQ(back.Values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(back.Values("X-A"), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(back.size(), 2u);
}

TEST(ProxyForwarderTest, FramingHeaders) {
  for (const char* name : {"Host", "content-length", "Transfer-Encoding", "CONNECTION", "Keep-Alive",
                           "TE", "Trailer", "Upgrade", "Proxy-Authorization", "proxy-connection"}) {
    EXPECT_TRUE(FramingHeader(name)) << name;
  }
  for (const char* name : {"Authorization", "Content-Type", "Content-Encoding", "Proxied", "Te-X"}) {
    EXPECT_FALSE(FramingHeader(name)) << name;
  }
  Header h;
  h.Add("Content-Length", "5");
  h.Add("Transfer-Encoding", "chunked");
  h.Add("Content-Encoding", "gzip");
  EXPECT_EQ(WithoutFramingHeaders(h, false).size(), 1u);
  Header kept = WithoutFramingHeaders(h, true);
  EXPECT_EQ(kept.Get("Content-Length"), "5");
  EXPECT_EQ(kept.Get("Transfer-Encoding"), "");
}

TEST(ProxyForwarderTest, HeadersThatConnectionNamesAreDropped) {
  Header h;
  h.Add("Connection", "x-hop, Keep-Alive");
  h.Add("Connection", " X-Other ,,");
  h.Add("X-Hop", "1");
  h.Add("X-Other", "2");
  h.Add("X-Kept", "3");
  Header out = WithoutFramingHeaders(h, false);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(out.Get("X-Kept"), "3");
  // A named Content-Length goes even where the framing list would keep it.
  Header named;
  named.Add("Connection", "content-length");
  named.Add("Content-Length", "5");
  EXPECT_TRUE(WithoutFramingHeaders(named, true).empty());
}

}  // namespace
}  // namespace p2p::common::authentication
