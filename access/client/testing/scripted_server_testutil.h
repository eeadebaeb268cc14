// A scripted HTTP server on 127.0.0.1 for tests of the access client's HTTP and REST layers: it
// records each request (method, target, headers, body, the caller's port) and answers through a
// handler the test gives.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commons/http/header/header.h"
#include "commons/io/reader.h"
#include "platform/http/server.h"

namespace access_client::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  commons::http::header::Header headers;
  std::string body;
  uint16_t remote_port = 0;
};

class ScriptedServer {
 public:
  // Answers with the handler; the request's body has been read into `seen.body`.
  using Handler = std::function<void(const SeenRequest& seen, platform::http::Request& request,
                                     platform::http::ResponseWriter& w)>;

  explicit ScriptedServer(Handler handler) : handler_(std::move(handler)) {
    server_ = platform::http::NewServer(
        {.host = "127.0.0.1", .port = 0},
        [this](platform::http::Request& r, platform::http::ResponseWriter& w) { Serve(r, w); });
    auto started = server_->Start();
    EXPECT_TRUE(started) << started.error().message();
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~ScriptedServer() {
    server_->Shutdown();
    serving_.join();
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t port() const { return server_->port(); }
  std::string Url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(target);
  }
  std::vector<SeenRequest> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // A handler that answers every request with the status and body.
  static Handler Reply(int status, std::string body) {
    return [status, body = std::move(body)](const SeenRequest&, platform::http::Request&,
                                            platform::http::ResponseWriter& w) {
      w.SetStatus(status);
      (void)w.Write(body);
    };
  }

 private:
  void Serve(platform::http::Request& r, platform::http::ResponseWriter& w) {
    SeenRequest seen{r.Method(), r.Target(), r.Headers(), "", r.RemotePort()};
    auto body = commons::io::ReadAll(r.Body());
    if (body) seen.body = std::move(*body);
    {
      std::lock_guard lock(mu_);
      seen_.push_back(seen);
    }
    handler_(seen, r, w);
  }

  Handler handler_;
  platform::http::ServerPtr server_;
  std::thread serving_;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

}  // namespace access_client::testing
