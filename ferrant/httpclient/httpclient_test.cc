#include "ferrant/httpclient/httpclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commons/base/format.h"
#include "ferrant/httpclient/httpclient_impl.h"
#include "ferrant/httpclient/httpclient_testutil.h"
#include "ferrant/log/service_logger.h"
#include "platform/curl/testing/servers.h"

namespace ferrant::httpclient {
namespace {

const commons::Context kBg = commons::Context::Background();

using ::testing::HasSubstr;
using ::testing::Not;

using ::platform::curl::testing::LoopbackServer;
using ::platform::curl::testing::Seen;
using ::platform::curl::testing::TlsServer;

void ReplyText(int fd, int status, std::string_view body, std::string_view extra_headers = "") {
  LoopbackServer::Write(fd, commons::Sprintf("HTTP/1.1 %d X\r\nContent-Length: %d\r\n%s\r\n%s",
                                             status, body.size(), extra_headers, body));
}

std::string ReadAll(ResponseBody& body) {
  std::string out;
  char buf[1000];
  for (;;) {
    auto n = body.Read(buf);
    if (!n) {
      ADD_FAILURE() << n.error().message();
      return out;
    }
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Keeps the lines logged through the service logger.
class CapturingLogger : public commons::log::Logger {
 public:
  bool IsTraceEnabled() const override { return true; }
  bool IsDebugEnabled() const override { return true; }
  bool IsErrorEnabled() const override { return true; }
  bool IsFatalEnabled() const override { return true; }
  bool IsInfoEnabled() const override { return true; }
  bool IsPanicEnabled() const override { return true; }
  bool IsWarningEnabled() const override { return true; }
  void Log(commons::log::Level level, const commons::Context&, const commons::LocatedFormat& format,
           std::span<const commons::FormatArg> args) override {
    std::string text;
    commons::AppendFormatted(text, format.text, args);
    std::lock_guard lock(mu_);
    lines_.emplace_back(level, std::move(text));
  }
  std::vector<std::pair<commons::log::Level, std::string>> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<commons::log::Level, std::string>> lines_;
};

class LoggerScope {
 public:
  LoggerScope() : logger_(std::make_shared<CapturingLogger>()) {
    previous_ = log::SetServiceLogger(logger_);
  }
  ~LoggerScope() { log::SetServiceLogger(previous_); }
  CapturingLogger& logger() { return *logger_; }

 private:
  std::shared_ptr<CapturingLogger> logger_;
  commons::log::LoggerPtr previous_;
};

std::unique_ptr<HttpClient> PlainClient() { return NewHttpClient(ClientOptions{}); }

TEST(HttpClientTest, RequestHeadIsCanonicalAndCarriesTheUserAgent) {
  LoopbackServer server([](int fd, const Seen&) { ReplyText(fd, 200, "ok"); });
  auto client = PlainClient();
  std::map<std::string, std::string> headers = {
      {"content-type", "application/json"}, {"x-tarvos-thing", "a b"}, {"user-agent", "curl/8"}};
  auto reply = client->DoRequest(kBg, CallKind::kTransfer, "GET", server.Url("/api/a/../b//c"),
                                 nullptr, std::nullopt, &headers, 0);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->headers.Get("content-length"), "2");
  EXPECT_EQ(ReadAll(*reply->body), "ok");

  // A request the caller built gets the agent as well.
  Request own{.method = "DELETE",
              .url = server.Url("/x"),
              .headers = {},
              .body = nullptr,
              .content_length = {}};
  auto second = client->Do(kBg, std::move(own), 0);
  ASSERT_TRUE(second) << second.error().message();

  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  const std::string& head = seen[0].head;
  EXPECT_TRUE(head.starts_with("GET /api/a/../b//c HTTP/1.1\r\n")) << head;
  EXPECT_THAT(head, HasSubstr("\r\nContent-Type: application/json\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nX-Tarvos-Thing: a b\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nUser-Agent: tarvos-ferrant/1.0\r\n"));
  EXPECT_THAT(head, Not(HasSubstr("curl/8")));
  EXPECT_THAT(head, HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_THAT(head, Not(HasSubstr("Accept:")));
  EXPECT_TRUE(seen[1].head.starts_with("DELETE /x HTTP/1.1\r\n")) << seen[1].head;
  EXPECT_THAT(seen[1].head, HasSubstr("\r\nUser-Agent: tarvos-ferrant/1.0\r\n"));
}

TEST(HttpClientTest, BadRequestsFailBeforeAnythingIsSent) {
  auto client = PlainClient();
  struct Case {
    std::string method;
    std::string url;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"GE T", "http://127.0.0.1:1/",
            "can't create request: failed to create a new request: invalid method"},
           {"GET", "no scheme", "can't create request: failed to create a new request: parse"},
           {"GET", "ftp://127.0.0.1/x",
            "can't create request: failed to create a new request: unsupported"},
       }) {
    auto reply = client->DoRequest(kBg, CallKind::kTransfer, c.method, c.url, nullptr, std::nullopt,
                                   nullptr, 0);
    ASSERT_FALSE(reply) << c.method << " " << c.url;
    EXPECT_THAT(reply.error().message(), HasSubstr(c.text));
  }
  // Header injection through a value is refused rather than sent.
  LoopbackServer server([](int fd, const Seen&) { ReplyText(fd, 200, ""); });
  std::map<std::string, std::string> headers = {{"X-A", "a\r\nInjected: 1"}};
  auto reply = client->DoRequest(kBg, CallKind::kTransfer, "GET", server.Url("/"), nullptr,
                                 std::nullopt, &headers, 0);
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().message(), HasSubstr("invalid header field value for \"X-A\""));
  EXPECT_TRUE(server.Requests().empty());
}

TEST(HttpClientTest, TransportFailureIsAnErrorNamingTheRequest) {
  testing::LoopbackPort dead(testing::LoopbackPort::Mode::kRefusing);
  std::string url = dead.Url("/x");
  auto reply = PlainClient()->DoRequest(kBg, CallKind::kTransfer, "PUT", url, nullptr, std::nullopt,
                                        nullptr, 0);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().message().starts_with("Put \"" + url + "\": "))
      << reply.error().message();
}

TEST(HttpClientTest, ServerErrorIsAReplyAndRetriesPauseAsSpecified) {
  std::atomic<int> failures_left{0};
  LoopbackServer server([&](int fd, const Seen&) {
    if (failures_left.fetch_sub(1) > 0) {
      ReplyText(fd, 503, "busy");
    } else {
      ReplyText(fd, 200, "fine");
    }
  });
  std::vector<std::chrono::milliseconds> pauses;
  auto client = NewHttpClient(ClientOptions{
      .verify_certificate = true, .max_connections_per_host = 0, .proxy = {}, .sleep = [&](auto d) {
        pauses.push_back(d);
      }});
  LoggerScope logs;

  struct Case {
    int retry;
    int failures;
    size_t requests;
    int status;
    std::vector<int> pause_ms;
  };
  for (const Case& c : std::vector<Case>{
           {0, 100, 1, 503, {}},
           {-1, 100, 1, 503, {}},
           {1, 100, 1, 503, {}},
           {3, 2, 3, 200, {100, 200}},
           {10, 100, 10, 503, {100, 200, 400, 800, 1600, 3200, 6400, 12800, 12800}},
       }) {
    size_t before = server.Requests().size();
    pauses.clear();
    failures_left = c.failures;
    auto reply = client->DoRequest(kBg, CallKind::kTransfer, "GET", server.Url("/r"), nullptr,
                                   std::nullopt, nullptr, c.retry);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, c.status) << "retry " << c.retry;
    EXPECT_EQ(server.Requests().size() - before, c.requests) << "retry " << c.retry;
    std::vector<int> got;
    for (auto d : pauses) got.push_back(static_cast<int>(d.count()));
    EXPECT_EQ(got, c.pause_ms) << "retry " << c.retry;
  }

  std::string url = server.Url("/r");
  std::vector<std::string> expected_tail = {
      "Failed to make http request: " + url + " with error: <nil> . Status code: 503. Retrying...",
      "failed to make http request: " + url + " after 10 retries. Error: <nil>"};
  auto lines = logs.logger().Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].first, commons::log::Level::kDebug);
  EXPECT_EQ(lines[lines.size() - 2].second, expected_tail[0]);
  EXPECT_EQ(lines.back().first, commons::log::Level::kError);
  EXPECT_EQ(lines.back().second, expected_tail[1]);
}

TEST(HttpClientTest, RedirectsKeepCredentialsWithTheirOrigin) {
  // "/same" and "/other" redirect to "/end" on 127.0.0.1 and on localhost (another host), "/see"
  // answers 303, "/temp" 307, "/loop" redirects to itself.
  uint16_t port = 0;
  LoopbackServer server([&](int fd, const Seen& seen) {
    std::string target = seen.head.substr(seen.head.find(' ') + 1);
    target = target.substr(0, target.find(' '));
    auto redirect = [&](int status, const std::string& location) {
      ReplyText(fd, status, "", "Location: " + location + "\r\n");
    };
    if (target == "/same") {
      redirect(302, "/end");
    } else if (target == "/other") {
      redirect(302, "http://localhost:" + std::to_string(port) + "/end");
    } else if (target == "/see" || target == "/loop") {
      redirect(target == "/see" ? 303 : 301, target == "/see" ? "end" : "/loop");
    } else if (target == "/temp") {
      redirect(307, "/end");
    } else {
      ReplyText(fd, 200, "end");
    }
  });
  port = server.port();
  auto client = PlainClient();
  std::map<std::string, std::string> auth = {{"Authorization", "Bearer secret"}};

  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string last_line;  // request line of the last request
    bool authorization;     // the last request carried it
  };
  for (const Case& c : std::vector<Case>{
           {"GET", "/same", "", 200, "GET /end HTTP/1.1", true},
           {"GET", "/other", "", 200, "GET /end HTTP/1.1", false},
           {"POST", "/see", "{}", 200, "GET /end HTTP/1.1", true},
           {"PUT", "/temp", "data", 307, "PUT /temp HTTP/1.1", true},
           {"PUT", "/temp", "", 200, "PUT /end HTTP/1.1", true},
       }) {
    size_t before = server.Requests().size();
    commons::io::ReaderPtr body;
    if (!c.body.empty()) body = std::make_unique<commons::io::StringReader>(c.body);
    auto reply = client->DoRequest(
        kBg, CallKind::kTransfer, c.method, server.Url(c.target), std::move(body),
        c.body.empty() ? std::nullopt : std::optional<int64_t>(c.body.size()), &auth, 0);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, c.status) << c.target;
    auto seen = server.Requests();
    ASSERT_GT(seen.size(), before);
    const auto& last = seen.back();
    EXPECT_TRUE(last.head.starts_with(c.last_line + "\r\n")) << c.target << ": " << last.head;
    EXPECT_EQ(last.head.find("Authorization: Bearer secret") != std::string::npos, c.authorization)
        << c.target;
    if (c.status == 200) {
      EXPECT_EQ(last.body, "") << c.target;
      EXPECT_THAT(last.head, HasSubstr("\r\nReferer: " + server.Url(c.target) + "\r\n"));
    }
  }

  size_t before = server.Requests().size();
  auto reply = client->DoRequest(kBg, CallKind::kTransfer, "GET", server.Url("/loop"), nullptr,
                                 std::nullopt, nullptr, 0);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(),
            "Get \"" + server.Url("/loop") + "\": stopped after 10 redirects");
  EXPECT_EQ(server.Requests().size() - before, 11u);
}

TEST(HttpClientTest, BodyIsStreamedAndAnEarlyCloseAbortsTheTransfer) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  bool client_gone = false;
  LoopbackServer server([&](int fd, const Seen& seen) {
    if (seen.head.starts_with("GET /held ")) {
      // Half the body now, the rest only once the test has read the first half.
      LoopbackServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfirst");
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
      LoopbackServer::Write(fd, "-last");
      return;
    }
    // An endless body: only the client's going away ends it.
    LoopbackServer::Write(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::string chunk = "10000\r\n" + std::string(0x10000, 'z') + "\r\n";
    for (;;) {
      if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
    }
    std::lock_guard lock(mu);
    client_gone = true;
    cv.notify_all();
  });
  auto client = PlainClient();

  auto held = client->DoRequest(kBg, CallKind::kTransfer, "GET", server.Url("/held"), nullptr,
                                std::nullopt, nullptr, 0);
  ASSERT_TRUE(held) << held.error().message();
  char buf[64];
  auto n = held->body->Read(buf);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(buf, *n), "first");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(ReadAll(*held->body), "-last");

  size_t threads = ThreadCount();
  auto endless = client->DoRequest(kBg, CallKind::kTransfer, "GET", server.Url("/endless"), nullptr,
                                   std::nullopt, nullptr, 0);
  ASSERT_TRUE(endless) << endless.error().message();
  size_t total = 0;
  char big[100000];
  while (total < 3'000'000) {
    auto r = endless->body->Read(big);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_GT(*r, 0u);
    ASSERT_LE(*r, sizeof big);
    total += *r;
  }
  endless->body->Close();
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return client_gone; }));
  }
  EXPECT_EQ(ThreadCount(), threads);
  auto after = endless->body->Read(big);
  EXPECT_FALSE(after);
}

TEST(HttpClientTest, CutReplyIsAReadError) {
  LoopbackServer server([](int fd, const Seen&) {
    LoopbackServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
  });
  auto reply = PlainClient()->DoRequest(kBg, CallKind::kTransfer, "GET", server.Url("/cut"),
                                        nullptr, std::nullopt, nullptr, 0);
  ASSERT_TRUE(reply) << reply.error().message();
  std::string got;
  char buf[100];
  for (;;) {
    auto n = reply->body->Read(buf);
    if (!n) {
      EXPECT_THAT(n.error().message(), HasSubstr("Get \"" + server.Url("/cut") + "\": "));
      break;
    }
    ASSERT_GT(*n, 0u) << "a cut body must not read as complete";
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "only this");
}

// Reads of any size, from a byte to more than the client holds back, see the body whole and in
// order, whether its bytes went straight into the reader's buffer or waited in the client's.
TEST(HttpClientTest, BodyBytesArriveInOrderWhateverTheReadSizes) {
  std::string body(3'000'000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131 + i / 7919) & 0xff);
  LoopbackServer server([&](int fd, const Seen&) {
    LoopbackServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\n\r\n" + body);
  });
  auto reply = PlainClient()->DoRequest(kBg, CallKind::kTransfer, "GET", server.Url("/big"),
                                        nullptr, std::nullopt, nullptr, 0);
  ASSERT_TRUE(reply) << reply.error().message();
  std::string got;
  std::vector<char> buf(size_t{2} << 20);
  const size_t sizes[] = {1, 7, 65536, buf.size(), 100'003, 300'000};
  for (size_t i = 0;; ++i) {
    auto n = reply->body->Read(std::span<char>(buf.data(), sizes[i % std::size(sizes)]));
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    got.append(buf.data(), *n);
  }
  EXPECT_TRUE(got == body) << "got " << got.size() << " bytes of " << body.size();
}

TEST(HttpClientTest, UploadSendsTheStatedLengthOrChunks) {
  LoopbackServer server([](int fd, const Seen& seen) {
    bool chunked = seen.head.find("Transfer-Encoding: chunked") != std::string::npos;
    if (chunked) {
      // Read to the final chunk before answering.
      std::string data = seen.body;
      char buf[4096];
      while (data.find("0\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
      }
    }
    ReplyText(fd, 201, chunked ? "chunked" : "length");
  });
  auto client = PlainClient();
  auto reply =
      client->DoRequest(kBg, CallKind::kTransfer, "PUT", server.Url("/k"),
                        std::make_unique<commons::io::StringReader>("0123456789"), 4, nullptr, 0);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(ReadAll(*reply->body), "length");
  reply = client->DoRequest(kBg, CallKind::kTransfer, "POST", server.Url("/u"),
                            std::make_unique<commons::io::StringReader>("abc"), std::nullopt,
                            nullptr, 0);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(ReadAll(*reply->body), "chunked");
  reply = client->DoRequest(kBg, CallKind::kTransfer, "POST", server.Url("/e"), nullptr,
                            std::nullopt, nullptr, 0);
  ASSERT_TRUE(reply) << reply.error().message();

  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_THAT(seen[0].head, HasSubstr("\r\nContent-Length: 4\r\n"));
  EXPECT_EQ(seen[0].body, "0123");
  EXPECT_THAT(seen[1].head, HasSubstr("\r\nTransfer-Encoding: chunked\r\n"));
  EXPECT_THAT(seen[1].head, Not(HasSubstr("Expect:")));
  EXPECT_TRUE(seen[2].head.starts_with("POST /e HTTP/1.1\r\n"));
  EXPECT_THAT(seen[2].head, HasSubstr("\r\nContent-Length: 0\r\n"));
}

class FailingReader : public commons::io::Reader {
 public:
  commons::Result<size_t> Read(std::span<char> buf) override {
    if (given_ > 0) return commons::Unexpected(commons::Errorf("disk on fire"));
    given_ = std::min<size_t>(buf.size(), 5);
    std::fill_n(buf.data(), given_, 'x');
    return given_;
  }

 private:
  size_t given_ = 0;
};

TEST(HttpClientTest, BodyStreamFailureFailsTheRequest) {
  LoopbackServer server([](int, const Seen&) {});
  auto reply = PlainClient()->DoRequest(kBg, CallKind::kTransfer, "PUT", server.Url("/f"),
                                        std::make_unique<FailingReader>(), 100, nullptr, 0);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "Put \"" + server.Url("/f") + "\": disk on fire");
}

TEST(HttpClientTest, CertificatesAreCheckedUnlessTheInternalClientSkipsThem) {
  TlsServer server;
  ResetClientsForTest();
  InitInternalClient(true, 0);
  InitExternalClient(true, false, {});
  auto skipping = InternalClient().DoRequest(kBg, CallKind::kTransfer, "GET", server.Url("/s"),
                                             nullptr, std::nullopt, nullptr, 0);
  ASSERT_TRUE(skipping) << skipping.error().message();
  EXPECT_EQ(ReadAll(*skipping->body), "secure");

  auto checking = NewHttpClient(ClientOptions{});
  auto refused = checking->DoRequest(kBg, CallKind::kTransfer, "GET", server.Url("/s"), nullptr,
                                     std::nullopt, nullptr, 0);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Get \"" + server.Url("/s") + "\": "))
      << refused.error().message();
  refused = (*ExternalClient())
                ->DoRequest(kBg, CallKind::kTransfer, "GET", server.Url("/s"), nullptr,
                            std::nullopt, nullptr, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(server.handshakes(), 1);
  ResetClientsForTest();
}

TEST(HttpClientTest, ProcessWideClientsAreMadeOnce) {
  ResetClientsForTest();
  auto external = ExternalClient();
  ASSERT_FALSE(external);
  EXPECT_THAT(external.error().message(), HasSubstr("external http client is not initialized"));

  LoggerScope logs;
  InitInternalClient(false, 2);
  HttpClient* first = &InternalClient();
  InitInternalClient(true, 0);
  EXPECT_EQ(&InternalClient(), first);
  InitExternalClient(true, false, {});
  InitExternalClient(true, true, {.url = "http://127.0.0.1:1", .username = "u", .password = "p"});
  ASSERT_TRUE(ExternalClient());

  std::vector<std::string> texts;
  for (const auto& [level, text] : logs.logger().Lines()) texts.push_back(text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Initializing internal http client",
                                             "Initializing external http client"}));

  // The external client made first has no proxy: the request reaches the server directly.
  LoopbackServer server([](int fd, const Seen&) { ReplyText(fd, 204, ""); });
  auto reply = (*ExternalClient())
                   ->DoRequest(kBg, CallKind::kTransfer, "GET", server.Url("/direct"), nullptr,
                               std::nullopt, nullptr, 0);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 204);
  ResetClientsForTest();
}

// Waits until the client hangs up (pending unread bytes do not count) or `limit` passes; true
// when the client hung up.
bool WaitForHangUp(int fd, std::chrono::milliseconds limit) {
  pollfd p{.fd = fd, .events = POLLRDHUP, .revents = 0};
  return poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

// Sends one byte every 100 ms for as long as the client stays.
void Trickle(int fd) {
  LoopbackServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n");
  while (!WaitForHangUp(fd, std::chrono::milliseconds(100))) {
    if (send(fd, "t", 1, MSG_NOSIGNAL) < 0) return;
  }
}

// `size` zero bytes, made as they are read.
class ZeroReader : public commons::io::Reader {
 public:
  explicit ZeroReader(size_t size) : left_(size) {}
  commons::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), left_);
    std::fill_n(buf.data(), n, '\0');
    left_ -= n;
    return n;
  }

 private:
  size_t left_;
};

// Reads the body to its end; the error, if the read failed.
std::optional<commons::Error> Drain(ResponseBody& body, std::string* got) {
  char buf[4096];
  for (;;) {
    auto n = body.Read(buf);
    if (!n) return n.error();
    if (*n == 0) return std::nullopt;
    got->append(buf, *n);
  }
}

TEST(HttpClientTest, ACallThatMovesNoByteForTheStallPeriodFails) {
  // "/silent" accepts and never answers; "/unread" never reads the upload; "/quiet" sends its
  // head and half the body, then nothing; "/pause" the same, but sends the rest after 3 s (well
  // beyond the stall period) unless the client gave up. A server stays until the client is gone
  // or its case is over (a client that gave up on an unread upload cannot be seen hanging up
  // behind its unsent bytes).
  std::atomic<int> cases_done{0};
  LoopbackServer server([&cases_done](int fd, const Seen& seen) {
    int before = cases_done;
    if (seen.head.starts_with("GET /quiet ") || seen.head.starts_with("GET /pause ")) {
      LoopbackServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfirst");
    }
    if (seen.head.starts_with("GET /pause ")) {
      if (!WaitForHangUp(fd, std::chrono::seconds(3))) LoopbackServer::Write(fd, "-last");
      return;
    }
    while (cases_done == before && !WaitForHangUp(fd, std::chrono::milliseconds(100))) {
    }
  });
  ClientOptions options;
  options.stall_period = std::chrono::seconds(1);
  auto client = NewHttpClient(std::move(options));

  struct Case {
    std::string name;
    std::string method;
    std::string target;
    CallKind kind;
    bool stalls;
    std::string body;  // read before the failure, or the whole body
  };
  for (const Case& c : std::vector<Case>{
           {"no reply head", "GET", "/silent", CallKind::kTransfer, true, ""},
           {"no reply head, silent reply allowed", "GET", "/silent", CallKind::kSilentReply, true,
            ""},
           {"stops mid-body", "GET", "/quiet", CallKind::kTransfer, true, "first"},
           {"silent body allowed", "GET", "/pause", CallKind::kSilentReply, false, "first-last"},
           {"upload never read", "PUT", "/unread", CallKind::kTransfer, true, ""},
       }) {
    SCOPED_TRACE(c.name);
    Request request;
    request.method = c.method;
    request.url = server.Url(c.target);
    request.kind = c.kind;
    if (c.method == "PUT") request.body = std::make_unique<ZeroReader>(size_t{1} << 26);
    auto reply = client->Do(kBg, std::move(request), 0);
    std::optional<commons::Error> err;
    std::string got;
    if (reply) {
      err = Drain(*reply->body, &got);
    } else {
      err = reply.error();
    }
    ++cases_done;
    EXPECT_EQ(got, c.body);
    if (!c.stalls) {
      EXPECT_FALSE(err) << err->message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->Is(kStalled)) << err->message();
    std::string op = c.method == "PUT" ? "Put" : "Get";
    EXPECT_EQ(err->message(), op + " \"" + server.Url(c.target) + "\": no byte moved for 1 s");
  }
}

TEST(HttpClientTest, AControlCallEndsAtItsDeadlineEvenWhileBytesMove) {
  LoopbackServer server([](int fd, const Seen&) { Trickle(fd); });
  ClientOptions options;
  options.control_deadline = std::chrono::seconds(1);
  auto client = NewHttpClient(std::move(options));
  auto reply = client->DoRequest(kBg, CallKind::kControl, "GET", server.Url("/slow"), nullptr,
                                 std::nullopt, nullptr, 0);
  ASSERT_TRUE(reply) << reply.error().message();
  std::string got;
  auto err = Drain(*reply->body, &got);
  ASSERT_TRUE(err);
  EXPECT_FALSE(got.empty());
  EXPECT_TRUE(err->Is(commons::kinds::kDeadlineExceeded)) << err->message();
  EXPECT_THAT(err->message(), HasSubstr("timed out"));
}

TEST(HttpClientTest, TheEndOfTheContextEndsTheCall) {
  // A reply moving bytes slowly: a reader on its way through the body is cut off.
  {
    LoopbackServer server([](int fd, const Seen&) { Trickle(fd); });
    auto [ctx, cancel] = commons::WithCancel(kBg);
    auto reply = PlainClient()->DoRequest(ctx, CallKind::kTransfer, "GET", server.Url("/slow"),
                                          nullptr, std::nullopt, nullptr, 0);
    ASSERT_TRUE(reply) << reply.error().message();
    std::atomic<size_t> read{0};
    std::thread canceller([&, cancel = cancel] {
      while (read < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      cancel();
    });
    char buf[16];
    std::optional<commons::Error> err;
    for (;;) {
      auto n = reply->body->Read(buf);
      if (!n) {
        err = n.error();
        break;
      }
      ASSERT_GT(*n, 0u);
      read += *n;
    }
    canceller.join();
    EXPECT_TRUE(err->Is(commons::kinds::kCancelled)) << err->message();
    EXPECT_EQ(err->message(), "Get \"" + server.Url("/slow") + "\": context canceled");
  }

  // Waiting for a reply head, or for a connection slot, or ended before the call.
  struct Case {
    std::string name;
    bool slot_taken;  // another reply holds the only slot
    bool ended_before;
  };
  for (const Case& c : std::vector<Case>{
           {"waiting for the head", false, false},
           {"waiting for a slot", true, false},
           {"ended before the call", false, true},
       }) {
    SCOPED_TRACE(c.name);
    LoopbackServer quiet([](int fd, const Seen&) { WaitForHangUp(fd, std::chrono::seconds(60)); });
    LoopbackServer answering([](int fd, const Seen&) {
      LoopbackServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx");
      WaitForHangUp(fd, std::chrono::seconds(60));
    });
    ClientOptions options;
    options.max_connections_per_host = 1;
    auto client = NewHttpClient(std::move(options));
    std::optional<Response> held;
    if (c.slot_taken) {
      auto taken = client->DoRequest(kBg, CallKind::kTransfer, "GET", answering.Url("/a"), nullptr,
                                     std::nullopt, nullptr, 0);
      ASSERT_TRUE(taken) << taken.error().message();
      held = std::move(*taken);
    }
    auto [ctx, cancel] = commons::WithCancel(kBg);
    if (c.ended_before) cancel();
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      cancel();
    });
    std::string url = c.slot_taken ? answering.Url("/b") : quiet.Url("/q");
    auto reply =
        client->DoRequest(ctx, CallKind::kTransfer, "POST", url, nullptr, std::nullopt, nullptr, 0);
    canceller.join();
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().Is(commons::kinds::kCancelled)) << reply.error().message();
    EXPECT_EQ(reply.error().message(), "Post \"" + url + "\": context canceled");
    if (c.ended_before) {
      EXPECT_TRUE(quiet.Requests().empty());
    }
  }
}

TEST(HttpClientDeathTest, InternalClientBeforeInitIsFatal) {
  ResetClientsForTest();
  EXPECT_EXIT(InternalClient(), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace ferrant::httpclient
