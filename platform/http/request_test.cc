#include "platform/http/request.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

TEST(RequestTest, SplitsTargetIntoPathAndQuery) {
  struct Case {
    std::string method;
    std::string target;
    std::string path;
    std::string raw_path;
    std::string raw_query;
    std::string host;
  };
  const Case cases[] = {
      {"GET", "/api/v1/ping", "/api/v1/ping", "/api/v1/ping", "", "h"},
      {"GET", "/a%20b/c?x=1", "/a b/c", "/a%20b/c", "x=1", "h"},
      // Decoded once: an escaped percent stays escaped, an escaped slash becomes a slash.
      {"GET", "/a%252F/b%2Fc", "/a%2F/b/c", "/a%252F/b%2Fc", "", "h"},
      {"GET", "/p?", "/p", "/p", "", "h"},
      {"GET", "/p?a?b", "/p", "/p", "a?b", "h"},
      {"GET", "http://depot:8081/x/y?q=2", "/x/y", "/x/y", "q=2", "depot:8081"},
      {"GET", "http://depot:8081", "/", "/", "", "depot:8081"},
      {"CONNECT", "depot:443", "", "", "", "depot:443"},
      {"OPTIONS", "*", "*", "*", "", "h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Header headers;
    headers.Set("Host", "h");
    auto r = Request::New(c.method, c.target, headers);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Target(), c.target);
    EXPECT_EQ(r->Path(), c.path);
    EXPECT_EQ(r->RawPath(), c.raw_path);
    EXPECT_EQ(r->RawQuery(), c.raw_query);
    EXPECT_EQ(r->Host(), c.host);
  }
}

TEST(RequestTest, MalformedPathEscapeIsRefused) {
  for (std::string target : {"/a%zz", "/a%2", "/a%"}) {
    auto r = Request::New("GET", target);
    ASSERT_FALSE(r) << target;
    EXPECT_NE(r.error().message().find("invalid URL escape"), std::string::npos);
  }
}

TEST(RequestTest, QueryParametersDecodeAndSkipBadPairs) {
  auto r = Request::New("GET", "/p?a=1&b=x+y%21&a=2&bad=%zz&&flag&c=%3D&semi=1;2");
  ASSERT_TRUE(r);
  QueryValues want = {{"a", {"1", "2"}}, {"b", {"x y!"}}, {"flag", {""}}, {"c", {"="}}};
  EXPECT_EQ(r->Query(), want);
  EXPECT_EQ(r->QueryValue("a"), "1");
  EXPECT_EQ(r->QueryValue("missing"), "");
}

TEST(RequestTest, RemoteAddressParamsAndBody) {
  auto r = Request::New("POST", "/p", {}, std::make_unique<commons::io::StringReader>("body"));
  ASSERT_TRUE(r);
  r->SetRemote("127.0.0.1", 4242);
  EXPECT_EQ(r->RemoteAddr(), "127.0.0.1:4242");
  r->SetRemote("::1", 80);
  EXPECT_EQ(r->RemoteAddr(), "[::1]:80");
  EXPECT_EQ(r->ContentLength(), -1);

  r->SetParams({{"name", "lib/x"}, {"ref", "1.0"}});
  EXPECT_EQ(r->Param("ref"), "1.0");
  EXPECT_EQ(r->Param("none"), "");

  char buf[16];
  auto n = commons::io::ReadFull(r->Body(), buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "body");

  auto empty = Request::New("GET", "/");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->ContentLength(), 0);
  auto m = empty->Body().Read(buf);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, 0u);
}

}  // namespace
}  // namespace platform::http
