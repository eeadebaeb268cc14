#include "access/client/rest/client_base.h"

#include <utility>

#include "access/client/utils/process_slot.h"
#include "commons/io/reader.h"

namespace access_client::rest {
namespace {

using commons::http::header::Header;

// The reply's body, up to the cap; the reply is closed afterwards either way.
commons::Result<std::string> ReadReply(rest::HttpResponse& response) {
  auto body = commons::io::ReadAll(*response.body, {.limit = kMaxReplyBody});
  response.body->Close();
  return body;
}

class AccessClientBase final : public ClientBase {
 public:
  // A null supplier adds no trace header.
  explicit AccessClientBase(std::shared_ptr<const traceid_appender::TraceIdSupplier> supplier)
      : traceIdSupplier(std::move(supplier)) {}

  commons::Status Create(const commons::Context& ctx, const std::string& url, HTTPClient& client,
                         Header headers, const std::string& contentType, std::string body,
                         Target* result) override {
    auto sent = client.Send(ctx, "POST", url, contentType, std::move(body),
                            WithTrace(ctx, std::move(headers)));
    return Read(sent, result, /*find=*/false);
  }

  commons::Status Delete(const commons::Context& ctx, const std::string& url, HTTPClient& client,
                         Header headers) override {
    auto sent = client.Send(ctx, "DELETE", url, kJsonContentType, std::nullopt,
                            WithTrace(ctx, std::move(headers)));
    if (sent.Err) return commons::Unexpected(Failure(sent));
    rest::CloseQuietly(sent);
    return {};
  }

  commons::Status Find(const commons::Context& ctx, const std::string& url, HTTPClient& client,
                       Header headers, Target* result) override {
    auto sent = client.Send(ctx, "GET", url, kJsonContentType, std::nullopt,
                            WithTrace(ctx, std::move(headers)));
    return Read(sent, result, /*find=*/true);
  }

  commons::Status Replace(const commons::Context& ctx, const std::string& url, HTTPClient& client,
                          Header headers, std::string body, Target& result) override {
    auto sent = client.Send(ctx, "PUT", url, kJsonContentType, std::move(body),
                            WithTrace(ctx, std::move(headers)));
    return Read(sent, &result, /*find=*/false);
  }

  commons::Status Update(const commons::Context& ctx, const std::string& url, HTTPClient& client,
                         Header headers, std::string body, Target* result) override {
    auto sent = client.Send(ctx, "PATCH", url, kJsonContentType, std::move(body),
                            WithTrace(ctx, std::move(headers)));
    return Read(sent, result, /*find=*/false);
  }

 private:
  Header WithTrace(const commons::Context& ctx, Header headers) const {
    return AppendTraceId(ctx, traceIdSupplier.get(), std::move(headers));
  }

  // The error of a failed request: the access service's record when a reply came back.
  static commons::Error Failure(HttpResult& sent) {
    if (sent.Response) return models::ToError(HandleError(*sent.Response));
    return *sent.Err;
  }

  static commons::Status Read(HttpResult& sent, Target* result, bool find) {
    if (sent.Err) return commons::Unexpected(Failure(sent));
    if (result != nullptr) result->OnStatus(sent.Response->status);
    auto body = ReadReply(*sent.Response);
    if (!body) return commons::Unexpected(body.error());
    // An empty body stands for "{}", which leaves any target as it was.
    if (result == nullptr) return {};
    if (body->empty()) return result->DecodeEmpty();
    auto decoded = result->Decode(*body);
    if (!decoded && find && result->KeepRaw(*body)) return {};
    return decoded;
  }

  std::shared_ptr<const traceid_appender::TraceIdSupplier> traceIdSupplier;
};

utils::ProcessSlot<ClientBase>& BaseClient() {
  static auto* slot = new utils::ProcessSlot<ClientBase>;
  return *slot;
}

}  // namespace

ClientBasePtr NewAccessClientBase() { return std::make_shared<AccessClientBase>(nullptr); }

ClientBasePtr NewAccessClientBaseWithTraceId(traceid_appender::TraceIdSupplier supplier) {
  return std::make_shared<AccessClientBase>(
      std::make_shared<const traceid_appender::TraceIdSupplier>(std::move(supplier)));
}

Header AppendTraceId(const commons::Context& ctx, const traceid_appender::TraceIdSupplier* supplier,
                     Header headers) {
  if (supplier == nullptr || !supplier->Extract) return headers;
  if (!headers.Get(supplier->OutgoingHeader).empty()) return headers;
  std::string traceId = supplier->Extract(ctx);
  if (!traceId.empty()) headers.Set(supplier->OutgoingHeader, std::move(traceId));
  return headers;
}

models::AccessErrors HandleError(HttpResponse& response) {
  models::AccessErrors errors;
  errors.StatusCode = response.status;
  auto body = ReadReply(response);
  if (!body) return errors;
  if (!models::DecodeJson(body->empty() ? std::string_view("{}") : std::string_view(*body),
                          errors)) {
    // A reply that is not the access service's record gives its status alone.
    models::AccessErrors fresh;
    fresh.StatusCode = response.status;
    return fresh;
  }
  return errors;
}

ClientBasePtr GetBaseClient() { return BaseClient().Get(); }

ClientBasePtr GetBaseClientOrPlain() {
  if (auto base = GetBaseClient()) return base;
  return NewAccessClientBase();
}

void SetBaseClient(ClientBasePtr client) { BaseClient().Set(std::move(client)); }

void ResetBaseClientForTest() { BaseClient().Reset(); }

}  // namespace access_client::rest
