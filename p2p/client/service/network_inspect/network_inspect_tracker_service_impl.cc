#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "access/client/traceid_appender/traceid_appender.h"
#include "commons/base/channel.h"
#include "commons/base/format.h"
#include "commons/log/logger.h"
#include "commons/utils/osutil/fd.h"
#include "p2p/client/service/network_inspect/network_inspect_tracker_service.h"
#include "p2p/common/model/usage.h"
#include "p2p/common/packagetype/packagetype.h"
#include "p2p/common/protocols/call_metadata.h"
#include "p2p/common/rpc/status.h"

namespace p2p::client::network_inspect {

namespace {

namespace stats = p2p::common::model::stats;
namespace tracker_pb = com::tarvos::p2p::v1::tracker;
using commons::Context;

// A list as "[a b c]", the usual text of a list in the log lines.
std::string ListText(const google::protobuf::RepeatedPtrField<std::string>& items) {
  std::string out = "[";
  for (int i = 0; i < items.size(); ++i) {
    if (i > 0) out += " ";
    out += items.Get(i);
  }
  return out + "]";
}

// mkdir -p with `mode` for the folders it makes.
commons::Status MakeFolders(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  size_t pos = 0;
  for (;;) {
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    if (!part.empty() && ::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      return commons::Unexpected(commons::osutil::SysError("mkdir", part, errno));
    }
    if (pos == std::string::npos) return {};
  }
}

class InspectTrackerServiceImpl final : public NetworkInspectTrackerService {
 public:
  InspectTrackerServiceImpl(commons::log::LoggerPtr logger, config::ServicePtr configService,
                            common::access_wrapper::AccessWrapperPtr accessClient,
                            NetworkInspectPeerServicePtr providerServer,
                            std::shared_ptr<UsageClient> usageClient, key::ServicePtr keyService,
                            storage::file::BitfieldStorageServicePtr storageService,
                            peer::download::send::DownloadServicePtr downloadService,
                            tracker::TrackerServicePtr trackerService, Clock clock)
      : logger_(std::move(logger)),
        configService_(std::move(configService)),
        accessClient_(std::move(accessClient)),
        providerServer_(std::move(providerServer)),
        usageClient_(std::move(usageClient)),
        keyService_(std::move(keyService)),
        storageService_(std::move(storageService)),
        downloadService_(std::move(downloadService)),
        trackerService_(std::move(trackerService)),
        clock_(std::move(clock)),
        lifetime_(commons::WithCancel(Context::Background())) {
    if (!clock_.nowNanos) {
      clock_.nowNanos = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
      };
    }
    if (!clock_.sleep) {
      clock_.sleep = [](const Context& ctx, commons::Duration d) { return ctx.SleepFor(d); };
    }
  }

  ~InspectTrackerServiceImpl() override {
    lifetime_.second();
    std::vector<std::thread> removals;
    {
      std::lock_guard lock(mu_);
      removals.swap(removals_);
    }
    for (auto& t : removals) t.join();
  }

  void Observe(const Context& ctx, const tracker_pb::PeerNetworkInspectDescriptor& order) override {
    const int64_t now = clock_.nowNanos();
    if (order.time_to_start() < now) {
      logger_->Errorfc(ctx,
                       "Failed to schedule a test because of bad timing: test required time %d, "
                       "current time %d",
                       order.time_to_start(), now);
      return;
    }
    const config::ClientConfigPtr settings = configService_->GetConfig();
    if (auto made = MakeFolders(settings->GetTestFolderPath(), 0755); !made) {
      logger_->Warningfc(ctx, "Couldn't create test directory %+v", made.error());
    }
    if (auto verified = VerifyTestToken(ctx, order.test_token()); !verified) {
      logger_->Errorfc(ctx, "Failed to verify the test token %+v", verified.error());
      return;
    }
    // The size comes from the order: nothing is written or fetched for a size that is not one.
    if (order.filepath().empty() && order.file_size_in_mb() <= 0) {
      logger_->Errorfc(ctx, "Refusing the network test %s: file size %d MiB is not positive",
                       order.name(), order.file_size_in_mb());
      return;
    }
    const std::string self = settings->GetSelfGrpcAddress();
    if (std::find(order.serving_peers().begin(), order.serving_peers().end(), self) !=
        order.serving_peers().end()) {
      logger_->Infofc(ctx,
                      "Should serve files for the network test %s, generating a file with size %d "
                      "to seed",
                      order.name(), order.file_size_in_mb());
      if (auto seeded = providerServer_->GenerateTestSeedFile(order.file_size_in_mb()); !seeded) {
        logger_->Errorfc(ctx, "Failed to participate in the network test %s as a seeder %+v",
                         order.name(), seeded.error());
      }
      return;
    }

    std::vector<stats::Recorder> records;
    if (!order.filepath().empty()) {
      records.push_back(FullDownloadFlow(ctx, order, self));
    } else {
      records = DownloadAndWait(ctx, order);
    }
    Report(ctx, order, self, records);
  }

 private:
  commons::Status VerifyTestToken(const Context& ctx, const std::string& token) {
    auto tokens = accessClient_ ? accessClient_->GetPermissionLessTokenService() : nullptr;
    if (!tokens) {
      return commons::Unexpected(
          commons::Errorf(commons::kinds::kInternal, "no token service to verify with"));
    }
    auto verdict = tokens->VerifyToken(ctx, token, {"tvmove", ""});
    if (!verdict) return commons::Unexpected(verdict.error());
    if (verdict->VerificationError) return commons::Unexpected(*verdict->VerificationError);
    return {};
  }

  commons::Status Wait(const Context& ctx, const tracker_pb::PeerNetworkInspectDescriptor& order) {
    const commons::Duration delay = std::chrono::nanoseconds(order.time_to_start() - clock_.nowNanos());
    if (!order.filepath().empty()) {
      logger_->Infofc(ctx, "Scheduling download full flow in %v of file %s",
                      commons::FormatDuration(delay), order.filepath());
    } else {
      logger_->Infofc(ctx, "Scheduling to download a test file in %v from peers %v",
                      commons::FormatDuration(delay), ListText(order.serving_peers()));
    }
    if (delay <= commons::Duration::zero()) return {};
    return clock_.sleep(ctx, delay);
  }

  std::vector<stats::Recorder> DownloadAndWait(
      const Context& ctx, const tracker_pb::PeerNetworkInspectDescriptor& order) {
    if (auto waited = Wait(ctx, order); !waited) return {};
    const std::string peers = ListText(order.serving_peers());
    logger_->Infofc(ctx, "Downloading now from peers %v", peers);
    // One slot per serving peer: no test download waits to deliver its record.
    commons::Channel<stats::Recorder> results(static_cast<size_t>(order.serving_peers().size()));
    {
      std::vector<std::jthread> downloads;
      for (const std::string& peer : order.serving_peers()) {
        downloads.emplace_back([&, peer] {
          providerServer_->DoTestDownload(ctx, nullptr, peer,
                                          int64_t{order.file_size_in_mb()} * kMiB,
                                          order.peers_should_persist_test_file(), results);
        });
      }
    }
    results.Close();
    std::vector<stats::Recorder> records;
    while (auto record = results.TryRecv()) {
      if (!*record) break;
      records.push_back(std::move(**record));
    }
    logger_->Infofc(ctx, "Finish download %d pieces from peers %v", records.size(), peers);
    return records;
  }

  stats::Recorder FullDownloadFlow(const Context& ctx,
                                   const tracker_pb::PeerNetworkInspectDescriptor& order,
                                   const std::string& self) {
    const std::string path = order.filepath();
    Context callCtx = access_client::traceid_appender::AppendToOutgoingContext(
        ctx, p2p::common::protocols::kUserAuthKey, order.test_token());
    callCtx = keyService_->AttachTokenToContext(callCtx);
    DeleteFile(callCtx, path);
    if (auto waited = Wait(ctx, order); !waited) {
      stats::Recorder failed;
      failed.Err = waited.error();
      return failed;
    }
    callCtx = common::packagetype::NewContext(callCtx, common::packagetype::kGeneric);
    const bool deleteAfter = order.delete_file();
    auto outcome = downloadService_->DownloadFromPeers(
        callCtx, self, path, "",
        [this, callCtx, path, deleteAfter](const peer::download::clients::PieceData&, int64_t,
                                           bool last) -> commons::Status {
          if (last && deleteAfter) ScheduleRemoval(callCtx, path);
          return {};
        },
        /*reportTraffic=*/true);
    if (outcome.Err) {
      logger_->Errorfc(ctx, "Failed to download test file for test path %s %+v", path,
                       *outcome.Err);
      stats::Recorder failed;
      failed.Err = outcome.Err;
      return failed;
    }
    return outcome.Recorder ? *outcome.Recorder : stats::Recorder{};
  }

  void DeleteFile(const Context& callCtx, const std::string& path) {
    if (auto removed = storageService_->RemoveFileState(callCtx, path); !removed) {
      logger_->Debugfc(callCtx, "Removing state file returned %+v", removed.error());
      return;
    }
    if (auto told = trackerService_->DeleteFile(callCtx, path); !told) {
      logger_->Debugfc(callCtx, "Can't remove file %s from tracker: %+v", path, told.error());
    }
  }

  // The removal runs after deleteFileWaitMillis on a task of its own; the service waits for it
  // when it goes, cutting the wait short.
  void ScheduleRemoval(const Context& callCtx, const std::string& path) {
    const commons::Duration wait = configService_->GetConfig()->GetDeleteFileWait();
    Context values = commons::WithoutCancel(callCtx);
    std::lock_guard lock(mu_);
    removals_.emplace_back([this, values, path, wait] {
      if (!clock_.sleep(lifetime_.first, wait)) return;
      logger_->Debugfc(values, "Deleting file \"%s\" as requested", path);
      DeleteFile(values, path);
    });
  }

  void Report(const Context& ctx, const tracker_pb::PeerNetworkInspectDescriptor& order,
              const std::string& self, const std::vector<stats::Recorder>& records) {
    tracker_pb::TestSummariesRequest request;
    request.set_test_name(order.name());
    request.set_source_peer_url(self);
    for (const stats::Recorder& record : records) {
      tracker_pb::TestSummary* summary = request.add_summaries();
      summary->set_target_peer_url(record.PeerUrl);
      for (const stats::PieceInfo& piece : record.PieceInfos) {
        *summary->add_pieces_duration() = common::model::usage::ToProtoDuration(piece.Duration);
      }
      // The tracker refuses a summary without a file duration.
      *summary->mutable_file_duration() = common::model::usage::ToProtoDuration(
          record.FileInfo ? record.FileInfo->Duration : std::chrono::nanoseconds(1));
      if (record.Err) {
        summary->set_err(
            common::model::usage::SummaryErrorText(self, record.PeerUrl, record.Err->message()));
      }
    }
    grpc::ClientContext call;
    auto cancelOnEnd = ctx.OnDone([&call] { call.TryCancel(); });
    tracker_pb::TestSummariesResponse reply;
    commons::Status sent =
        common::rpc::FromGrpcStatus(usageClient_->ReportTestSummaries(&call, request, &reply));
    if (!sent) logger_->Errorfc(ctx, "Reporting test results to the tracker failed %+v", sent.error());
  }

  const commons::log::LoggerPtr logger_;
  const config::ServicePtr configService_;
  const common::access_wrapper::AccessWrapperPtr accessClient_;
  const NetworkInspectPeerServicePtr providerServer_;
  const std::shared_ptr<UsageClient> usageClient_;
  const key::ServicePtr keyService_;
  const storage::file::BitfieldStorageServicePtr storageService_;
  const peer::download::send::DownloadServicePtr downloadService_;
  const tracker::TrackerServicePtr trackerService_;
  Clock clock_;
  const std::pair<Context, commons::CancelFunc> lifetime_;  // ends the scheduled removals' waits

  std::mutex mu_;
  std::vector<std::thread> removals_;
};

}  // namespace

NetworkInspectTrackerServicePtr NewInspectTrackerService(
    const commons::Context&, const common::LoggerBearer& bearer, config::ServicePtr configService,
    common::access_wrapper::AccessWrapperPtr accessClient,
    NetworkInspectPeerServicePtr providerServer, std::shared_ptr<UsageClient> usageClient,
    key::ServicePtr keyService, storage::file::BitfieldStorageServicePtr storageService,
    peer::download::send::DownloadServicePtr downloadService,
    tracker::TrackerServicePtr trackerService, Clock clock) {
  return std::make_shared<InspectTrackerServiceImpl>(
      bearer.GetLogger("test-service"), std::move(configService), std::move(accessClient),
      std::move(providerServer), std::move(usageClient), std::move(keyService),
      std::move(storageService), std::move(downloadService), std::move(trackerService),
      std::move(clock));
}

}  // namespace p2p::client::network_inspect
