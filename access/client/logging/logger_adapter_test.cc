#include "access/client/logging/logger_adapter.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commons/log/logger.h"

namespace access_client::logging {
namespace {

class Sink final : public commons::log::EventSink {
 public:
  void Write(const commons::log::Event& e) override {
    const std::string* trace = e.FindText("traceId");
    std::lock_guard lock(mu);
    lines.push_back(std::string(commons::log::LevelName(e.level)) + " " + e.message + " [" +
                    (trace ? *trace : "") + "]");
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(LoggerAdapterTest, EachLevelWithItsOperandsAndTheCallersContext) {
  auto sink = std::make_shared<Sink>();
  auto logger = commons::log::NewStandardLogger(
      [] { return "debug"; }, commons::log::EventLogger(sink),
      [](const commons::Context& ctx) { return ctx.StringValue(commons::kTraceIdKey); });
  LoggerAdapter adapter([logger] { return logger; }, CallerContext::kPass);
  auto ctx = commons::WithValue(commons::Context::Background(), std::string(commons::kTraceIdKey),
                                std::string("t-1"));
  adapter.Debugf(ctx, "fetched %s in %d tries", "cert", 2);
  adapter.Infof(ctx, "i");
  adapter.Warnf(commons::Context::Background(), "w %q", "x");
  adapter.Errorf(ctx, "e %v", commons::Errorf("boom"));
  EXPECT_THROW(adapter.PanicAndThrowf(ctx, "p"), commons::PanicError);
  std::lock_guard lock(sink->mu);
  ASSERT_EQ(sink->lines.size(), 5u);
  EXPECT_EQ(sink->lines[0], "debug fetched cert in 2 tries [t-1]");
  EXPECT_EQ(sink->lines[1], "info i [t-1]");
  EXPECT_EQ(sink->lines[2], "warn w \"x\" []");
  EXPECT_EQ(sink->lines[3], "error e boom [t-1]");
  EXPECT_TRUE(sink->lines[4].starts_with("panic p")) << sink->lines[4];
}

}  // namespace
}  // namespace access_client::logging
