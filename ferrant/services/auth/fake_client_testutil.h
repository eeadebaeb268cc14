// An HttpClient for tests of the caller check: answers every request with the reply set last
// (or a transport failure) and records what was asked.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commons/base/format.h"
#include "ferrant/httpclient/httpclient.h"

namespace ferrant::services::auth::testutil {

class FakeClient final : public httpclient::HttpClient {
 public:
  struct Call {
    std::string method;
    std::string url;
    std::string authorization;
  };

  void Reply(int status, std::string body, bool fail_read = false) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    fail_read_ = fail_read;
    failure_.reset();
  }
  void Fail(std::string text) {
    std::lock_guard lock(mu_);
    failure_ = std::move(text);
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  commons::Result<httpclient::Response> DoRequest(const commons::Context&,
                                                  httpclient::CallKind kind,
                                                  std::string_view method, std::string_view url,
                                                  commons::io::ReaderPtr, std::optional<int64_t>,
                                                  const std::map<std::string, std::string>* headers,
                                                  int) override {
    EXPECT_EQ(kind, httpclient::CallKind::kControl);
    std::lock_guard lock(mu_);
    std::string authorization;
    if (headers != nullptr) {
      if (auto it = headers->find("Authorization"); it != headers->end())
        authorization = it->second;
    }
    calls_.push_back({std::string(method), std::string(url), authorization});
    if (failure_) return commons::Unexpected(commons::Errorf("%s", *failure_));
    httpclient::Response r;
    r.status = status_;
    r.body = std::make_unique<Body>(body_, fail_read_);
    return r;
  }
  commons::Result<httpclient::Response> Do(const commons::Context& ctx, httpclient::Request request,
                                           int retry) override {
    std::map<std::string, std::string> headers{
        {"Authorization", request.headers.Get("Authorization")}};
    return DoRequest(ctx, request.kind, request.method, request.url, nullptr, std::nullopt,
                     &headers, retry);
  }

 private:
  class Body final : public httpclient::ResponseBody {
   public:
    Body(std::string text, bool fail) : text_(std::move(text)), fail_(fail) {}
    commons::Result<size_t> Read(std::span<char> buf) override {
      if (fail_) return commons::Unexpected(commons::Errorf("unexpected EOF"));
      return text_.Read(buf);
    }
    void Close() override {}

   private:
    commons::io::StringReader text_;
    bool fail_;
  };

  mutable std::mutex mu_;
  int status_ = 200;
  std::string body_;
  bool fail_read_ = false;
  std::optional<std::string> failure_;
  std::vector<Call> calls_;
};

}  // namespace ferrant::services::auth::testutil
