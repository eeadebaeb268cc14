#include "access/client/system/system_service.h"

#include <utility>

#include "access/client/models/json_fields.h"
#include "access/client/models/service_version.h"
#include "access/client/rest/client_base.h"
#include "access/client/utils/process_slot.h"
#include "commons/base/format.h"
#include "commons/io/reader.h"

namespace access_client::system {
namespace {

using commons::Errorf;
using commons::Unexpected;
using commons::http::header::Header;

class AccessSystemServiceImpl final : public AccessSystemService {
 public:
  AccessSystemServiceImpl(join::AuthProviderCredentialsPtr credentials,
                          const traceid_appender::TraceIdSupplier* supplier)
      : credentials_(std::move(credentials)) {
    if (supplier != nullptr)
      traceIdSupplier_ = std::make_shared<const traceid_appender::TraceIdSupplier>(*supplier);
  }

  commons::Status Ping(const commons::Context& ctx) override {
    Header headers;
    headers.Set("User-Agent", models::AgentText());
    if (!credentials_->GetAdminToken().empty()) credentials_->SetAuthHeader(headers);
    headers = rest::AppendTraceId(ctx, traceIdSupplier_.get(), std::move(headers));
    auto sent = credentials_->GetHttpClient()->Get(
        credentials_->GetFullUrl(join::EndPointsType::kPing), headers);
    if (sent.Err) return Unexpected(*sent.Err);
    if (sent.Response->status == 200) return {};
    return Unexpected(Errorf("bad response status: %s", sent.Response->status_text));
  }

  commons::Result<models::ConnectionInfo> ConnectionInfo(const commons::Context& ctx) override {
    Header headers;
    headers.Set("User-Agent", models::AgentText());
    headers = rest::AppendTraceId(ctx, traceIdSupplier_.get(), std::move(headers));
    auto sent = credentials_->GetHttpClient()->Get(
        credentials_->GetFullUrl(join::EndPointsType::kConnectionInfo), headers);
    if (sent.Err) return Unexpected(*sent.Err);
    if (sent.Response->status != 200) {
      return Unexpected(
          Errorf("ConnectionInfo. Bad response status: %s", sent.Response->status_text));
    }
    auto info = Decode(*sent.Response->body);
    if (!info) {
      return Unexpected(
          Errorf("ConnectionInfo. Failed to read connection info. The error is: %v", info.error()));
    }
    return info;
  }

 private:
  // An address to dial, or why there is none: the gRPC dial must not be handed an empty one.
  static commons::Result<models::ConnectionInfo> Decode(commons::io::Reader& body) {
    auto text = commons::io::ReadAll(body);
    if (!text) return Unexpected(text.error());
    models::ConnectionInfo info;
    if (auto decoded = models::DecodeJson(*text, info); !decoded) {
      return Unexpected(decoded.error());
    }
    if (info.GrpcInfo.empty()) {
      return Unexpected(Errorf(commons::kinds::kInvalidArgument, "no grpc_info in the reply"));
    }
    return info;
  }

  join::AuthProviderCredentialsPtr credentials_;
  std::shared_ptr<const traceid_appender::TraceIdSupplier> traceIdSupplier_;
};

utils::ProcessSlot<AccessSystemService>& systemInstance() {
  static auto* slot = new utils::ProcessSlot<AccessSystemService>;
  return *slot;
}

}  // namespace

std::shared_ptr<AccessSystemService> NewAccessSystemService(
    join::AuthProviderCredentialsPtr credentials,
    const traceid_appender::TraceIdSupplier* traceIdSupplier) {
  return systemInstance().GetOrCreate([&] {
    return std::make_shared<AccessSystemServiceImpl>(std::move(credentials), traceIdSupplier);
  });
}

void ResetAccessSystemServiceForTest() { systemInstance().Reset(); }

}  // namespace access_client::system
