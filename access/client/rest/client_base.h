// The access client's REST layer: JSON requests through an HTTP client of the credentials, the
// trace header, replies decoded into the caller's record, and error replies of the access service
// turned into AccessErrors.
//
//   models::SharedConfig shared;
//   auto st = GetBaseClient()->Find(ctx, url, *credentials->GetHttpClient(), headers,
//                                   Into(shared).get());
//
// Requests follow the caller's context: they end when it is cancelled or its deadline passes, and
// at the HTTP client's own time-outs (the stall bound) otherwise. A reply body longer than
// kMaxReplyBody bytes is an error (of kind commons::io::kTooLong), read no further.
// A reply of status 400 or above gives the error models::ToError(record) (FindAccessErrors reads
// the record back): status and "errors" from the body, the body's "status_code" winning; an empty,
// unreadable or non-JSON body gives the status alone. Any other failure (no reply, an unreadable
// or undecodable body) is returned as it is.
//
// A successful empty body counts as "{}": the target stays as it was, unless its DecodeEmpty
// says otherwise. Records ignore unknown keys
// and leave absent ones unchanged (their from_json decides; see models/json_fields.h).
//
// Thread safety: a ClientBase may be used from any number of tasks at once; a target belongs to
// the one call it is passed to. The process-wide BaseClient is installed and read atomically.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "access/client/models/access_errors.h"
#include "access/client/models/json_fields.h"
#include "access/client/rest/http_client.h"
#include "access/client/traceid_appender/traceid_appender.h"
#include "commons/base/context.h"
#include "commons/base/error.h"
#include "commons/http/header/header.h"

namespace access_client::rest {

// The largest reply body the REST layer reads; the access service's largest lists (every
// permission of a service) stay far below it.
inline constexpr size_t kMaxReplyBody = size_t{32} << 20;

// Where a successful reply is decoded.
class Target {
 public:
  virtual ~Target() = default;
  // Decodes a JSON text into the target.
  virtual commons::Status Decode(std::string_view body) = 0;
  // A text target keeps a reply that Find could not decode as its raw text; others refuse.
  virtual bool KeepRaw(std::string_view) { return false; }
  // The status of a successful reply, told before its body is decoded.
  virtual void OnStatus(int /*status*/) {}
  // A successful empty body, read as "{}": most targets stay as they were.
  virtual commons::Status DecodeEmpty() { return {}; }
};

using TargetPtr = std::unique_ptr<Target>;

// A JSON value decoded with nlohmann's from_json of T.
template <class T>
class JsonTarget : public Target {
 public:
  explicit JsonTarget(T& out) : out_(out) {}
  commons::Status Decode(std::string_view body) override { return models::DecodeJson(body, out_); }

 protected:
  T& out_;
};

// A text: a JSON string is decoded; Find keeps any other reply as its raw text.
class TextTarget final : public JsonTarget<std::string> {
 public:
  using JsonTarget::JsonTarget;
  bool KeepRaw(std::string_view body) override {
    out_ = std::string(body);
    return true;
  }
};

template <class T>
TargetPtr Into(T& out) {
  return std::make_unique<JsonTarget<T>>(out);
}
inline TargetPtr Into(std::string& out) { return std::make_unique<TextTarget>(out); }

class ClientBase {
 public:
  virtual ~ClientBase() = default;

  // POST with the content type; the reply goes into `result` when one is given.
  virtual commons::Status Create(const commons::Context& ctx, const std::string& url,
                                 HTTPClient& client, commons::http::header::Header headers,
                                 const std::string& contentType, std::string body,
                                 Target* result) = 0;
  // DELETE; the reply is not read.
  virtual commons::Status Delete(const commons::Context& ctx, const std::string& url,
                                 HTTPClient& client, commons::http::header::Header headers) = 0;
  // GET; the reply goes into `result` when one is given.
  virtual commons::Status Find(const commons::Context& ctx, const std::string& url,
                               HTTPClient& client, commons::http::header::Header headers,
                               Target* result) = 0;
  // PUT with "application/json"; the reply goes into `result`.
  virtual commons::Status Replace(const commons::Context& ctx, const std::string& url,
                                  HTTPClient& client, commons::http::header::Header headers,
                                  std::string body, Target& result) = 0;
  // PATCH with "application/json"; the reply goes into `result` when one is given.
  virtual commons::Status Update(const commons::Context& ctx, const std::string& url,
                                 HTTPClient& client, commons::http::header::Header headers,
                                 std::string body, Target* result) = 0;
};

using ClientBasePtr = std::shared_ptr<ClientBase>;

// Without a trace-id supplier: no trace header is added.
ClientBasePtr NewAccessClientBase();
// Adds the supplier's trace header to every request (AppendTraceId).
ClientBasePtr NewAccessClientBaseWithTraceId(traceid_appender::TraceIdSupplier supplier);

// The headers with the trace header added: when a supplier is given and the headers hold no
// non-empty value under its header name, the supplier's id of the context, when not empty.
commons::http::header::Header AppendTraceId(const commons::Context& ctx,
                                            const traceid_appender::TraceIdSupplier* supplier,
                                            commons::http::header::Header headers);

// The record of an error reply (status 400 or above), from its body.
models::AccessErrors HandleError(HttpResponse& response);

// The process-wide REST client: the one last installed, or null before the first.
ClientBasePtr GetBaseClient();
// The same, or a client without trace-id supplier when none is installed.
ClientBasePtr GetBaseClientOrPlain();
void SetBaseClient(ClientBasePtr client);
void ResetBaseClientForTest();

}  // namespace access_client::rest
