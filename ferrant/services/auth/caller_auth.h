// Caller authentication of ferrant's transfer routes: Depotry decides whether an Authorization
// value may call, and its answer is remembered.
//
// Authenticate GETs the check URL with the caller's Authorization value unchanged (no retries, a
// control call that ends with the request's context) and gives Depotry's status with, for any
// status but 200, an error whose text is Depotry's reply body ("authentication failed, status code
// <n>" when the body cannot be read). Accepted and refused outcomes alike are kept for
// kCacheLifetime, keyed by the whole Authorization value, in an LRU of kCacheSize entries; a
// transport failure gives 500 with its error and is not kept, so the next request asks again.
//
// Thread safety: Authenticate may be called from any number of request tasks at once; the cache
// guards itself. Two requests that miss the cache with the same value both ask Depotry.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "ferrant/httpclient/httpclient.h"
#include "tarvoskit/lru/lru.h"

namespace ferrant::services::auth {

inline constexpr size_t kCacheSize = 10000;
inline constexpr std::chrono::seconds kCacheLifetime{300};

// What a caller check ended with: Depotry's status and, unless it accepted, the error to report.
struct AuthResult {
  int status = 0;
  std::optional<commons::Error> err;
};

class CallerAuthenticator {
 public:
  // Which client asks Depotry; null means the internal client. Tests inject both.
  using ClientFunc = std::function<httpclient::HttpClient&()>;

  explicit CallerAuthenticator(ClientFunc client = nullptr, tarvoskit::lru::NowFunc now = nullptr);

  AuthResult Authenticate(const commons::Context& ctx, std::string_view url,
                          std::string_view authorization);

 private:
  // The remembered outcome of one check.
  struct cachedEntry {
    int status = 0;
    std::optional<commons::Error> err;
  };

  ClientFunc client_;
  std::unique_ptr<tarvoskit::lru::Cache<std::string, cachedEntry>> cache_;
};

// The process-wide authenticator over the internal client, created at its first use.
CallerAuthenticator& DefaultCallerAuthenticator();
// Forgets the process-wide authenticator and its cache. Tests only.
void ResetDefaultCallerAuthenticatorForTest();

// The check through the process-wide authenticator.
AuthResult Authenticate(const commons::Context& ctx, std::string_view url,
                        std::string_view authorization);

}  // namespace ferrant::services::auth
