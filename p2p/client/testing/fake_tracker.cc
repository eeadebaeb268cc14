#include "p2p/client/testing/fake_tracker.h"

#include <algorithm>
#include <thread>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "p2p/common/join/find_ip.h"
#include "p2p/common/protocols/peer_join.grpc.pb.h"
#include "p2p/common/protocols/peer_tracking.grpc.pb.h"
#include "p2p/common/protocols/report_usage.grpc.pb.h"
#include "p2p/common/protocols/root_certificate.grpc.pb.h"
#include "standins/common/pki.h"

namespace p2p::client::testing {
namespace {

namespace pb = com::tarvos::p2p::v1::tracker;
namespace primitives = commons::crypto::primitives;
using nlohmann::json;

int64_t WallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string RandomHex16() {
  auto bytes = primitives::RandomBytes(16);
  return bytes ? primitives::HexEncode(*bytes) : std::string();
}

commons::Result<std::string> KeyPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> mem(BIO_new(BIO_s_mem()), BIO_free);
  if (!mem ||
      PEM_write_bio_PrivateKey(mem.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return commons::Unexpected(
        commons::Errorf("writing a key: %s", standins::common::OpenSslError()));
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(mem.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// The HMAC key of join-key tokens: the decoded key padded to a multiple of 32 bytes with bytes
// whose value is the pad count (none when already a multiple).
std::optional<std::string> PaddedKey(std::string_view joinKey) {
  auto raw = primitives::HexDecode(joinKey);
  if (!raw || raw->empty()) return std::nullopt;
  std::string key = *raw;
  size_t pad = (32 - key.size() % 32) % 32;
  key.append(pad, static_cast<char>(pad));
  return key;
}

// The claims of an HS256 token signed with the join key, checked with a few lines of our own.
std::optional<json> JoinKeyClaims(std::string_view token, std::string_view joinKey) {
  auto key = PaddedKey(joinKey);
  size_t first = token.find('.');
  size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (!key || second == std::string_view::npos) return std::nullopt;
  std::string_view signingInput = token.substr(0, second);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()),
           reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size(), mac,
           &macLen) == nullptr) {
    return std::nullopt;
  }
  std::string want = primitives::Base64UrlEncode(
      std::string_view(reinterpret_cast<const char*>(mac), macLen), false);
  std::string_view got = token.substr(second + 1);
  if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0) {
    return std::nullopt;
  }
  auto header = primitives::Base64UrlDecode(token.substr(0, first), false);
  auto payload = primitives::Base64UrlDecode(token.substr(first + 1, second - first - 1), false);
  if (!header || !payload) return std::nullopt;
  json h = json::parse(*header, nullptr, false);
  json p = json::parse(*payload, nullptr, false);
  if (!h.is_object() || h.value("alg", "") != "HS256" || !p.is_object()) return std::nullopt;
  return p;
}

grpc::Status Refused(std::string text) {
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, std::move(text));
}

template <class Req, class Resp>
grpc::Status Serve(FakeTracker& tracker, std::string_view method, grpc::ServerContext* ctx,
                   const Req* request, Resp* reply, bool tls,
                   const std::function<grpc::Status()>& answer = {}) {
  FakeTracker::Script script = tracker.Record(method, ctx, *request, tls);
  struct Finish {
    FakeTracker& tracker;
    std::string_view method;
    ~Finish() { tracker.Finished(method); }
  } finish{tracker, method};
  if (script.hang) tracker.WaitWhileHung(method, ctx);
  if (script.delay.count() > 0) std::this_thread::sleep_for(script.delay);
  if (script.status) return *script.status;
  if (script.reply) {
    reply->CopyFrom(*script.reply);
    return grpc::Status::OK;
  }
  return answer ? answer() : grpc::Status::OK;
}

}  // namespace

commons::Result<std::shared_ptr<TestPki>> TestPki::Create(std::string joinKey) {
  std::shared_ptr<TestPki> pki(new TestPki());
  pki->joinKey_ = joinKey.empty() ? RandomHex16() : std::move(joinKey);
  auto ca = standins::testing::NewTestCa();
  if (!ca) return commons::Unexpected(ca.error());
  pki->ca_ = std::move(*ca);
  auto der = standins::common::CertificateDer(pki->ca_->certificate());
  auto pem = standins::common::CertificatePem(pki->ca_->certificate());
  if (!der || !pem) return commons::Unexpected(commons::Errorf("encoding the test CA"));
  pki->caDer_ = *der;
  pki->caPem_ = *pem;
  auto tokenKey = standins::testing::TestTokenKey::Create();
  if (!tokenKey) return commons::Unexpected(tokenKey.error());
  pki->tokenKey_ = std::move(*tokenKey);

  auto serverKey = standins::common::GenerateRsaKey(2048);
  if (!serverKey) return commons::Unexpected(serverKey.error());
  standins::common::CertOptions options{.common_name = "localhost",
                                        .life = std::chrono::hours(24 * 365),
                                        .server_auth = true,
                                        .ip_san = "127.0.0.1",
                                        .dns_san = "localhost"};
  auto server = standins::common::MakeCertificate(serverKey->get(), options,
                                                  pki->ca_->certificate(), pki->ca_->key());
  if (!server) return commons::Unexpected(server.error());
  auto serverPem = standins::common::CertificatePem(server->get());
  auto serverKeyPem = KeyPem(serverKey->get());
  if (!serverPem) return commons::Unexpected(serverPem.error());
  if (!serverKeyPem) return commons::Unexpected(serverKeyPem.error());
  pki->serverCertPem_ = *serverPem;
  pki->serverKeyPem_ = *serverKeyPem;
  return pki;
}

commons::Result<TestPki::Leaf> TestPki::IssueLeaf(std::string_view subject) const {
  auto key = standins::common::GenerateRsaKey(2048);
  if (!key) return commons::Unexpected(key.error());
  auto cert = ca_->Issue(key->get(), subject);
  if (!cert) return commons::Unexpected(cert.error());
  auto certPem = standins::common::CertificatePem(cert->get());
  auto keyPem = KeyPem(key->get());
  if (!certPem) return commons::Unexpected(certPem.error());
  if (!keyPem) return commons::Unexpected(keyPem.error());
  return Leaf{*certPem, *keyPem};
}

commons::Result<KeyPair> NewKeyPair() {
  auto key = standins::common::GenerateRsaKey(2048);
  if (!key) return commons::Unexpected(key.error());
  auto privatePem = KeyPem(key->get());
  if (!privatePem) return commons::Unexpected(privatePem.error());
  auto publicDer = standins::common::PublicKeyDer(key->get());
  if (!publicDer) return commons::Unexpected(publicDer.error());
  return KeyPair{*privatePem, *publicDer};
}

class RootCertificateServiceImpl final : public pb::RootCertificateResource::Service {
 public:
  RootCertificateServiceImpl(FakeTracker& tracker, bool tls) : tracker_(tracker), tls_(tls) {}

  grpc::Status GetRootCertificate(grpc::ServerContext* ctx,
                                  const pb::GetRootCertificateRequest* request,
                                  pb::GetRootCertificateResponse* reply) override {
    return Serve(tracker_, "GetRootCertificate", ctx, request, reply, tls_,
                 [&] { return answer(request->approve_token(), tracker_.Pki().CaDer(), reply); });
  }
  grpc::Status GetTokensCertificate(grpc::ServerContext* ctx,
                                    const pb::GetRootCertificateRequest* request,
                                    pb::GetRootCertificateResponse* reply) override {
    if (!tls_) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "plain listener");
    return Serve(tracker_, "GetTokensCertificate", ctx, request, reply, tls_, [&] {
      return answer(request->approve_token(), tracker_.Pki().TokenKey().certificate_der(), reply);
    });
  }

 private:
  grpc::Status answer(const std::string& approveToken, const std::string& der,
                      pb::GetRootCertificateResponse* reply) {
    const std::string joinKey = tracker_.CheckedJoinKey();
    auto claims = JoinKeyClaims(approveToken, joinKey);
    const int64_t nowSeconds = tracker_.NowMillis() / 1000;
    if (!claims || (claims->contains("exp") && claims->value("exp", int64_t{0}) <= nowSeconds)) {
      return Refused("token validation failed");
    }
    const int64_t now = tracker_.NowMillis();
    json answer = {
        {"exp", now + 300000}, {"iat", now}, {"public_key", primitives::Base64StdEncode(der)}};
    reply->set_root_certificate(
        standins::testing::TestTokenKey::MintHs256(answer, *PaddedKey(tracker_.AnswerJoinKey())));
    return grpc::Status::OK;
  }

  FakeTracker& tracker_;
  const bool tls_;
};

class PeerJoinServiceImpl final : public pb::PeerJoinResource::Service {
 public:
  explicit PeerJoinServiceImpl(FakeTracker& tracker) : tracker_(tracker) {}

  grpc::Status FindIp(grpc::ServerContext* ctx, const pb::FindIpRequest* request,
                      pb::FindIpResponse* reply) override {
    return Serve(tracker_, "FindIp", ctx, request, reply, true, [&] {
      if (auto scripted = tracker_.FindIpScript()) {
        reply->set_ip(*scripted);
        return grpc::Status::OK;
      }
      auto ip = p2p::common::join::FindIp(ctx->peer());
      if (!ip) return grpc::Status(grpc::StatusCode::UNKNOWN, ip.error().message());
      reply->set_ip(*ip);
      return grpc::Status::OK;
    });
  }

  grpc::Status ExchangeAuth(grpc::ServerContext* ctx, const pb::ExchangeAuthRequest* request,
                            pb::ExchangeAuthResponse* reply) override {
    return Serve(tracker_, "ExchangeAuth", ctx, request, reply, true, [&] {
      auto claims = JoinKeyClaims(request->join_token(), tracker_.CheckedJoinKey());
      if (!claims) return Refused("token validation failed");
      const int64_t exp = claims->value("exp", int64_t{0});
      const int64_t now = tracker_.NowMillis();
      if (now >= exp) {
        return Refused(
            commons::Sprintf("token expires at %d but verification faild at %d", exp, now));
      }
      const int64_t nowSeconds = WallMillis() / 1000;
      auto token =
          tracker_.Pki().TokenKey().Mint({{"sub", "peer/" + claims->value("iss", std::string())},
                                          {"aud", {"tvmove@*"}},
                                          {"iat", nowSeconds},
                                          {"exp", nowSeconds + 3600},
                                          {"jti", RandomHex16()}});
      if (!token) return grpc::Status(grpc::StatusCode::INTERNAL, token.error().message());
      reply->set_access_token(*token);
      return grpc::Status::OK;
    });
  }

  grpc::Status SignCertificate(grpc::ServerContext* ctx, const pb::SignCertificateRequest* request,
                               pb::SignCertificateResponse* reply) override {
    return Serve(tracker_, "SignCertificate", ctx, request, reply, true, [&] {
      auto claims = JoinKeyClaims(request->peer_certificate_token(), tracker_.CheckedJoinKey());
      if (!claims) return Refused("token validation failed");
      auto signedPem =
          tracker_.Pki().Ca().SignCertificate(claims->value("public_key", std::string()),
                                              claims->value("subject_ip_or_dns", std::string()));
      if (!signedPem) {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, signedPem.error().message());
      }
      const int64_t nowSeconds = WallMillis() / 1000;
      auto token = tracker_.Pki().TokenKey().Mint({{"sub", "peer/certificate"},
                                                   {"aud", {"tvmove@*"}},
                                                   {"iat", nowSeconds},
                                                   {"exp", nowSeconds + 30},
                                                   {"jti", RandomHex16()},
                                                   {"ext", *signedPem}});
      if (!token) return grpc::Status(grpc::StatusCode::INTERNAL, token.error().message());
      reply->set_signed_certificate_token(*token);
      return grpc::Status::OK;
    });
  }

 private:
  FakeTracker& tracker_;
};

class PeerTrackingServiceImpl final : public pb::PeerTrackingResource::Service {
 public:
  explicit PeerTrackingServiceImpl(FakeTracker& tracker) : tracker_(tracker) {}

#define FAKE_TRACKER_METHOD(Name, Req, Resp)                                                      \
  grpc::Status Name(grpc::ServerContext* ctx, const pb::Req* request, pb::Resp* reply) override { \
    return Serve(tracker_, #Name, ctx, request, reply, true);                                     \
  }
  FAKE_TRACKER_METHOD(RegisterPeer, RegisterPeerRequest, RegisterPeerResponse)
  FAKE_TRACKER_METHOD(PeerAvailable, PeerAvailableRequest, PeerAvailableResponse)
  FAKE_TRACKER_METHOD(PeerUnavailable, PeerUnavailableRequest, PeerUnavailableResponse)
  FAKE_TRACKER_METHOD(PeersInfo, GetPeersInfoRequest, GetPeersInfoResponse)
  FAKE_TRACKER_METHOD(MorePeers, GetMorePeersRequest, GetMorePeersResponse)
  FAKE_TRACKER_METHOD(ReportPiece, ReportPieceRequest, ReportPieceResponse)
  FAKE_TRACKER_METHOD(ReportFile, ReportFileRequest, ReportFileResponse)
  FAKE_TRACKER_METHOD(ReportDeletedFile, ReportDeletedFileRequest, ReportDeletedFileResponse)
#undef FAKE_TRACKER_METHOD

 private:
  FakeTracker& tracker_;
};

// The usage service: network-test summaries and traffic reports go to the journal.
class UsageServiceImpl final : public pb::UsageResource::Service {
 public:
  explicit UsageServiceImpl(FakeTracker& tracker) : tracker_(tracker) {}
  grpc::Status ReportUsage(grpc::ServerContext* ctx, const pb::ReportUsageRequest* request,
                           pb::ReportUsageResponse* reply) override {
    return Serve(tracker_, "ReportUsage", ctx, request, reply, true);
  }
  grpc::Status ReportTestSummaries(grpc::ServerContext* ctx,
                                   const pb::TestSummariesRequest* request,
                                   pb::TestSummariesResponse* reply) override {
    return Serve(tracker_, "ReportTestSummaries", ctx, request, reply, true);
  }

 private:
  FakeTracker& tracker_;
};

struct FakeTracker::Services {
  explicit Services(FakeTracker& tracker)
      : plainRoot(tracker, false), tlsRoot(tracker, true), join(tracker), tracking(tracker), usage(tracker) {}
  RootCertificateServiceImpl plainRoot, tlsRoot;
  PeerJoinServiceImpl join;
  PeerTrackingServiceImpl tracking;
  UsageServiceImpl usage;
};

FakeTracker::FakeTracker(std::shared_ptr<const TestPki> pki)
    : pki_(std::move(pki)), joinKey_(pki_->JoinKey()) {}

FakeTracker::~FakeTracker() {
  {
    std::lock_guard lock(mu_);
    scripts_.clear();
  }
  changed_.notify_all();
  const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(5);
  if (plainServer_) plainServer_->Shutdown(deadline);
  if (tlsServer_) tlsServer_->Shutdown(deadline);
}

std::unique_ptr<FakeTracker> FakeTracker::Start(std::shared_ptr<const TestPki> pki) {
  std::unique_ptr<FakeTracker> tracker(new FakeTracker(std::move(pki)));
  tracker->services_ = std::make_unique<Services>(*tracker);
  {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                             &tracker->plainPort_);
    builder.RegisterService(&tracker->services_->plainRoot);
    tracker->plainServer_ = builder.BuildAndStart();
  }
  {
    grpc::ServerBuilder builder;
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back(
        {tracker->pki_->ServerKeyPem(), tracker->pki_->ServerCertificatePem()});
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &tracker->tlsPort_);
    builder.RegisterService(&tracker->services_->tlsRoot);
    builder.RegisterService(&tracker->services_->join);
    builder.RegisterService(&tracker->services_->tracking);
    builder.RegisterService(&tracker->services_->usage);
    builder.SetMaxReceiveMessageSize(-1);
    builder.SetMaxSendMessageSize(-1);
    tracker->tlsServer_ = builder.BuildAndStart();
  }
  if (!tracker->plainServer_ || !tracker->tlsServer_ || tracker->plainPort_ == 0 ||
      tracker->tlsPort_ == 0) {
    return nullptr;
  }
  return tracker;
}

void FakeTracker::StopPlainListener() {
  if (plainServer_) plainServer_->Shutdown(std::chrono::system_clock::now());
}

void FakeTracker::SetReply(std::string_view method,
                           std::shared_ptr<const google::protobuf::Message> reply) {
  std::lock_guard lock(mu_);
  scripts_[std::string(method)].reply = std::move(reply);
}

void FakeTracker::SetStatus(std::string_view method, grpc::Status status) {
  std::lock_guard lock(mu_);
  scripts_[std::string(method)].status = std::move(status);
}

void FakeTracker::Hang(std::string_view method) {
  std::lock_guard lock(mu_);
  scripts_[std::string(method)].hang = true;
}

void FakeTracker::SetDelay(std::string_view method, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  scripts_[std::string(method)].delay = delay;
}

void FakeTracker::Clear(std::string_view method) {
  {
    std::lock_guard lock(mu_);
    scripts_.erase(std::string(method));
  }
  changed_.notify_all();
}

void FakeTracker::SetFindIp(std::optional<std::string> ip) {
  std::lock_guard lock(mu_);
  findIp_ = std::move(ip);
}

void FakeTracker::SetJoinKey(std::string joinKey) {
  std::lock_guard lock(mu_);
  joinKey_ = std::move(joinKey);
}

void FakeTracker::SetAnswerJoinKey(std::string joinKey) {
  std::lock_guard lock(mu_);
  answerJoinKey_ = std::move(joinKey);
}

std::string FakeTracker::AnswerJoinKey() const {
  std::lock_guard lock(mu_);
  return answerJoinKey_.empty() ? joinKey_ : answerJoinKey_;
}

void FakeTracker::ShiftClock(std::chrono::milliseconds by) {
  std::lock_guard lock(mu_);
  clockShiftMillis_ += by.count();
}

int64_t FakeTracker::NowMillis() const {
  std::lock_guard lock(mu_);
  return WallMillis() + clockShiftMillis_;
}

std::optional<std::string> FakeTracker::FindIpScript() const {
  std::lock_guard lock(mu_);
  return findIp_;
}

std::string FakeTracker::CheckedJoinKey() const {
  std::lock_guard lock(mu_);
  return joinKey_;
}

FakeTracker::Script FakeTracker::Record(std::string_view method, grpc::ServerContext* ctx,
                                        const google::protobuf::Message& request, bool tls) {
  JournalEntry entry;
  entry.method = std::string(method);
  for (const auto& [key, value] : ctx->client_metadata()) {
    entry.metadata.emplace(std::string(key.data(), key.size()),
                           std::string(value.data(), value.size()));
  }
  std::shared_ptr<google::protobuf::Message> copy(request.New());
  copy->CopyFrom(request);
  entry.request = std::move(copy);
  entry.peer = ctx->peer();
  entry.tls = tls;
  Script script;
  {
    std::lock_guard lock(mu_);
    journal_.push_back(std::move(entry));
    if (auto it = scripts_.find(method); it != scripts_.end()) script = it->second;
    auto it = inProgress_.find(method);
    if (it == inProgress_.end()) it = inProgress_.emplace(std::string(method), InProgress{}).first;
    it->second.most = std::max(it->second.most, ++it->second.now);
  }
  changed_.notify_all();
  return script;
}

void FakeTracker::Finished(std::string_view method) {
  std::lock_guard lock(mu_);
  if (auto it = inProgress_.find(method); it != inProgress_.end()) --it->second.now;
}

int FakeTracker::MostInProgress(std::string_view method) const {
  std::lock_guard lock(mu_);
  auto it = inProgress_.find(method);
  return it == inProgress_.end() ? 0 : it->second.most;
}

void FakeTracker::WaitWhileHung(std::string_view method, grpc::ServerContext* ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    auto it = scripts_.find(method);
    if (it == scripts_.end() || !it->second.hang || ctx->IsCancelled()) return;
    changed_.wait_for(lock, std::chrono::milliseconds(20));
  }
}

std::vector<JournalEntry> FakeTracker::Calls(std::string_view method) const {
  std::lock_guard lock(mu_);
  std::vector<JournalEntry> out;
  for (const JournalEntry& e : journal_) {
    if (method.empty() || e.method == method) out.push_back(e);
  }
  return out;
}

bool FakeTracker::WaitForCalls(std::string_view method, size_t count,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    size_t n = 0;
    for (const JournalEntry& e : journal_) n += e.method == method ? 1 : 0;
    return n >= count;
  });
}

}  // namespace p2p::client::testing
