#include "access/client/rest/client_base.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "access/client/models/json_fields.h"
#include "access/client/testing/scripted_server_testutil.h"
#include "commons/base/context_testutil.h"

namespace access_client::rest {
namespace {

using ::access_client::testing::ScriptedServer;
using ::access_client::testing::SeenRequest;
using Header = commons::http::header::Header;

using commons::testutil::kBg;

struct Record {
  std::string Name = "kept";
  int Count = 7;
};

void from_json(const nlohmann::json& j, Record& r) {
  models::ReadIfPresent(j, "name", r.Name);
  models::ReadIfPresent(j, "count", r.Count);
}

class ClientBaseTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetHttpClientsForTest(); }
  void TearDown() override { ResetHttpClientsForTest(); }
};

TEST_F(ClientBaseTest, RepliesDecodeIntoTheTargetOrBecomeAccessErrors) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    bool text;  // a text target, else a record
    // Success: the target afterwards.
    std::string wantName = "kept";
    int wantCount = 7;
    std::string wantText = "before";
    // Failure: the record the error carries (none for a failure without a reply record).
    bool fails = false;
    std::optional<models::AccessErrors> wantErrors{};
  };
  std::vector<Case> cases = {
      {.name = "empty body keeps the record", .status = 200, .body = "", .text = false},
      {.name = "empty body keeps the text", .status = 200, .body = "", .text = true},
      {.name = "unknown keys ignored, absent ones kept",
       .status = 200,
       .body = R"({"count":3,"other":[1]})",
       .text = false,
       .wantCount = 3},
      {.name = "399 is a reply",
       .status = 399,
       .body = R"({"name":"n"})",
       .text = false,
       .wantName = "n"},
      {.name = "OK into a text", .status = 200, .body = "OK", .text = true, .wantText = "OK"},
      {.name = "a JSON string into a text",
       .status = 200,
       .body = R"("quoted")",
       .text = true,
       .wantText = "quoted"},
      {.name = "OK into a record fails to decode",
       .status = 200,
       .body = "OK",
       .text = false,
       .fails = true},
      {.name = "non-JSON 500",
       .status = 500,
       .body = "<html>oops</html>",
       .text = false,
       .fails = true,
       .wantErrors = models::AccessErrors{500, {}}},
      {.name = "status_code in the body wins",
       .status = 500,
       .body = R"({"status_code":502})",
       .text = false,
       .fails = true,
       .wantErrors = models::AccessErrors{502, {}}},
      {.name = "empty 404",
       .status = 404,
       .body = "",
       .text = true,
       .fails = true,
       .wantErrors = models::AccessErrors{404, {}}},
      {.name = "listed errors",
       .status = 401,
       .body = R"({"errors":[{"code":"A","message":"B"}]})",
       .text = false,
       .fails = true,
       .wantErrors = models::AccessErrors{401, {{"A", "B", ""}}}},
  };
  auto rest = NewAccessClientBase();
  for (const Case& c : cases) {
    ScriptedServer server(ScriptedServer::Reply(c.status, c.body));
    Record record;
    std::string text = "before";
    TargetPtr target = c.text ? Into(text) : Into(record);
    auto found = rest->Find(kBg, server.Url("/api/v1/x"), *HttpClient()->Build(), {}, target.get());
    if (!c.fails) {
      ASSERT_TRUE(found) << c.name << ": " << found.error().message();
      EXPECT_EQ(record.Name, c.wantName) << c.name;
      EXPECT_EQ(record.Count, c.wantCount) << c.name;
      EXPECT_EQ(text, c.wantText) << c.name;
      continue;
    }
    ASSERT_FALSE(found) << c.name;
    const models::AccessErrors* errors = models::FindAccessErrors(found.error());
    if (!c.wantErrors) {
      EXPECT_EQ(errors, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(errors, nullptr) << c.name << ": " << found.error().message();
    EXPECT_EQ(*errors, *c.wantErrors) << c.name;
    EXPECT_EQ(found.error().message(), c.wantErrors->Error()) << c.name;
  }
}

TEST_F(ClientBaseTest, TheListedErrorReadsAsTheAccessServiceSentIt) {
  ScriptedServer server(ScriptedServer::Reply(401, R"({"errors":[{"code":"A","message":"B"}]})"));
  auto found =
      NewAccessClientBase()->Find(kBg, server.Url("/"), *HttpClient()->Build(), {}, nullptr);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(),
            "statusCode: 401,\n models.AccessError{Code:\"A\", Message:\"B\", Detail:\"\"}\n\n");
}

TEST_F(ClientBaseTest, EachOperationSendsItsMethodAndContentType) {
  ScriptedServer server(ScriptedServer::Reply(200, R"({"count":1})"));
  auto rest = NewAccessClientBase();
  auto http = HttpClient()->Build();
  const std::string url = server.Url("/op");
  Record record;
  struct Case {
    std::function<commons::Status()> call;
    std::string method;
    std::string contentType;
    std::string body;
  };
  std::vector<Case> cases = {
      {[&] { return rest->Create(kBg, url, *http, {}, "text/plain", "c", Into(record).get()); },
       "POST", "text/plain", "c"},
      {[&] { return rest->Find(kBg, url, *http, {}, nullptr); }, "GET", "application/json", ""},
      {[&] {
         auto target = Into(record);
         return rest->Replace(kBg, url, *http, {}, "r", *target);
       },
       "PUT", "application/json", "r"},
      {[&] { return rest->Update(kBg, url, *http, {}, "u", nullptr); }, "PATCH", "application/json",
       "u"},
      {[&] { return rest->Delete(kBg, url, *http, {}); }, "DELETE", "application/json", ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto done = cases[i].call();
    ASSERT_TRUE(done) << cases[i].method << ": " << done.error().message();
    const SeenRequest seen = server.Requests().at(i);
    EXPECT_EQ(seen.method, cases[i].method);
    EXPECT_EQ(seen.headers.Get("Content-Type"), cases[i].contentType) << cases[i].method;
    EXPECT_EQ(seen.body, cases[i].body) << cases[i].method;
  }
  EXPECT_EQ(record.Count, 1);
}

TEST_F(ClientBaseTest, TheTraceHeaderIsAddedOnlyWhereTheMapHasNoValueAndTheContextHasAnId) {
  ScriptedServer server(ScriptedServer::Reply(200, ""));
  const commons::Context traced =
      commons::WithValue(kBg, std::string(traceid_appender::kUberTraceId), std::string("ctx-id"));
  struct Case {
    std::string name;
    bool supplier;
    commons::Context ctx;
    std::optional<std::string> given;
    std::string want;  // empty: no header
  };
  std::vector<Case> cases = {
      {"a value in the map is kept", true, traced, "given-id", "given-id"},
      {"an empty value is replaced", true, traced, "", "ctx-id"},
      {"added from the context", true, traced, std::nullopt, "ctx-id"},
      {"none without an id", true, kBg, std::nullopt, ""},
      {"none without a supplier", false, traced, std::nullopt, ""},
  };
  auto http = HttpClient()->Build();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    auto rest = c.supplier
                    ? NewAccessClientBaseWithTraceId(traceid_appender::DefaultTraceIdSupplier())
                    : NewAccessClientBase();
    Header headers;
    if (c.given) headers.Set("uber-trace-id", *c.given);
    ASSERT_TRUE(rest->Find(c.ctx, server.Url("/t"), *http, headers, nullptr)) << c.name;
    const SeenRequest seen = server.Requests().at(i);
    EXPECT_EQ(seen.headers.Get("Uber-Trace-Id"), c.want) << c.name;
    EXPECT_EQ(seen.headers.Values("Uber-Trace-Id").size(), c.want.empty() ? 0u : 1u) << c.name;
  }
}

// Each operation ends at the caller's deadline, or when the caller cancels, while the server sits
// on the request.
TEST_F(ClientBaseTest, EveryOperationEndsWithTheCallersContext) {
  ScriptedServer server(
      [](const SeenRequest&, platform::http::Request& r, platform::http::ResponseWriter&) {
        (void)r.Ctx().SleepFor(std::chrono::seconds(60));  // until the server shuts down
      });
  auto rest = NewAccessClientBase();
  auto http = rest::HttpClient()->Build();
  const std::string url = server.Url("/held");
  std::vector<std::function<commons::Status(const commons::Context&)>> calls = {
      [&](const commons::Context& c) {
        return rest->Create(c, url, *http, {}, "text/plain", "c", nullptr);
      },
      [&](const commons::Context& c) { return rest->Find(c, url, *http, {}, nullptr); },
      [&](const commons::Context& c) {
        std::string text;
        auto target = Into(text);
        return rest->Replace(c, url, *http, {}, "r", *target);
      },
      [&](const commons::Context& c) { return rest->Update(c, url, *http, {}, "u", nullptr); },
      [&](const commons::Context& c) { return rest->Delete(c, url, *http, {}); },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    auto [timed, cancelTimed] = commons::WithTimeout(kBg, std::chrono::milliseconds(100));
    auto late = calls[i](timed);
    cancelTimed();
    ASSERT_FALSE(late) << i;
    EXPECT_EQ(late.error().code(), commons::Code::kDeadlineExceeded)
        << i << ": " << late.error().message();

    auto [cancellable, cancel] = commons::WithCancel(kBg);
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      cancel();
    });
    auto cancelled = calls[i](cancellable);
    canceller.join();
    ASSERT_FALSE(cancelled) << i;
    EXPECT_EQ(cancelled.error().code(), commons::Code::kCancelled)
        << i << ": " << cancelled.error().message();
  }
}

// A reply body of the cap is read; one byte more is an error, success and error replies alike.
TEST_F(ClientBaseTest, ReplyBodiesAreReadUpToTheCap) {
  for (int status : {200, 500}) {
    for (size_t size : {kMaxReplyBody, kMaxReplyBody + 1}) {
      ScriptedServer server([size, status](const SeenRequest&, platform::http::Request&,
                                           platform::http::ResponseWriter& w) {
        if (!w.WriteHeader(status)) return;
        const std::string chunk(size_t{1} << 20, 'x');
        size_t left = size;
        while (left > 0) {
          size_t n = std::min(left, chunk.size());
          if (!w.WriteChunk(std::string_view(chunk).substr(0, n))) return;
          left -= n;
        }
      });
      std::string text;
      auto found = NewAccessClientBase()->Find(kBg, server.Url("/big"),
                                               *rest::HttpClient()->Build(), {}, Into(text).get());
      ASSERT_FALSE(found && status == 500);
      if (status == 500) {
        // The error record keeps the status; an over-long body is not read into it.
        const models::AccessErrors* errors = models::FindAccessErrors(found.error());
        ASSERT_NE(errors, nullptr) << found.error().message();
        EXPECT_EQ(errors->StatusCode, 500);
        continue;
      }
      if (size == kMaxReplyBody) {
        ASSERT_TRUE(found) << found.error().message();
        EXPECT_EQ(text.size(), size);
      } else {
        ASSERT_FALSE(found);
        EXPECT_TRUE(found.error().Is(commons::io::kTooLong)) << found.error().message();
      }
    }
  }
}

}  // namespace
}  // namespace access_client::rest
