#include "platform/http/router.h"

#include <gtest/gtest.h>

#include "platform/http/recorder.h"

namespace platform::http {
namespace {

// A handler that answers with its name and the parameters it got.
Handler Named(std::string name) {
  return [name](Request& r, ResponseWriter& w) {
    std::string body = name;
    for (const auto& [k, v] : r.Params()) body += " " + k + "=" + v;
    (void)w.Write(body);
  };
}

struct Served {
  int status;
  std::string body;
  Header headers;
};

Served Serve(const Router& router, std::string method, std::string target) {
  auto r = Request::New(std::move(method), std::move(target));
  EXPECT_TRUE(r);
  ResponseRecorder w;
  router.Serve(*r, w);
  return {w.StatusCode(), w.Body(), w.SentHeaders()};
}

TEST(RouterTest, PicksTheMostSpecificRoute) {
  Router router;
  ASSERT_TRUE(router.Handle("/api/v1/ping", Named("ping")));
  ASSERT_TRUE(router.HandlePrefix("/api/v3/p2p/", Named("tracker")));
  ASSERT_TRUE(router.Handle("/api/v3/p2p/configuration", Named("config")));
  ASSERT_TRUE(router.HandlePrefix("/api/v3/p2p/tracker/", Named("deeper")));
  ASSERT_TRUE(router.Handle("/v2/:name/manifests/:ref", Named("manifest")));
  ASSERT_TRUE(router.Handle("/v2/library/manifests/:ref", Named("library")));
  ASSERT_TRUE(router.Handle("/v2/*any", Named("v2")));
  ASSERT_TRUE(router.Handle("/api/v1/peer/download/*filename", Named("download")));

  struct Case {
    std::string target;
    std::string body;
  };
  const Case cases[] = {
      {"/api/v1/ping", "ping"},
      {"/api/v1/ping?x=1&y=2", "ping"},         // the query plays no part
      {"/api/v3/p2p/configuration", "config"},  // exact wins over the prefix
      {"/api/v3/p2p/configuration/x", "tracker"},
      {"/api/v3/p2p/", "tracker"},
      {"/api/v3/p2p/tracker/peers", "deeper"},  // the longer prefix wins
      {"/v2/ubuntu/manifests/22.04", "manifest name=ubuntu ref=22.04"},
      {"/v2/library/manifests/1", "library ref=1"},  // a literal beats a parameter
      {"/v2/ubuntu/blobs/sha", "v2 any=/ubuntu/blobs/sha"},
      {"/v2//manifests/1", "v2 any=//manifests/1"},  // parameters are never empty
      {"/api/v1/peer/download/repo/a%20b.jar", "download filename=/repo/a b.jar"},
      {"/api/v1/peer/download/", "download filename=/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Served s = Serve(router, "GET", c.target);
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.body, c.body);
  }
  for (std::string target :
       {"/api/v1/ping/", "/api/v3/p2p", "/api/v1/peer/download", "/nothing", "/"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(Serve(router, "GET", target).status, 404);
  }
}

TEST(RouterTest, ThePrefixSlashTakesWhatNoOtherRouteTakes) {
  Router router;
  ASSERT_TRUE(router.HandlePrefix("/", Named("all")));
  ASSERT_TRUE(router.Handle("/api/v1/ping", Named("ping")));
  for (auto [target, body] : {std::pair{"/", "all"}, {"/a/b?c", "all"}, {"/api/v1/ping", "ping"}}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(Serve(router, "GET", target).body, body);
  }
}

TEST(RouterTest, DefaultNotFoundIsTheNineteenByteText) {
  Router router;
  Served s = Serve(router, "DELETE", "/x");
  EXPECT_EQ(s.status, 404);
  EXPECT_EQ(s.body, "404 page not found\n");
  EXPECT_EQ(s.body.size(), 19u);
  EXPECT_EQ(s.headers.Get("Content-Type"), "text/plain; charset=utf-8");

  router.SetNotFound([](Request&, ResponseWriter& w) {
    w.SetStatus(404);
    (void)w.Write("gone");
  });
  EXPECT_EQ(Serve(router, "GET", "/x").body, "gone");
}

TEST(RouterTest, MethodsOfRoutes) {
  Router router;
  ASSERT_TRUE(router.Handle("/any", Named("any")));
  ASSERT_TRUE(router.Handle("GET", "/r", Named("get")));
  ASSERT_TRUE(router.Handle("POST", "/r", Named("post")));
  ASSERT_TRUE(router.Handle("GET", "/p/:id", Named("get-param")));
  ASSERT_TRUE(router.Handle("/p/*rest", Named("fallback")));

  for (std::string method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD"}) {
    EXPECT_EQ(Serve(router, method, "/any").body, "any") << method;
  }
  EXPECT_EQ(Serve(router, "GET", "/r").body, "get");
  EXPECT_EQ(Serve(router, "HEAD", "/r").body, "get");
  EXPECT_EQ(Serve(router, "POST", "/r").body, "post");
  EXPECT_EQ(Serve(router, "PUT", "/r").status, 404);
  // A route without the method leaves the request to a less specific one.
  EXPECT_EQ(Serve(router, "GET", "/p/1").body, "get-param id=1");
  EXPECT_EQ(Serve(router, "POST", "/p/1").body, "fallback rest=/1");

  Router strict(Router::Options{.method_not_allowed = true});
  ASSERT_TRUE(strict.Handle("GET", "/r", Named("get")));
  ASSERT_TRUE(strict.Handle("POST", "/r", Named("post")));
  Served s = Serve(strict, "PUT", "/r");
  EXPECT_EQ(s.status, 405);
  EXPECT_EQ(s.headers.Get("Allow"), "GET, POST");
}

TEST(RouterTest, RegistrationRules) {
  Router router;
  EXPECT_FALSE(router.Handle("no-slash", Named("x")));
  EXPECT_FALSE(router.Handle("/a/*", Named("x")));
  EXPECT_FALSE(router.Handle("/a/*x/b", Named("x")));
  EXPECT_FALSE(router.Handle("/a/:/b", Named("x")));
  EXPECT_FALSE(router.Handle("/a/b*x", Named("x")));
  EXPECT_FALSE(router.HandlePrefix("/no-trailing-slash", Named("x")));
  EXPECT_FALSE(router.Handle("", "/x", Named("x")));
  EXPECT_FALSE(router.Handle("/x", nullptr));

  // A second registration of a pattern and method replaces the first.
  ASSERT_TRUE(router.Handle("/dup", Named("first")));
  ASSERT_TRUE(router.Handle("/dup", Named("second")));
  ASSERT_TRUE(router.Handle("/d/:id", Named("first")));
  ASSERT_TRUE(router.Handle("/d/:id", Named("second")));
  EXPECT_EQ(Serve(router, "GET", "/dup").body, "second");
  EXPECT_EQ(Serve(router, "GET", "/d/1").body, "second id=1");
}

TEST(RouterTest, FilterRefusesWithJsonAndMiddlewareOrder) {
  std::vector<std::string> trace;
  auto mark = [&trace](std::string name) -> Middleware {
    return [&trace, name](Handler next) -> Handler {
      return [&trace, name, next](Request& r, ResponseWriter& w) {
        trace.push_back(name);
        next(r, w);
      };
    };
  };
  Middleware auth = Filter([](Request& r, ResponseWriter& w) {
    if (!r.HeaderValue("Authorization").empty()) return true;
    w.SetStatus(401);
    (void)w.Write(R"({"errors":[{"status":401,"message":"authentication is required"}]})");
    return false;
  });

  Router router;
  router.Use(mark("outer"));
  router.Use(mark("inner"));
  RouteGroup api = router.Group("/api/v1", {auth, mark("group")});
  ASSERT_TRUE(api.Handle("/replicate", Named("replicate")));
  ASSERT_TRUE(api.Group("/bulk/").Handle("/upload", Named("upload")));
  ASSERT_TRUE(router.Handle("/api/v1/ping", Named("ping")));

  Served refused = Serve(router, "POST", "/api/v1/replicate");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"errors":[{"status":401,"message":"authentication is required"}]})");
  EXPECT_EQ(trace, (std::vector<std::string>{"outer", "inner"}));

  trace.clear();
  Header headers;
  headers.Set("Authorization", "Bearer t");
  auto r = Request::New("POST", "/api/v1/bulk/upload", headers);
  ResponseRecorder w;
  router.Serve(*r, w);
  EXPECT_EQ(w.Body(), "upload");
  EXPECT_EQ(trace, (std::vector<std::string>{"outer", "inner", "group"}));

  // Router-wide middleware runs for unknown paths too; the group's does not.
  trace.clear();
  EXPECT_EQ(Serve(router, "GET", "/api/v1/ping").body, "ping");
  EXPECT_EQ(Serve(router, "GET", "/unknown").status, 404);
  EXPECT_EQ(trace, (std::vector<std::string>{"outer", "inner", "outer", "inner"}));
}

TEST(RouterTest, RawPathMatchingKeepsEscapedSlashInOneSegment) {
  Router raw(Router::Options{.match_raw_path = true});
  ASSERT_TRUE(raw.Handle("/v2/:name/tags/list", Named("tags")));
  ASSERT_TRUE(raw.Handle("/download/*file", Named("download")));
  EXPECT_EQ(Serve(raw, "GET", "/v2/library%2Fubuntu/tags/list").body, "tags name=library/ubuntu");
  EXPECT_EQ(Serve(raw, "GET", "/download/a%2Fb/c%20d").body, "download file=/a/b/c d");

  Router decoded;
  ASSERT_TRUE(decoded.Handle("/v2/:name/tags/list", Named("tags")));
  EXPECT_EQ(Serve(decoded, "GET", "/v2/library%2Fubuntu/tags/list").status, 404);
}

TEST(RouterTest, TrailingSlashRedirect) {
  Router router(Router::Options{.redirect_trailing_slash = true});
  ASSERT_TRUE(router.Handle("/a", Named("a")));
  ASSERT_TRUE(router.Handle("/b/", Named("b")));

  Served get = Serve(router, "GET", "/a/?x=1");
  EXPECT_EQ(get.status, 301);
  EXPECT_EQ(get.headers.Get("Location"), "/a?x=1");
  Served post = Serve(router, "POST", "/b");
  EXPECT_EQ(post.status, 307);
  EXPECT_EQ(post.headers.Get("Location"), "/b/");
  EXPECT_EQ(Serve(router, "GET", "/c/").status, 404);
}

TEST(RouterTest, RequestLogLine) {
  std::vector<std::string> lines;
  Router router;
  router.Use(RequestLog([&lines](std::string_view line) { lines.emplace_back(line); }));
  ASSERT_TRUE(router.Handle("/ok", Named("ok")));
  ASSERT_TRUE(
      router.Handle("/boom", [](Request&, ResponseWriter&) { throw std::runtime_error("boom"); }));

  auto r = Request::New("GET", "/ok?a=b");
  r->SetRemote("10.0.0.7", 5000);
  ResponseRecorder w;
  router.Serve(*r, w);
  EXPECT_THROW(Serve(router, "POST", "/boom"), std::runtime_error);
  Serve(router, "GET", "/none");

  ASSERT_EQ(lines.size(), 3u);
  // "[HTTP] 2024/01/02 - 15:04:05 | 200 |      1.234µs |        10.0.0.7 | GET     \"/ok?a=b\"\n"
  EXPECT_TRUE(lines[0].starts_with("[HTTP] ")) << lines[0];
  EXPECT_NE(lines[0].find(" | 200 | "), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" |        10.0.0.7 | GET     \"/ok?a=b\"\n")) << lines[0];
  EXPECT_NE(lines[1].find(" | 500 | "), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" | 404 | "), std::string::npos) << lines[2];
}

// The options a front sets where it answers like a stricter router: HEAD is no GET, any-method
// routes take a fixed list, and the not-found text stands bare.
TEST(RouterTest, StrictOptions) {
  Router router(Router::Options{.match_raw_path = true,
                                .redirect_trailing_slash = true,
                                .head_from_get = false,
                                .any_methods = {"GET", "POST", "HEAD"},
                                .redirect_for_every_method = true,
                                .bare_not_found = true});
  ASSERT_TRUE(router.Handle("GET", "/ping", Named("ping")));
  ASSERT_TRUE(router.Handle("/any/*rest", Named("any")));

  struct Case {
    std::string method, target;
    int status;
    std::string location;
  };
  const Case cases[] = {
      {"GET", "/ping", 200, ""},
      {"HEAD", "/ping", 404, ""},
      {"POST", "/ping", 404, ""},
      {"GET", "/ping/", 301, "/ping"},
      {"HEAD", "/ping/", 307, "/ping"},  // to a route of another method
      {"POST", "/ping/", 307, "/ping"},
      {"HEAD", "/any/x", 200, ""},
      {"BREW", "/any/x", 404, ""},  // outside the any-method list
      {"POST", "/any", 307, "/any/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Served s = Serve(router, c.method, c.target);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.headers.Get("Location"), c.location);
  }
  Served none = Serve(router, "GET", "/nothing");
  EXPECT_EQ(none.body, "404 page not found");
  EXPECT_EQ(none.headers.Get("Content-Type"), "text/plain");
}

TEST(RouterTest, RecoveryAnswers500OrPassesACommittedReplyOn) {
  std::vector<std::string> reports;
  Router router;
  router.Use(Recovery([&reports](std::string_view report) { reports.emplace_back(report); }));
  ASSERT_TRUE(router.Handle("/early", [](Request&, ResponseWriter&) {
    throw std::runtime_error("early fault");
  }));
  ASSERT_TRUE(router.Handle("/late", [](Request&, ResponseWriter& w) {
    (void)w.WriteHeader(200);
    throw std::runtime_error("late fault");
  }));

  Served early = Serve(router, "GET", "/early");
  EXPECT_EQ(early.status, 500);
  EXPECT_EQ(early.body, "");
  EXPECT_THROW(Serve(router, "GET", "/late"), std::runtime_error);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[0].find("early fault"), std::string::npos) << reports[0];
  EXPECT_NE(reports[1].find("late fault"), std::string::npos) << reports[1];
}

}  // namespace
}  // namespace platform::http
