#include "p2p/common/handler/internal_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "p2p/common/errors/http_errors.h"
#include "p2p/common/logging/logging.h"
#include "platform/http/server.h"
#include "platform/http/testing/client.h"

namespace p2p::common::handler {
namespace {

namespace http = platform::http;

class InternalContextTest : public ::testing::Test {
 protected:
  void Serve(std::vector<InternalHandler> chain) {
    auto router = std::make_shared<http::Router>();
    ASSERT_TRUE(router->Handle("/files/:name", CastContext(std::move(chain))));
    server_ = http::NewServer({.host = "127.0.0.1", .port = 0}, http::AsHandler(router));
    ASSERT_TRUE(server_->Start());
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
    if (serving_.joinable()) serving_.join();
  }
  http::testing::Reply Get(const std::string& path) {
    auto reply =
        http::testing::Fetch("GET", "http://127.0.0.1:" + std::to_string(server_->port()) + path);
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? *reply : http::testing::Reply{};
  }

  http::ServerPtr server_;
  std::thread serving_;
};

TEST_F(InternalContextTest, ChainStoreParamsAndQuery) {
  std::atomic<int> after = 0;
  Serve({
      [&](InternalContext& c) {
        c.Set("traceid", std::string("<t&1>"));
        c.Next();
        ++after;  // runs once the rest of the chain is done
      },
      [](InternalContext& c) {
        auto* r = std::any_cast<http::Request*>(c.Value(0));
        auto trace = c.Value(std::string("traceid"));
        EXPECT_FALSE(c.Value(1).has_value());
        EXPECT_FALSE(c.Get("absent").has_value());
        EXPECT_FALSE(c.Deadline().has_value());
        // Usable as a request context: the logger's trace id comes from the store.
        const commons::Context& asRequest = c;
        EXPECT_FALSE(asRequest.Done());
        EXPECT_FALSE(asRequest.Deadline().has_value());
        c.JSON(200, {{"same", r == &c.Request()},
                     {"logged", ExtractTraceId(c)},
                     {"trace", std::any_cast<std::string>(trace)},
                     {"name", c.Param("name")},
                     {"q", c.Query("q")},
                     {"missing", c.Query("none")}});
      },
  });
  auto reply = Get("/files/a.bin?q=first&q=second");
  EXPECT_EQ(reply.status, 200);
  // JSON replies are written as error bodies are: HTML-safe.
  EXPECT_EQ(reply.body,
            R"({"logged":"\u003ct\u00261\u003e","missing":"","name":"a.bin","q":"first",)"
            R"("same":true,"trace":"\u003ct\u00261\u003e"})");
  // The reply can reach the client before the middleware's code after Next() has run.
  for (int i = 0; i < 500 && after.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(after.load(), 1);
}

TEST_F(InternalContextTest, AbortStopsTheChainAndStatusesMount) {
  int reached = 0;
  Serve({
      [](InternalContext& c) {
        if (c.Query("deny") == "1") {
          c.AbortWithStatus(401);
          return;
        }
        if (c.Query("missing") == "1") {
          errors::MountResponseStatus(c, commons::Unexpected(errors::NotFoundError(
                                     commons::Error(commons::kinds::kUnknown, "no such file"))));
          commons::Error recorded =
              c.AbortWithError(404, commons::Error(commons::kinds::kUnknown, "no such file"));
          EXPECT_EQ(recorded.message(), "no such file");
          EXPECT_EQ(c.Errors().size(), 1u);
          (void)c.ResponseWriter().Write("gone");
        }
      },
      [&](InternalContext& c) {
        ++reached;
        c.Status(204);
      },
  });
  EXPECT_EQ(Get("/files/x?deny=1").status, 401);
  EXPECT_EQ(Get("/files/x?missing=1").status, 404);
  EXPECT_EQ(reached, 0);
  EXPECT_EQ(Get("/files/x").status, 204);
  EXPECT_EQ(reached, 1);
}

}  // namespace
}  // namespace p2p::common::handler
