#include "platform/http/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "commons/base/format.h"
#include "platform/http/testing/client.h"

namespace platform::http {
namespace {

using testing::Fetch;
using testing::RawConn;
using testing::Reply;

// Waits that only a broken server would exhaust.
constexpr auto kPatience = std::chrono::seconds(60);

class CapturingLogger final : public commons::log::Logger {
 public:
  bool IsTraceEnabled() const override { return true; }
  bool IsDebugEnabled() const override { return true; }
  bool IsErrorEnabled() const override { return true; }
  bool IsFatalEnabled() const override { return false; }
  bool IsInfoEnabled() const override { return true; }
  bool IsPanicEnabled() const override { return false; }
  bool IsWarningEnabled() const override { return true; }
  void Log(commons::log::Level, const commons::Context&, const commons::LocatedFormat& format,
           std::span<const commons::FormatArg> args) override {
    std::string line;
    commons::AppendFormatted(line, format.text, args);
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { logger_ = std::make_shared<CapturingLogger>(); }

  void StartServer(ServerOptions options = {}) {
    options.host = "127.0.0.1";
    options.port = 0;
    options.logger = logger_;
    server_ = NewServer(std::move(options), AsHandler(router_));
    auto started = server_->Start();
    ASSERT_TRUE(started) << started.error().message();
    serving_ = std::thread([this] { serve_result_ = server_->Serve(); });
  }

  void StopServer() {
    if (!server_) return;
    server_->Shutdown();
    serving_.join();
    ASSERT_FALSE(serve_result_);
    EXPECT_TRUE(serve_result_.error().Is(kServerClosed)) << serve_result_.error().message();
    server_.reset();
  }

  void TearDown() override { StopServer(); }

  std::string Url(std::string_view path) const {
    return commons::Sprintf("http://127.0.0.1:%d%s", server_->port(), path);
  }

  std::unique_ptr<RawConn> Dial() {
    auto conn = RawConn::Dial(server_->port());
    EXPECT_TRUE(conn) << conn.error().message();
    return conn ? std::move(*conn) : nullptr;
  }

  void Route(std::string pattern, Handler handler) {
    ASSERT_TRUE(router_->Handle(pattern, std::move(handler)));
  }

  std::shared_ptr<CapturingLogger> logger_;
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  ServerPtr server_;
  std::thread serving_;
  commons::Status serve_result_;
};

void Ping(Request&, ResponseWriter& w) { (void)w.Write("OK"); }

// Reads the whole body; answers with its length, or the read error.
void Echo(Request& r, ResponseWriter& w) {
  std::string body;
  char buf[4];  // small, so that chunks arrive in several pieces
  while (true) {
    auto n = r.Body().Read(buf);
    if (!n) {
      w.SetStatus(500);
      (void)w.Write(n.error().message());
      return;
    }
    if (*n == 0) break;
    EXPECT_LE(*n, sizeof(buf));
    body.append(buf, *n);
  }
  (void)w.Write(commons::Sprintf("%d:%s", r.ContentLength(), body));
}

TEST_F(ServerTest, RoutesOverTheWire) {
  ASSERT_TRUE(router_->Handle("/api/v1/ping", Ping));
  ASSERT_TRUE(router_->HandlePrefix("/api/v3/p2p/", [](Request& r, ResponseWriter& w) {
    (void)w.Write("tracker " + r.Path() + " q=" + r.QueryValue("q"));
  }));
  ASSERT_TRUE(router_->Handle("GET", "/files/:repo/*path", [](Request& r, ResponseWriter& w) {
    (void)w.Write(r.Param("repo") + "|" + r.Param("path") + "|" + r.RemoteIp() + "|" +
                  (r.RemotePort() != 0 ? "port" : "noport"));
  }));
  ASSERT_TRUE(router_->Handle("/silent", [](Request&, ResponseWriter&) {}));
  StartServer();

  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/api/v1/ping", 200, "OK"},
      {"DELETE", "/api/v1/ping", 200, "OK"},
      {"GET", "/api/v3/p2p/peers?q=a%20b", 200, "tracker /api/v3/p2p/peers q=a b"},
      {"GET", "/api/v3/p2p", 404, "404 page not found\n"},
      {"POST", "/unknown", 404, "404 page not found\n"},
      {"GET", "/files/libs/org/x%2B1.jar", 200, "libs|/org/x+1.jar|127.0.0.1|port"},
      {"PUT", "/files/libs/org/x.jar", 404, "404 page not found\n"},
      {"POST", "/silent", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto reply = Fetch(c.method, Url(c.path));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(reply->Header("Content-Length"), std::to_string(c.body.size()));
  }
  auto head = Fetch("HEAD", Url("/files/libs/a"));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->Header("Content-Length"), "22");
}

TEST_F(ServerTest, PrintsRequestLinesWhenAsked) {
  // Streamed, so that the reply ends only after the line is printed.
  ASSERT_TRUE(router_->Handle("/api/v1/ping",
                              [](Request&, ResponseWriter& w) { (void)w.WriteChunk("OK"); }));
  StartServer({.log_requests = true});
  ::testing::internal::CaptureStdout();
  auto reply = Fetch("GET", Url("/api/v1/ping?x=1"));
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(reply);
  EXPECT_NE(out.find(" | 200 | "), std::string::npos) << out;
  EXPECT_NE(out.find("|       127.0.0.1 | GET     \"/api/v1/ping?x=1\"\n"), std::string::npos)
      << out;
}

// 100 MB through a handler that reads in 64 KiB pieces, with the process's peak memory watched.
TEST_F(ServerTest, LargeBodyStreamsInBoundedPieces) {
#ifdef COMMONS_TSAN_BUILD
  constexpr int64_t kSize = 16 << 20;  // the sanitizer's memory figures mean nothing here
#else
  constexpr int64_t kSize = 100 << 20;
#endif
  constexpr size_t kPiece = 64 * 1024;
  Route("/upload", [](Request& r, ResponseWriter& w) {
    std::vector<char> buf(kPiece);
    int64_t total = 0;
    size_t largest = 0;
    int64_t reads = 0;
    bool pattern = true;
    while (true) {
      auto n = r.Body().Read(buf);
      if (!n) {
        (void)w.Write(n.error().message());
        return;
      }
      if (*n == 0) break;
      largest = std::max(largest, *n);
      for (size_t k = 0; k < *n; ++k) {
        pattern = pattern && buf[k] == static_cast<char>((total + static_cast<int64_t>(k)) % 251);
      }
      total += static_cast<int64_t>(*n);
      ++reads;
    }
    (void)w.Write(commons::Sprintf("%d %d %d %t", total, largest, reads, pattern));
  });
  StartServer();

  [[maybe_unused]] auto peak_kb = [] {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
    }
    return -1LL;
  };
#ifndef COMMONS_TSAN_BUILD
  std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak from the current size
  const long long peak_before = peak_kb();
#endif

  auto conn = Dial();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send(
      commons::Sprintf("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n", kSize)));
  std::string block(251 * 4096, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i % 251);
  for (int64_t sent = 0; sent < kSize;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(kSize - sent, block.size()));
    ASSERT_TRUE(conn->Send(std::string_view(block).substr(0, n)));
    sent += static_cast<int64_t>(n);
  }
  auto reply = conn->ReadReply();
  ASSERT_TRUE(reply) << reply.error().message();
  ASSERT_EQ(reply->status, 200);
  int64_t total = 0, reads = 0;
  size_t largest = 0;
  char pattern[8] = {};
  ASSERT_EQ(std::sscanf(reply->body.c_str(), "%ld %zu %ld %7s", &total, &largest, &reads, pattern),
            4)
      << reply->body;
  EXPECT_EQ(total, kSize);
  EXPECT_LE(largest, kPiece);
  EXPECT_GE(reads, kSize / static_cast<int64_t>(kPiece));
  // A body sent in one go comes in reads of several kilobytes on average, not one system call
  // per few hundred bytes.
  EXPECT_LE(reads, kSize / 4096) << "largest read " << largest;
  EXPECT_STREQ(pattern, "true");
#ifndef COMMONS_TSAN_BUILD
  const long long peak_after = peak_kb();
  if (peak_before > 0 && peak_after > 0) {
    EXPECT_LT(peak_after - peak_before, 32 * 1024) << "peak grew by " << peak_after - peak_before;
  }
#endif
}

TEST_F(ServerTest, ChunkedRequestBodyThenKeepAlive) {
  Route("/echo", Echo);
  StartServer();
  auto conn = Dial();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(
      conn->Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "5;ext=1\r\nhello\r\n1\r\n \r\na\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\n"));
  auto reply = conn->ReadReply();
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "-1:hello 0123456789");
  EXPECT_EQ(reply->Header("Connection"), "");

  ASSERT_TRUE(conn->Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"));
  reply = conn->ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "3:abc");
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
  Route("/echo", Echo);
  StartServer();
  auto conn = Dial();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send(
      "PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = conn->ReadUntil("\r\n\r\n");
  ASSERT_TRUE(interim);
  EXPECT_EQ(*interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(conn->Send("hello world"));
  auto reply = conn->ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "11:hello world");

  auto other = Dial();
  ASSERT_TRUE(other->Send(
      "PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nExpect: something-else\r\n\r\n"));
  reply = other->ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 417);
}

TEST_F(ServerTest, ChunkedReplyFromTwoThreadsArrivesWhileTheHandlerRuns) {
  std::promise<void> saw_first;
  std::atomic<bool> handler_done{false};
  std::atomic<bool> waited{false};
  Route("/stream", [&](Request&, ResponseWriter& w) {
    w.Headers().Set("Content-Type", "application/json");
    ASSERT_TRUE(w.WriteHeader(200));
    ASSERT_TRUE(w.WriteChunk("first\n"));
    ASSERT_TRUE(w.Flush());
    waited = saw_first.get_future().wait_for(kPatience) == std::future_status::ready;
    std::thread ticker([&w] {
      for (int i = 0; i < 100; ++i) {
        // A keep-alive tick writes nothing and must not end the body.
        EXPECT_TRUE(w.WriteChunk(""));
        EXPECT_TRUE(w.Flush());
        EXPECT_TRUE(w.WriteChunk("t\n"));
        EXPECT_TRUE(w.Flush());
      }
    });
    for (int i = 0; i < 100; ++i) {
      EXPECT_TRUE(w.WriteChunk("h\n"));
      EXPECT_TRUE(w.Flush());
    }
    ticker.join();
    EXPECT_TRUE(w.Write(R"({"message":"OK"})"));
    handler_done = true;
  });
  StartServer();

  auto conn = Dial();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send("POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
  auto head = conn->ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(head->Header("Content-Type"), "application/json");
  auto first = conn->ReadChunk();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "first\n");
  EXPECT_FALSE(handler_done.load());
  saw_first.set_value();

  std::string rest;
  while (true) {
    auto chunk = conn->ReadChunk();
    ASSERT_TRUE(chunk) << chunk.error().message();
    if (chunk->empty()) break;
    rest += *chunk;
  }
  EXPECT_TRUE(waited.load());
  EXPECT_TRUE(handler_done.load());
  ASSERT_TRUE(rest.ends_with(R"({"message":"OK"})")) << rest;
  rest.resize(rest.size() - std::string_view(R"({"message":"OK"})").size());
  EXPECT_EQ(rest.size(), 400u);
  EXPECT_EQ(std::count(rest.begin(), rest.end(), 't'), 100);
  EXPECT_EQ(std::count(rest.begin(), rest.end(), 'h'), 100);
  EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 200);

  // The connection is fit for another request.
  ASSERT_TRUE(conn->Send("GET /stream/none HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto after = conn->ReadReply();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 404);
}

TEST_F(ServerTest, WritesFailOnceTheClientHasGone) {
  std::promise<std::string> outcome;
  Route("/forever", [&](Request&, ResponseWriter& w) {
    std::string block(64 * 1024, 'x');
    for (int i = 0; i < 100000; ++i) {
      auto s = w.WriteChunk(block);
      if (s) s = w.Flush();
      if (!s) {
        EXPECT_FALSE(w.Flush());  // and stays failed
        EXPECT_FALSE(w.WriteChunk("x"));
        outcome.set_value(s.error().message());
        return;
      }
    }
    outcome.set_value("no error");
  });
  ASSERT_TRUE(router_->Handle("/api/v1/ping", Ping));
  StartServer();

  auto conn = Dial();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send("GET /forever HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(conn->ReadHead());
  ASSERT_TRUE(conn->ReadChunk());
  conn->Close();

  auto result = outcome.get_future();
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(result.get().starts_with("write response: ")) << result.get();
  auto reply = Fetch("GET", Url("/api/v1/ping"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "OK");
}

TEST_F(ServerTest, TakenPortIsAnErrorFromStart) {
  StartServer();
  auto second = NewServer({.host = "127.0.0.1", .port = server_->port()}, Ping);
  auto started = second->Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(
      started.error().message(),
      commons::Sprintf("listen tcp 127.0.0.1:%d: bind: Address already in use", server_->port()));
  auto served = second->Serve();
  EXPECT_FALSE(served);
}

TEST_F(ServerTest, BindsHostNamesAndEveryInterface) {
  for (std::string host : {"localhost", ""}) {
    SCOPED_TRACE("host " + host);
    auto server = NewServer({.host = host},
                            [](Request& r, ResponseWriter& w) { (void)w.Write(r.RemoteIp()); });
    ASSERT_TRUE(server->Start());
    EXPECT_EQ(server->Addr(),
              commons::Sprintf("%s:%d", host.empty() ? "" : "127.0.0.1", server->port()));
    commons::Status served;
    std::thread serving([&] { served = server->Serve(); });
    auto conn = RawConn::Dial(server->port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto reply = (*conn)->ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "127.0.0.1");  // an IPv4 caller on a dual-stack socket
    server->Shutdown();
    serving.join();
    EXPECT_TRUE(served.error().Is(kServerClosed));
  }
}

TEST_F(ServerTest, SlowHandlerHoldsUpNoOtherConnection) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  Route("/slow", [&](Request&, ResponseWriter& w) {
    entered.set_value();
    EXPECT_EQ(released.wait_for(kPatience), std::future_status::ready);
    (void)w.Write("slow");
  });
  Route("/fast", Ping);
  StartServer();

  auto slow = Dial();
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(entered.get_future().wait_for(kPatience), std::future_status::ready);
  auto fast = Fetch("GET", Url("/fast"));
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, "OK");
  release.set_value();
  auto reply = slow->ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "slow");
}

TEST_F(ServerTest, HandlerExceptionBecomes500AndIsLogged) {
  Route("/throw", [](Request&, ResponseWriter& w) {
    w.Headers().Set("X-Lost", "1");
    throw std::runtime_error("kaput");
  });
  Route("/throw-late", [](Request&, ResponseWriter& w) {
    (void)w.WriteChunk("partial");
    (void)w.Flush();
    throw std::runtime_error("late kaput");
  });
  Route("/ping", Ping);
  StartServer();

  auto reply = Fetch("GET", Url("/throw"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, "Internal Server Error\n");
  EXPECT_EQ(reply->Header("X-Lost"), "");

  // Part of the reply is out: the client sees it cut off, not a complete reply.
  auto conn = Dial();
  ASSERT_TRUE(conn->Send("GET /throw-late HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_FALSE(conn->ReadReply());

  reply = Fetch("GET", Url("/ping"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "OK");
  auto lines = logger_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("http: handler of GET /throw from 127.0.0.1:")) << lines[0];
  EXPECT_NE(lines[0].find("kaput"), std::string::npos) << lines[0];
}

TEST_F(ServerTest, UnreadBodyIsSkippedOrClosesTheConnection) {
  Route("/ignore", [](Request&, ResponseWriter& w) { (void)w.Write("ignored"); });
  StartServer();
  auto conn = Dial();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 10000\r\n\r\n" +
                         std::string(10000, 'b')));
  auto reply = conn->ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Header("Connection"), "");
  ASSERT_TRUE(conn->Send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n" +
                         std::string(1000, 'b')));
  reply = conn->ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "ignored");
  EXPECT_EQ(reply->Header("Connection"), "close");
  conn->CloseWrite();
  auto end = conn->AtEnd();
  ASSERT_TRUE(end);
  EXPECT_TRUE(*end);
}

TEST_F(ServerTest, MalformedRequestsAreRefused) {
  StartServer({.max_header_bytes = 4096});
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8192, 'a') + "\r\n\r\n", 431},
      {"NOT HTTP AT ALL\r\n\r\n", 400},
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: nope\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    auto conn = Dial();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(c.request));
    auto reply = conn->ReadReply();
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->Header("Connection"), "close");
  }
}

TEST_F(ServerTest, ShutdownEndsIdleConnectionsAndRequestContexts) {
  std::promise<void> entered;
  Route("/wait", [&](Request& r, ResponseWriter& w) {
    entered.set_value();
    auto slept = r.Ctx().SleepFor(kPatience);
    (void)w.Write(slept ? "slept" : slept.error().message());
  });
  Route("/ping", Ping);
  StartServer();

  auto idle = Dial();
  ASSERT_TRUE(idle->Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle->ReadReply());
  auto busy = Dial();
  ASSERT_TRUE(busy->Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(entered.get_future().wait_for(kPatience), std::future_status::ready);

  server_->Shutdown();
  auto reply = busy->ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "context canceled");
  EXPECT_EQ(reply->Header("Connection"), "close");
  auto end = idle->AtEnd();
  ASSERT_TRUE(end);
  EXPECT_TRUE(*end);
  serving_.join();
  EXPECT_TRUE(serve_result_.error().Is(kServerClosed));
  server_.reset();
}

TEST_F(ServerTest, ConnectionsThatSendNothingTimeOut) {
  Route("/ping", Ping);
  Route("/echo", Echo);
  StartServer({.idle_timeout = std::chrono::seconds(1)});
  struct Case {
    std::string name;
    std::string sent;
    int status;  // of the one reply expected before the close; 0 for none
    std::string body_part;
  };
  const Case cases[] = {
      {"nothing at all", "", 0, ""},
      {"nothing after a request", "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n", 200, "OK"},
      {"nothing more of a body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
       500, "read request body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Dial();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(c.sent));
    if (c.status != 0) {
      auto reply = conn->ReadReply();
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(reply->status, c.status);
      EXPECT_NE(reply->body.find(c.body_part), std::string::npos) << reply->body;
    }
    auto end = conn->AtEnd();
    ASSERT_TRUE(end) << end.error().message();
    EXPECT_TRUE(*end);
  }
}

// Sends `bytes` one at a time until they are out or `stop` is set; returns how many went.
size_t Trickle(RawConn& conn, std::string_view bytes, const std::atomic<bool>& stop) {
  size_t sent = 0;
  while (sent < bytes.size() && !stop.load()) {
    if (!conn.Send(bytes.substr(sent, 1))) break;
    ++sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return sent;
}

TEST_F(ServerTest, AHeadMustArriveWithinItsLimitButABodyMayTakeLonger) {
  std::atomic<int> handled{0};
  Route("/echo", [&](Request& r, ResponseWriter& w) {
    ++handled;
    Echo(r, w);
  });
  StartServer({.idle_timeout = std::chrono::seconds(10), .head_timeout = std::chrono::seconds(1)});

  // Never idle, but 20 s for the whole head: cut.
  const std::string head =
      "GET /echo HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(360, 'p') + "\r\n\r\n";
  auto conn = Dial();
  ASSERT_TRUE(conn);
  std::atomic<bool> closed{false};
  auto trickled = std::async(std::launch::async, [&] { return Trickle(*conn, head, closed); });
  auto end = conn->AtEnd();
  closed = true;
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_TRUE(*end);
  EXPECT_LT(trickled.get(), head.size());
  EXPECT_EQ(handled.load(), 0);
  auto lines = logger_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("request head from 127.0.0.1:"), std::string::npos) << lines[0];

  // The same pace for a body after a prompt head: served whole.
  const std::string body(40, 'b');
  conn = Dial();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n"));
  std::atomic<bool> never{false};
  EXPECT_EQ(Trickle(*conn, body, never), body.size());
  auto reply = conn->ReadReply();
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "40:" + body);
}

// Handlers that record their start and wait until the test releases them by name. Shared with
// the handlers, so that a test that fails early leaves them nothing dangling.
class Holds {
 public:
  void Record(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  void WaitReleased(const std::string& name) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, kPatience, [&] { return released_.contains(name); }));
  }
  void Release(const std::string& name) {
    std::lock_guard lock(mu_);
    released_.insert(name);
    cv_.notify_all();
  }
  bool WaitEvents(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return events_.size() >= n; });
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> released_;
  std::vector<std::string> events_;
};

// Routes "/hold?name=N" to a handler that records "start N" and answers N once released.
std::shared_ptr<Holds> RouteHolds(Router& router) {
  auto holds = std::make_shared<Holds>();
  EXPECT_TRUE(router.Handle("/hold", [holds](Request& r, ResponseWriter& w) {
    std::string name = r.QueryValue("name");
    holds->Record("start " + name);
    holds->WaitReleased(name);
    (void)w.Write(name);
  }));
  return holds;
}

// `holder` is busy with "/hold?name=<name>" in the last slot and `waiting` has sent a request: no
// reply comes until the holder answers; kept alive while a connection waits, the holder is then
// closed to make room. Gives the waiting connection's reply.
commons::Result<Reply> ServedOnceTheHolderIsDone(Holds& holds, const std::string& name,
                                                 RawConn& holder, RawConn& waiting) {
  auto waiting_reply = std::async(std::launch::async, [&] { return waiting.ReadReply(); });
  EXPECT_EQ(waiting_reply.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  holds.Release(name);
  auto held = holder.ReadReply();
  EXPECT_TRUE(held) << held.error().message();
  if (held) {
    EXPECT_EQ(held->body, name);
  }
  auto end = holder.AtEnd();
  EXPECT_TRUE(end && *end);
  return waiting_reply.get();
}

TEST_F(ServerTest, ConnectionsBeyondTheCapWaitForASlot) {
  auto holds = RouteHolds(*router_);
  Route("/ping", [holds](Request&, ResponseWriter& w) {
    holds->Record("ping");
    (void)w.Write("OK");
  });
  StartServer({.max_connections = 2});

  auto a = Dial();
  auto b = Dial();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Send("GET /hold?name=a HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(holds->WaitEvents(1));
  ASSERT_TRUE(b->Send("GET /hold?name=b HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(holds->WaitEvents(2));

  // Two busy connections fill the cap: the third is not served while they last, and a, kept
  // alive once it answered, makes room for it.
  auto c = Dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto reply = ServedOnceTheHolderIsDone(*holds, "a", *a, *c);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->body, "OK");
  EXPECT_EQ(holds->Events(), (std::vector<std::string>{"start a", "start b", "ping"}));

  holds->Release("b");
  auto b_reply = b->ReadReply();
  ASSERT_TRUE(b_reply);
  EXPECT_EQ(b_reply->body, "b");

  // At the cap but with nobody waiting: the kept-alive connections stay.
  for (auto* conn : {b.get(), c.get()}) {
    ASSERT_TRUE(conn->Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto again = conn->ReadReply();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->body, "OK");
  }
}

// A listener of the test's own, as a shared port or a TLS front would be: it takes the first
// `take` bytes of each connection off the socket and hands the connection to the server.
class Front {
 public:
  Front(Server& server, size_t take) : server_(server), take_(take) {
    auto listener = testing::ListenLoopback();
    EXPECT_TRUE(listener) << listener.error().message();
    std::tie(fd_, port_) = listener.value_or(std::pair{-1, uint16_t{0}});
    thread_ = std::thread([this] { Accept(); });
  }
  ~Front() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void Accept() {
    while (true) {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      std::string first(take_, '\0');
      size_t got = 0;
      while (got < take_) {
        ssize_t n = ::recv(conn, first.data() + got, take_ - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      first.resize(got);
      server_.ServeConnection(NewSocketStream(conn), first);
    }
  }

  Server& server_;
  const size_t take_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(ServerTest, ConnectionsHandedInAreServedAsAcceptedOnesAre) {
  auto holds = RouteHolds(*router_);
  Route("/ping", [](Request& r, ResponseWriter& w) { (void)w.Write("OK from " + r.RemoteIp()); });
  // Never started: it serves only what it is handed.
  auto server = NewServer({.logger = logger_, .max_connections = 1}, AsHandler(router_));
  Front front(*server, 5);
  auto dial = [&] {
    auto conn = RawConn::Dial(front.port());
    EXPECT_TRUE(conn) << conn.error().message();
    return conn ? std::move(*conn) : nullptr;
  };

  // The front took "GET /" off each connection: the server reads those bytes first.
  auto a = dial();
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Send("GET /hold?name=a HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(holds->WaitEvents(1));

  // One slot, held by a: b waits for it.
  auto b = dial();
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto reply = ServedOnceTheHolderIsDone(*holds, "a", *a, *b);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->body, "OK from 127.0.0.1");

  // The bytes taken come once: the next request on b is read from the stream alone.
  ASSERT_TRUE(b->Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  reply = b->ReadReply();
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->body, "OK from 127.0.0.1");

  // After Shutdown a connection handed in is closed unserved.
  server->Shutdown();
  auto c = dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto c_end = c->AtEnd();
  ASSERT_TRUE(c_end) << c_end.error().message();
  EXPECT_TRUE(*c_end);
}

// A tunnel: the handler takes its connection over with the bytes already read past the head and
// hands it back to the same server. With one slot, serving the tunnel needs the slot freed.
TEST_F(ServerTest, AHandlerTakesItsConnectionOverAndFreesItsSlot) {
  Route("/ping", [](Request& r, ResponseWriter& w) { (void)w.Write("OK " + r.Method()); });
  auto takeover = [this](Request& r, ResponseWriter& w) {
    if (r.Method() != "CONNECT") return router_->Serve(r, w);
    auto taken = w.TakeOver();
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_FALSE(w.Write("too late"));
    std::string_view ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    ASSERT_TRUE(taken->stream->Write(std::span(&ok, 1)));
    server_->ServeConnection(std::move(taken->stream), std::move(taken->buffered));
  };
  server_ = NewServer({.logger = logger_, .max_connections = 1}, takeover);
  ASSERT_TRUE(server_->Start());
  serving_ = std::thread([this] { serve_result_ = server_->Serve(); });

  auto conn = Dial();
  ASSERT_TRUE(conn->Send(
      "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n"
      "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto established = conn->ReadHead();
  ASSERT_TRUE(established) << established.error().message();
  EXPECT_EQ(established->status, 200);
  auto reply = conn->ReadReply();
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->body, "OK GET");
  // The tunnel keeps its connection alive for the next request.
  ASSERT_TRUE(conn->Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  reply = conn->ReadReply();
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->body, "OK GET");
}

TEST_F(ServerTest, CloseCutsRunningRequestsWithoutWaitingForThem) {
  std::promise<void> entered;
  std::atomic<bool> released{false};
  Route("/wait", [&](Request& r, ResponseWriter& w) {
    (void)w.WriteHeader(200);
    (void)w.Flush();
    entered.set_value();
    (void)r.Ctx().SleepFor(kPatience);
    while (!released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    (void)w.WriteChunk("never seen");
  });
  StartServer();
  auto busy = Dial();
  ASSERT_TRUE(busy->Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(busy->ReadHead());
  ASSERT_EQ(entered.get_future().wait_for(kPatience), std::future_status::ready);

  server_->Close();  // returns while the handler still runs
  auto rest = busy->ReadToEnd();
  EXPECT_EQ(rest.value_or("error"), "");
  serving_.join();
  EXPECT_TRUE(serve_result_.error().Is(kServerClosed));
  released.store(true);
  server_.reset();
}

}  // namespace
}  // namespace platform::http
