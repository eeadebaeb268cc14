// tracker_load_bench: the program behind bench/tracker_load.
//   tracker_load_bench PEERS SECONDS
// Starts depotry-sim, platform-sim with one router node and a ferrant hosting the tracker (TLS on
// the main listener, the peer-selection slow-down off, a leeway that keeps every peer available),
// pins ferrant to cores 0 and 1 and this program to the others, registers PEERS peers with system
// tokens signed by the fixture's token key, each holding 2 of 8 files of 64 pieces that Depotry
// holds too, then drives the main listener over 8 channels with the gRPC callback API:
//   floor      FindIp (no work behind it), SECONDS
//   heartbeat  PeerAvailable from every peer in turn, at its current revision, SECONDS
//   mixed      four PeerAvailable to one PeersInfo, SECONDS
// Prints one line per phase and call kind: calls/s, p50 and p99 in ms, mean reply bytes, and for
// the phase ferrant's CPU seconds and its peak RSS (VmHWM); then the RSS per registered peer.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "p2p/common/protocols/call_metadata.h"
#include "p2p/common/protocols/peer_join.grpc.pb.h"
#include "p2p/common/protocols/peer_tracking.grpc.pb.h"
#include "standins/testing/tracker_fixture.h"

namespace {

namespace pb = com::tarvos::p2p::v1::tracker;
using Clock = std::chrono::steady_clock;

constexpr int kChannels = 8;
constexpr int kInFlightPerChannel = 16;
constexpr int kFiles = 8;
constexpr int kPiecesPerFile = 64;
constexpr int64_t kPieceSize = 2097152;

int Fail(const std::string& what) {
  std::fprintf(stderr, "tracker_load_bench: %s\n", what.c_str());
  return 1;
}

long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// utime + stime of the process, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string FileName(int i) { return "libs/bench/file-" + std::to_string(i) + ".bin"; }

enum Kind { kFindIp, kAvailable, kPeersInfo, kRegister, kKinds };
const char* const kKindNames[] = {"FindIp", "PeerAvailable", "PeersInfo", "RegisterPeer"};

struct KindStats {
  std::vector<double> ms;
  uint64_t bytes = 0;
  uint64_t failed = 0;
  std::string firstError;
};

// Closed-loop load: `issue(seq, done)` starts call number seq; when it ends, done(kind, status,
// reply bytes) records it and the next call starts, until the count or the time is used up.
class Load {
 public:
  using Done = std::function<void(Kind, const grpc::Status&, size_t)>;
  using Issue = std::function<void(uint64_t, Done)>;

  std::vector<KindStats> Run(const Issue& issue, uint64_t count, std::chrono::milliseconds limit,
                             double* seconds) {
    stats_.assign(kKinds, {});
    next_ = 0;
    count_ = count;
    inFlight_ = 0;
    const auto start = Clock::now();
    until_ = start + limit;
    const int slots = kChannels * kInFlightPerChannel;
    for (int i = 0; i < slots; ++i) startNext(issue);
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return inFlight_ == 0; });
    *seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return stats_;
  }

 private:
  void startNext(const Issue& issue) {
    uint64_t seq;
    {
      std::lock_guard lock(mu_);
      if ((count_ > 0 && next_ >= count_) || (count_ == 0 && Clock::now() >= until_)) return;
      seq = next_++;
      ++inFlight_;
    }
    const auto began = Clock::now();
    issue(seq, [this, began, &issue](Kind kind, const grpc::Status& status, size_t bytes) {
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
      {
        std::lock_guard lock(mu_);
        KindStats& s = stats_[kind];
        if (status.ok()) {
          s.ms.push_back(ms);
          s.bytes += bytes;
        } else if (s.failed++ == 0) {
          s.firstError = std::to_string(status.error_code()) + " " + status.error_message();
        }
      }
      startNext(issue);
      std::lock_guard lock(mu_);
      if (--inFlight_ == 0) idle_.notify_all();
    });
  }

  std::mutex mu_;
  std::condition_variable idle_;
  std::vector<KindStats> stats_;
  uint64_t next_ = 0;
  uint64_t count_ = 0;
  int inFlight_ = 0;
  Clock::time_point until_;
};

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Peer {
  std::string url;
  std::string token;
  int64_t revision = 0;
};

// Calls whose state still exists. gRPC lets go of a call's state on its own threads after the
// call's callback ran, so the last ones may outlive the phase that made them: the program waits
// for them before it returns, or they would be torn down while the libraries' own state is
// destroyed at exit (an occasional "free(): double free" at the end of a run).
std::atomic<int> liveCalls{0};
struct LiveCall {
  LiveCall() { ++liveCalls; }
  ~LiveCall() { --liveCalls; }
  LiveCall(const LiveCall&) = delete;
  LiveCall& operator=(const LiveCall&) = delete;
};

// Waits, up to a bound, until every call's state is gone.
bool AwaitCallsReleased(std::chrono::seconds bound) {
  const auto until = Clock::now() + bound;
  while (liveCalls.load() > 0) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// One call of any kind with its context, request and reply kept until it ends.
template <class Request, class Reply>
struct Call {
  LiveCall live;  // first, so that it is destroyed last
  grpc::ClientContext context;
  Request request;
  Reply reply;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Fail("usage: tracker_load_bench PEERS SECONDS");
  const int peersWanted = std::atoi(argv[1]);
  const auto phase = std::chrono::seconds(std::atoi(argv[2]));
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);

  auto fixture = standins::testing::TrackerFixture::Start();
  if (!fixture) return Fail(fixture.error().message());
  const std::string yaml =
      "rateLimitSleepMinimumMillis: 100\n"
      "rateLimitSleepMaximumMillis: 100\n"
      "minimumPeerUnavailableLeewayMillis: 3600000\n";
  auto node = (*fixture)->StartNode({.force_insecure_server = false, .tracker_yaml = yaml});
  if (!node) return Fail(node.error().message());
  const pid_t pid = (*node)->process().pid();
  // ferrant on cores 0 and 1 (all its threads), this program and the sims on the others.
  if (cores >= 4) {
    const std::string pin = "taskset -a -c -p 0,1 " + std::to_string(pid) + " >/dev/null";
    if (std::system(pin.c_str()) != 0) return Fail("taskset failed");
    cpu_set_t others;
    CPU_ZERO(&others);
    for (long c = 2; c < cores; ++c) CPU_SET(static_cast<int>(c), &others);
    sched_setaffinity(0, sizeof(others), &others);
  }
  if (auto ready = (*node)->process().WaitReady(); !ready) return Fail(ready.error().message());
  if (auto up = (*node)->WaitForTrackerLog("High availability leader elected"); !up) {
    return Fail(up.error().message());
  }
  auto ca = (*fixture)->CaPem();
  if (!ca) return Fail(ca.error().message());

  // Files that Depotry holds, so that each PeersInfo reply carries the tracker entry too.
  std::vector<std::string> downloadTokens;
  for (int f = 0; f < kFiles; ++f) {
    if (auto put = (*fixture)->depotry().PutBlob(FileName(f), std::string(65536 + f, 'b')); !put) {
      return Fail(put.error().message());
    }
    auto token = (*fixture)->depotry().DownloadToken(FileName(f));
    if (!token) return Fail(token.error().message());
    downloadTokens.push_back(*token);
  }

  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = *ca;
  const std::string target = "localhost:" + std::to_string((*node)->port());
  std::vector<std::unique_ptr<pb::PeerTrackingResource::Stub>> trackers;
  std::vector<std::unique_ptr<pb::PeerJoinResource::Stub>> joins;
  // Heartbeat replies are taken as bytes: parsing a list of every peer would make this program,
  // not the tracker, the bound. One reply is parsed and checked before the phases.
  using RawHeartbeats = grpc::TemplatedGenericStub<pb::PeerAvailableRequest, grpc::ByteBuffer>;
  std::vector<std::unique_ptr<RawHeartbeats>> heartbeats;
  for (int c = 0; c < kChannels; ++c) {
    grpc::ChannelArguments args;
    args.SetInt("bench.channel", c);  // a channel of its own, not a shared subchannel
    auto channel = grpc::CreateCustomChannel(target, grpc::SslCredentials(tls), args);
    trackers.push_back(pb::PeerTrackingResource::NewStub(channel));
    joins.push_back(pb::PeerJoinResource::NewStub(channel));
    heartbeats.push_back(std::make_unique<RawHeartbeats>(channel));
  }

  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::vector<Peer> peers(static_cast<size_t>(peersWanted));
  for (int i = 0; i < peersWanted; ++i) {
    Peer& p = peers[static_cast<size_t>(i)];
    p.url = "10." + std::to_string(i / 65536) + "." + std::to_string((i / 256) % 256) + "." +
            std::to_string(i % 256) + ":8088";
    auto token = (*fixture)->token_key().Mint({{"iss", "platform-sim"},
                                               {"sub", "peer/" + p.url},
                                               {"scp", "api:*"},
                                               {"aud", {"tvmove@*"}},
                                               {"iat", now},
                                               {"exp", now + 3600},
                                               {"jti", "bench-" + std::to_string(i)}});
    if (!token) return Fail(token.error().message());
    p.token = *token;
  }
  auto deadline = [](grpc::ClientContext& c) {
    c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  };
  auto withToken = [&](grpc::ClientContext& c, const Peer& p, const std::string& user = "") {
    deadline(c);
    c.AddMetadata(std::string(p2p::common::protocols::kSystemAuthKey), p.token);
    if (!user.empty()) c.AddMetadata(std::string(p2p::common::protocols::kUserAuthKey), user);
  };

  const long idleRss = StatusKb(pid, "VmRSS");
  Load load;
  double seconds = 0;
  // Registration: each peer with 2 files of 64 pieces; retried while the leader loads its
  // peer configuration.
  const std::string fullBitfield(kPiecesPerFile / 8, '\xff');
  for (int attempt = 0;; ++attempt) {
    auto stats = load.Run(
        [&](uint64_t seq, Load::Done done) {
          using C = Call<pb::RegisterPeerRequest, pb::RegisterPeerResponse>;
          auto call = std::make_shared<C>();
          Peer& p = peers[seq];
          withToken(call->context, p);
          call->request.set_client_url(p.url);
          call->request.set_version("bench");
          for (int f : {static_cast<int>(seq % kFiles), static_cast<int>((seq + 1) % kFiles)}) {
            pb::File* file = call->request.add_files();
            file->set_filename(FileName(f));
            file->set_bitfield(fullBitfield);
            file->set_size(kPiecesPerFile * kPieceSize);
            // A file without a checksum is not kept by the registry.
            file->set_checksum(std::string(32, static_cast<char>('a' + f)));
          }
          trackers[seq % kChannels]->async()->RegisterPeer(
              &call->context, &call->request, &call->reply, [call, &p, done](grpc::Status s) {
                if (s.ok()) p.revision = call->reply.peer_config().revision();
                done(kRegister, s, call->reply.ByteSizeLong());
              });
        },
        peers.size(), std::chrono::minutes(10), &seconds);
    if (stats[kRegister].failed == 0) break;
    if (attempt == 50 || stats[kRegister].firstError.find("no peer config") == std::string::npos) {
      return Fail("registration: " + stats[kRegister].firstError);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::printf("peers=%d registered_in_s=%.1f cores=%ld ferrant_rss_kb=%ld\n", peersWanted, seconds,
              cores, StatusKb(pid, "VmRSS"));

  auto findIp = [&](uint64_t seq, Load::Done done) {
    using C = Call<pb::FindIpRequest, pb::FindIpResponse>;
    auto call = std::make_shared<C>();
    deadline(call->context);
    joins[seq % kChannels]->async()->FindIp(
        &call->context, &call->request, &call->reply,
        [call, done](grpc::Status s) { done(kFindIp, s, call->reply.ByteSizeLong()); });
  };
  const std::string heartbeatMethod =
      "/com.tarvos.p2p.v1.tracker.PeerTrackingResource/PeerAvailable";
  auto available = [&](uint64_t seq, Load::Done done) {
    using C = Call<pb::PeerAvailableRequest, grpc::ByteBuffer>;
    auto call = std::make_shared<C>();
    const Peer& p = peers[seq % peers.size()];
    withToken(call->context, p);
    call->request.set_peer_url(p.url);
    call->request.set_peer_config_revision(p.revision);
    heartbeats[seq % kChannels]->UnaryCall(
        &call->context, heartbeatMethod, grpc::StubOptions(), &call->request, &call->reply,
        [call, done](grpc::Status s) { done(kAvailable, s, call->reply.Length()); });
  };
  {
    // Every registered peer is listed, with its two files.
    grpc::ClientContext context;
    withToken(context, peers[0]);
    pb::PeerAvailableRequest request;
    request.set_peer_url(peers[0].url);
    request.set_peer_config_revision(peers[0].revision);
    pb::PeerAvailableResponse reply;
    auto status = trackers[0]->PeerAvailable(&context, request, &reply);
    if (!status.ok()) return Fail("heartbeat: " + status.error_message());
    if (reply.peers_availability_size() != peersWanted ||
        reply.peers_availability(0).files_size() != 2) {
      return Fail("heartbeat lists " + std::to_string(reply.peers_availability_size()) +
                  " peers, not " + std::to_string(peersWanted));
    }
  }
  auto peersInfo = [&](uint64_t seq, Load::Done done) {
    using C = Call<pb::GetPeersInfoRequest, pb::GetPeersInfoResponse>;
    auto call = std::make_shared<C>();
    const Peer& p = peers[seq % peers.size()];
    const int f = static_cast<int>((seq / 5) % kFiles);
    withToken(call->context, p, downloadTokens[static_cast<size_t>(f)]);
    call->request.set_client_url(p.url);
    call->request.set_filename(FileName(f));
    trackers[seq % kChannels]->async()->PeersInfo(
        &call->context, &call->request, &call->reply,
        [call, done](grpc::Status s) { done(kPeersInfo, s, call->reply.ByteSizeLong()); });
  };
  auto mixed = [&](uint64_t seq, Load::Done done) {
    if (seq % 5 == 4) {
      peersInfo(seq, std::move(done));
    } else {
      available(seq, std::move(done));
    }
  };

  struct Phase {
    const char* name;
    Load::Issue issue;
  };
  for (const Phase& ph : {Phase{"floor", findIp}, Phase{"heartbeat", available},
                          Phase{"mixed", mixed}}) {
    const double cpuBefore = CpuSeconds(pid);
    auto stats = load.Run(ph.issue, 0, phase, &seconds);
    const double cpu = CpuSeconds(pid) - cpuBefore;
    for (int k = 0; k < kKinds; ++k) {
      KindStats& s = stats[static_cast<size_t>(k)];
      if (s.ms.empty() && s.failed == 0) continue;
      const double n = static_cast<double>(s.ms.size());
      std::printf(
          "phase=%s kind=%s peers=%d calls_per_s=%.0f p50_ms=%.2f p99_ms=%.2f reply_bytes=%.0f "
          "failed=%llu cpu_s=%.1f vmhwm_kb=%ld%s%s\n",
          ph.name, kKindNames[k], peersWanted, n / seconds, Percentile(s.ms, 0.5),
          Percentile(s.ms, 0.99), n > 0 ? static_cast<double>(s.bytes) / n : 0.0,
          static_cast<unsigned long long>(s.failed), cpu, StatusKb(pid, "VmHWM"),
          s.failed ? " first_error=" : "", s.failed ? s.firstError.c_str() : "");
    }
  }
  const long rss = StatusKb(pid, "VmRSS");
  std::printf("peers=%d ferrant_rss_kb=%ld idle_rss_kb=%ld vmhwm_kb=%ld rss_per_peer_kb=%.2f\n",
              peersWanted, rss, idleRss, StatusKb(pid, "VmHWM"),
              static_cast<double>(rss - idleRss) / peersWanted);
  if (!AwaitCallsReleased(std::chrono::seconds(30))) {
    return Fail("calls still held by gRPC after 30 s");
  }
  return 0;
}
