// A tracker for the peer's tests: a plain listener that serves GetRootCertificate and a TLS
// listener that serves every tracker service, both on 127.0.0.1 with a port of their own, over a
// test PKI made at start.
//
//   auto pki = TestPki::Create();                  // one PKI may serve several trackers
//   auto tracker = FakeTracker::Start(*pki);
//   config.TrackerUrl(tracker->TlsAddress()).TrackerInitialConnectionUrl(tracker->PlainAddress())
//         .JoinKey((*pki)->JoinKey());
//   tracker->SetStatus("RegisterPeer", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
//   ASSERT_TRUE(tracker->WaitForCalls("ExchangeAuth", 1, std::chrono::seconds(5)));
//
// The join service, the root-certificate service and FindIp answer as the real tracker does:
// join-key tokens are checked with the fixture's own HMAC over the padded key, access tokens are
// minted with the stand-ins' test minter; nothing of the code under test is used. Every other
// method answers success with an empty reply unless a test scripts a reply, a status or a hang.
// Every call goes to a journal (method, metadata, request) that tests read or wait on.
//
// Thread safety: every operation may be called from any thread while calls are served.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include "commons/base/error.h"
#include "standins/common/tokens.h"
#include "standins/testing/token_keys.h"

namespace p2p::client::testing {

// The test PKI: a root CA, a server certificate for "localhost" and 127.0.0.1, the token-signing
// key with its self-signed certificate, and the peer network's join key.
class TestPki {
 public:
  // `joinKey` empty: 32 random hexadecimal digits.
  static commons::Result<std::shared_ptr<TestPki>> Create(std::string joinKey = "");

  const std::string& JoinKey() const { return joinKey_; }
  const standins::common::TestCa& Ca() const { return *ca_; }
  const std::string& CaDer() const { return caDer_; }
  const std::string& CaPem() const { return caPem_; }
  const standins::testing::TestTokenKey& TokenKey() const { return *tokenKey_; }
  const std::string& ServerCertificatePem() const { return serverCertPem_; }
  const std::string& ServerKeyPem() const { return serverKeyPem_; }

  struct Leaf {
    std::string certificatePem;
    std::string keyPem;
  };
  // A server certificate of the CA (server-auth, valid 3 days) for `subject` over a new key.
  commons::Result<Leaf> IssueLeaf(std::string_view subject) const;

 private:
  TestPki() = default;
  std::string joinKey_;
  std::unique_ptr<standins::common::TestCa> ca_;
  std::string caDer_, caPem_;
  std::unique_ptr<standins::testing::TestTokenKey> tokenKey_;
  std::string serverCertPem_, serverKeyPem_;
};

// A fresh RSA key: its private key in PEM and its public key in DER, for a leaf that another CA
// signs (a real tracker's SignCertificate).
struct KeyPair {
  std::string privatePem;
  std::string publicDer;
};
commons::Result<KeyPair> NewKeyPair();

struct JournalEntry {
  std::string method;                                // e.g. "ExchangeAuth"
  std::multimap<std::string, std::string> metadata;  // the client's metadata
  std::shared_ptr<const google::protobuf::Message> request;
  std::string peer;  // the caller's address as gRPC gives it
  bool tls = false;  // which listener took the call
};

class FakeTracker {
 public:
  // Null when a listener does not start.
  static std::unique_ptr<FakeTracker> Start(std::shared_ptr<const TestPki> pki);
  ~FakeTracker();

  std::string TlsAddress() const { return "127.0.0.1:" + std::to_string(tlsPort_); }
  std::string PlainAddress() const { return "127.0.0.1:" + std::to_string(plainPort_); }
  int TlsPort() const { return tlsPort_; }
  int PlainPort() const { return plainPort_; }
  const TestPki& Pki() const { return *pki_; }

  // Stops the plain listener only (the TLS one keeps serving).
  void StopPlainListener();

  // Scripts for one method (by its short name, e.g. "RegisterPeer"), until cleared.
  void SetReply(std::string_view method, std::shared_ptr<const google::protobuf::Message> reply);
  void SetStatus(std::string_view method, grpc::Status status);
  void Hang(std::string_view method);
  // Each call of the method stays this long before it answers (so that calls which may overlap do).
  void SetDelay(std::string_view method, std::chrono::milliseconds delay);
  // Ends every hang of the method, now and later; drops its status, reply and delay.
  void Clear(std::string_view method);

  // FindIp answers this text instead of the caller's address; none returns to the address.
  void SetFindIp(std::optional<std::string> ip);
  // The join key the fixture checks tokens with and signs answers with (default: the PKI's).
  void SetJoinKey(std::string joinKey);
  // Signs the root-certificate answers with this key instead (an impostor's answers).
  void SetAnswerJoinKey(std::string joinKey);
  // Moves the fixture's clock (the one ExchangeAuth checks "exp" against).
  void ShiftClock(std::chrono::milliseconds by);
  int64_t NowMillis() const;

  std::vector<JournalEntry> Calls(std::string_view method = {}) const;
  // The most calls of the method that were in progress at once.
  int MostInProgress(std::string_view method) const;
  // True when `method` has been called at least `count` times within `timeout`.
  bool WaitForCalls(std::string_view method, size_t count, std::chrono::milliseconds timeout) const;

  // Used by the services.
  struct Script {
    std::optional<grpc::Status> status;
    std::shared_ptr<const google::protobuf::Message> reply;
    bool hang = false;
    std::chrono::milliseconds delay{0};
  };
  // Record and Finished bracket every call.
  Script Record(std::string_view method, grpc::ServerContext* ctx,
                const google::protobuf::Message& request, bool tls);
  void Finished(std::string_view method);
  // Waits while the method is scripted to hang and the call is alive.
  void WaitWhileHung(std::string_view method, grpc::ServerContext* ctx);
  std::optional<std::string> FindIpScript() const;
  std::string CheckedJoinKey() const;
  std::string AnswerJoinKey() const;

 private:
  explicit FakeTracker(std::shared_ptr<const TestPki> pki);

  std::shared_ptr<const TestPki> pki_;
  int tlsPort_ = 0, plainPort_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<std::string, Script, std::less<>> scripts_;
  std::vector<JournalEntry> journal_;
  struct InProgress {
    int now = 0, most = 0;
  };
  std::map<std::string, InProgress, std::less<>> inProgress_;
  std::optional<std::string> findIp_;
  std::string joinKey_;
  std::string answerJoinKey_;
  int64_t clockShiftMillis_ = 0;

  struct Services;
  std::unique_ptr<Services> services_;
  std::unique_ptr<grpc::Server> tlsServer_, plainServer_;
};

}  // namespace p2p::client::testing
