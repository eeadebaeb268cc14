#include "p2p/common/signals/profiling.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/http/recorder.h"

namespace p2p::common::signals {
namespace {

// The same handler under two prefixes: what each path answers, and that a prefix is one.
TEST(ProfilingHandlerTest, AnswersUnderItsPrefix) {
  struct Case {
    std::string prefix, path;
    int status;
    std::string contains;
  };
  const std::string pid = std::to_string(::getpid());
  const Case cases[] = {
      {"/pprof", "/pprof/", 200, "/pprof/\n\nProfiles:"},
      {"/pprof", "/pprof", 200, "Profiles:"},
      {"/debug/pprof", "/debug/pprof/", 200, "/debug/pprof/\n\nProfiles:"},
      {"/debug/pprof", "/debug/pprof/heap", 200, "in use: "},
      {"/debug/pprof", "/debug/pprof/allocs", 200, "in use: "},
      {"/debug/pprof", "/debug/pprof/goroutine", 200, pid},
      {"/debug/pprof", "/debug/pprof/threadcreate", 200, pid},
      {"/debug/pprof", "/debug/pprof/cmdline", 200, "p2p_common_test"},
      {"/debug/pprof", "/debug/pprof/profile", 501, ""},
      {"/debug/pprof", "/debug/pprof/symbol", 501, ""},
      {"/debug/pprof", "/debug/pprof/trace", 501, ""},
      {"/debug/pprof", "/debug/pprofheap", 501, ""},
      {"/debug/pprof", "/pprof/heap", 501, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix + " " + c.path);
    auto r = platform::http::Request::New("GET", c.path);
    ASSERT_TRUE(r);
    platform::http::ResponseRecorder w;
    ProfilingHandler(c.prefix)(*r, w);
    EXPECT_EQ(w.StatusCode(), c.status);
    if (c.contains.empty()) {
      EXPECT_EQ(w.Body(), "");
    } else {
      EXPECT_NE(w.Body().find(c.contains), std::string::npos) << w.Body();
    }
  }
}

}  // namespace
}  // namespace p2p::common::signals
