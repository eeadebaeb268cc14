// The node routers' gRPC side: forwarding of every call shape, status and metadata, cancels,
// calls that cannot be delivered, idle streams, and the fault switches.
#include <gtest/gtest.h>

#include "standins/platform/routers_testutil.h"

namespace standins::testing::routers {
namespace {

TEST_F(RoutersTest, AUnaryCallReachesTheNamedNodeWithItsMetadataAndDeadline) {
  const std::string request("\0\1binary\xff", 9);
  Call call(Channel("n1"), std::string(kEcho) + "Unary",
            {{"x-tarvos-route-to", "n2"},
             {"system-auth", "system-token"},
             {"user-auth", "user-token"},
             {"authorization", "Bearer b"},
             {"uber-trace-id", "abc:def:0:1"},
             {"x-raw-bin", std::string("\0\xfe", 2)}},
            5s);
  ASSERT_TRUE(call.Write(request));
  call.Close();
  auto reply = call.Read();
  auto status = call.Finish();
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(reply, request);
  EXPECT_EQ(call.Initial("x-initial"), "i");

  ASSERT_TRUE(grpc_["n2"]->WaitCalls(1));
  EXPECT_TRUE(grpc_["n1"]->Calls().empty());
  const SeenCall seen = grpc_["n2"]->Calls()[0];
  EXPECT_EQ(seen.method, std::string(kEcho) + "Unary");
  EXPECT_EQ(seen.messages, std::vector<std::string>{request});
  const auto meta = [&](const char* key) {
    auto it = seen.metadata.find(key);
    return it == seen.metadata.end() ? std::string("(none)") : it->second;
  };
  EXPECT_EQ(meta("system-auth"), "system-token");
  EXPECT_EQ(meta("user-auth"), "user-token");
  EXPECT_EQ(meta("authorization"), "Bearer b");
  EXPECT_EQ(meta("uber-trace-id"), "abc:def:0:1");
  EXPECT_EQ(meta("x-tarvos-route-to"), "n2");
  EXPECT_EQ(meta("x-raw-bin"), std::string("\0\xfe", 2));
  EXPECT_EQ(seen.metadata.count("system-auth"), 1u);
  ASSERT_TRUE(seen.deadline_ms);
  // The wire rounds a time-out up a little at each hop.
  EXPECT_LE(*seen.deadline_ms, 5100);
  EXPECT_GT(*seen.deadline_ms, 0);
}

TEST_F(RoutersTest, TheTargetsStatusAndMetadataPassUnchanged) {
  struct Case {
    std::string method;
    grpc::StatusCode code;
    std::string message;
  };
  for (const auto& c : {Case{"Unary", grpc::StatusCode::PERMISSION_DENIED, "no"},
                        Case{"Refuse", grpc::StatusCode::PERMISSION_DENIED, "no"},
                        Case{"Unary", grpc::StatusCode::UNAVAILABLE, "the backend's own"},
                        Case{"Refuse", grpc::StatusCode::UNAVAILABLE, "the backend's own"},
                        Case{"Unary", grpc::StatusCode::OK, ""}}) {
    SCOPED_TRACE(c.method + " " + c.message);
    Call call(Channel("n1"), std::string(kEcho) + c.method,
              {{"x-reply-code", std::to_string(static_cast<int>(c.code))},
               {"x-reply-message", c.message}});
    call.Write("m");
    call.Close();
    call.Read();
    auto status = call.Finish();
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_EQ(call.Trailing("x-trailer"), "t");
    EXPECT_EQ(call.Trailing("x-trailer-bin"), std::string("\0\1\2", 3));
  }
}

TEST_F(RoutersTest, StreamsOfEveryShapeArriveInOrder) {
  {
    SCOPED_TRACE("server stream");
    Call call(Channel("n1"), std::string(kEcho) + "Stream", {});
    ASSERT_TRUE(call.Write("1000"));
    call.Close();
    for (int i = 0; i < 1000; ++i) {
      auto m = call.Read();
      ASSERT_TRUE(m) << i;
      ASSERT_EQ(*m, std::to_string(i));
    }
    EXPECT_FALSE(call.Read());
    EXPECT_TRUE(call.Finish().ok());
  }
  {
    SCOPED_TRACE("client stream");
    Call call(Channel("n2"), std::string(kEcho) + "Collect", {{"x-tarvos-route-to", "n1"}});
    for (const char* m : {"a", "b", "c"}) ASSERT_TRUE(call.Write(m));
    call.Close();
    EXPECT_EQ(call.Read(), "a,b,c");
    EXPECT_TRUE(call.Finish().ok());
  }
  {
    SCOPED_TRACE("bidi");
    Call call(Channel("n1"), std::string(kEcho) + "Bidi", {});
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(call.Write("m" + std::to_string(i)));
      ASSERT_EQ(call.Read(), "m" + std::to_string(i));
    }
    call.Close();
    EXPECT_FALSE(call.Read());
    EXPECT_TRUE(call.Finish().ok());
  }
}

TEST_F(RoutersTest, ACallerCancelEndsTheTargetsCall) {
  Call call(Channel("n1"), std::string(kEcho) + "Bidi", {{"x-tarvos-route-to", "n2"}});
  ASSERT_TRUE(call.Write("hello"));
  ASSERT_EQ(call.Read(), "hello");
  call.context().TryCancel();
  EXPECT_EQ(call.Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(WaitUntil([&] {
    auto calls = grpc_["n2"]->Calls();
    return !calls.empty() && calls[0].cancelled;
  }));
  EXPECT_TRUE(WaitUntil([&] {
    auto counters = sim_->Counters();
    return counters && (*counters)["routers"]["n1"]["open_streams"] == 0;
  }));
}

TEST_F(RoutersTest, CallsTheRouterCannotDeliverAreAnsweredAtOnce) {
  grpc_["n2"]->Stop();
  struct Case {
    std::string name;
    std::string method;
    std::string route_to;
    grpc::StatusCode code;
    std::string in_message;
  };
  const Case cases[] = {
      {"unknown node", std::string(kEcho) + "Unary", "nx", grpc::StatusCode::UNAVAILABLE, "\"nx\""},
      {"target down", std::string(kEcho) + "Unary", "n2", grpc::StatusCode::UNAVAILABLE, "\"n2\""},
      {"named node without a rule", "/com.example.X/Y", "n2", grpc::StatusCode::UNAVAILABLE,
       "\"n2\""},
      {"no rule of the own node", "/com.example.X/Y", "", grpc::StatusCode::UNIMPLEMENTED,
       "com.example.X"},
      {"own node", std::string(kEcho) + "Unary", "", grpc::StatusCode::OK, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> md;
    if (!c.route_to.empty()) md.emplace_back("x-tarvos-route-to", c.route_to);
    // Without a deadline: an answer must come from the router, not from a time-out.
    auto result = Unary(Channel("n1"), c.method, md);
    EXPECT_EQ(result.status.error_code(), c.code) << result.status.error_message();
    EXPECT_NE(result.status.error_message().find(c.in_message), std::string::npos)
        << result.status.error_message();
  }
  EXPECT_EQ(grpc_["n1"]->Calls().size(), 1u);
}

TEST_F(RoutersTest, IdleStreamsHoldNoThreadOfTheirOwn) {
  const pid_t pid = sim_->pid();
  std::vector<std::unique_ptr<Call>> calls;
  auto open = [&](size_t n) {
    while (calls.size() < n) {
      calls.push_back(std::make_unique<Call>(
          Channel("n1"), std::string(kEcho) + "Bidi",
          std::vector<std::pair<std::string, std::string>>{{"x-tarvos-route-to", "n2"}}));
    }
    return grpc_["n2"]->WaitCalls(n);
  };
  ASSERT_TRUE(open(10));
  const int64_t threads_10 = ProcStatus(pid, "Threads");
  ASSERT_TRUE(open(200));
  auto counters = sim_->Counters();
  ASSERT_TRUE(counters);
  EXPECT_EQ((*counters)["routers"]["n1"]["open_streams"], 200);
  const int64_t threads_200 = ProcStatus(pid, "Threads");
  EXPECT_LE(threads_200, threads_10 + 8) << threads_10 << " threads with 10 streams";

  for (size_t i = 0; i < calls.size(); ++i) ASSERT_TRUE(calls[i]->Write(std::to_string(i)));
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i]->Read(), std::to_string(i));
  for (auto& call : calls) {
    call->Close();
    EXPECT_TRUE(call->Finish().ok());
  }
}

TEST_F(RoutersTest, FaultSwitchesActOnRegistryCallsAndForwards) {
  ASSERT_TRUE(sim_->AddFault(
      {{"grpc_method", "/com.tarvos.router.v1.registry.ServiceResource/RegisterService"},
       {"code", "UNAVAILABLE"},
       {"message", "registry down"}}));
  auto registration = Registration("n1", http_["n1"]->port(), grpc_["n1"]->port());
  auto st = Register(Port("n1"), registration);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), "registry down");
  EXPECT_TRUE(Register(Port("n1"), registration).ok());

  ASSERT_TRUE(sim_->AddFault({{"forward_to", "n2"}, {"status", 503}, {"message", "switched"}}));
  ASSERT_TRUE(sim_->AddFault({{"forward_to", "n2"}, {"code", "UNAVAILABLE"}, {"message", "off"}}));
  auto http_reply =
      Fetch({.url = Url("n1", "/ferrant/x"), .headers = {{"X-Tarvos-Route-To", "n2"}}});
  ASSERT_TRUE(http_reply);
  EXPECT_EQ(http_reply->status, 503);
  EXPECT_EQ(http_reply->body, "switched\n");
  auto grpc_reply =
      Unary(Channel("n1"), std::string(kEcho) + "Unary", {{"x-tarvos-route-to", "n2"}});
  EXPECT_EQ(grpc_reply.status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(grpc_reply.status.error_message(), "off");
  EXPECT_TRUE(grpc_["n2"]->Calls().empty());

  // Each switch fired once.
  http_reply = Fetch({.url = Url("n1", "/ferrant/x"), .headers = {{"X-Tarvos-Route-To", "n2"}}});
  ASSERT_TRUE(http_reply);
  EXPECT_EQ(http_reply->status, 200);
  grpc_reply = Unary(Channel("n1"), std::string(kEcho) + "Unary", {{"x-tarvos-route-to", "n2"}});
  EXPECT_TRUE(grpc_reply.status.ok()) << grpc_reply.status.error_message();
  auto counters = sim_->Counters();
  ASSERT_TRUE(counters);
  EXPECT_EQ((*counters)["routers"]["n1"],
            json({{"forwarded_requests", 1}, {"forwarded_calls", 1}, {"open_streams", 0}}));
}

}  // namespace
}  // namespace standins::testing::routers
