#include "ferrant/services/auth/caller_auth.h"

#include <array>
#include <map>
#include <mutex>
#include <span>

#include "commons/base/format.h"

namespace ferrant::services::auth {

CallerAuthenticator::CallerAuthenticator(ClientFunc client, tarvoskit::lru::NowFunc now)
    : client_(std::move(client)) {
  if (!client_) client_ = []() -> httpclient::HttpClient& { return httpclient::InternalClient(); };
  cache_ = tarvoskit::lru::New<std::string, cachedEntry>(
      kCacheSize, tarvoskit::lru::WithExpiry(kCacheLifetime));
  if (now) cache_->SetClock(std::move(now));
}

AuthResult CallerAuthenticator::Authenticate(const commons::Context& ctx, std::string_view url,
                                             std::string_view authorization) {
  std::string key(authorization);
  if (auto hit = cache_->Get(key)) return {hit->status, hit->err};

  const std::map<std::string, std::string> headers{{"Authorization", key}};
  auto reply = client_().DoRequest(ctx, httpclient::CallKind::kControl, "GET", url, nullptr,
                                   std::nullopt, &headers, 0);
  if (!reply) return {500, reply.error()};

  int status = reply->status;
  if (status == 200) {
    cache_->Add(key, cachedEntry{200, std::nullopt});
    reply->body->Close();
    return {200, std::nullopt};
  }
  std::optional<commons::Error> err;
  if (auto body = commons::io::ReadAll(*reply->body); body) {
    err = commons::Error(commons::kinds::kUnauthenticated, *body);
  } else {
    err = commons::Errorf(commons::kinds::kUnauthenticated, "authentication failed, status code %v",
                          status);
  }
  cache_->Add(key, cachedEntry{status, err});
  reply->body->Close();
  return {status, err};
}

namespace {
std::mutex default_mu;
std::unique_ptr<CallerAuthenticator> default_authenticator;
}  // namespace

CallerAuthenticator& DefaultCallerAuthenticator() {
  std::lock_guard lock(default_mu);
  if (!default_authenticator) default_authenticator = std::make_unique<CallerAuthenticator>();
  return *default_authenticator;
}

void ResetDefaultCallerAuthenticatorForTest() {
  std::lock_guard lock(default_mu);
  default_authenticator.reset();
}

AuthResult Authenticate(const commons::Context& ctx, std::string_view url,
                        std::string_view authorization) {
  return DefaultCallerAuthenticator().Authenticate(ctx, url, authorization);
}

}  // namespace ferrant::services::auth
