#include "access/client/projects/project_stream.h"

#include <thread>

#include <grpcpp/grpcpp.h>

#include "access/client/rpc/bound_stream.h"
#include "access/contracts/project/project.grpc.pb.h"
#include "commons/base/format.h"
#include "commons/utils/jobutil/backoff.h"

namespace access_client::projects {
namespace {

namespace wire = com::tarvos::access::v1::project;

class ProjectCacheHandler {
 public:
  ProjectCacheHandler(const traceid_appender::TraceIdSupplier* supplier, ChannelSource channels,
                      ReaderOptions options, commons::Channel<ProjectEventPtr> updatesChan)
      : traceIdSupplier(supplier
                            ? std::make_shared<const traceid_appender::TraceIdSupplier>(*supplier)
                            : nullptr),
        clientProducer(std::move(channels)),
        logger(options.logger ? options.logger : logging::GetLogger()),
        options(std::move(options)),
        updatesChan(std::move(updatesChan)) {
    if (this->options.resubscribeCycle <= commons::Duration::zero()) {
      this->options.resubscribeCycle = std::chrono::seconds(300);
    }
  }

  ~ProjectCacheHandler() { Stop(); }

  void Start(const commons::Context& ctx, ProjectConfigCachePtr cache) {
    projectsCache = std::move(cache);
    std::tie(lifetime, stop) = commons::WithCancel(ctx);
    reader = std::thread([this] { Run(); });
  }

  void Stop() {
    if (!reader.joinable()) return;
    stop();
    reader.join();
  }

  commons::Result<ProjectPtr> LoadProject(const commons::Context& ctx, const std::string& key) {
    logger->Debugf(ctx, "Asking server for project `%v`", key);
    auto stub = NewStub(ctx);
    if (!stub) return commons::Unexpected(stub.error());
    wire::GetProjectsRequest request;
    request.set_project_key(key);
    request.set_enriched(true);
    auto stream = Open<wire::ProjectsModel>(
        ctx, std::move(*stub),
        [&](Stub& s, grpc::ClientContext* call) { return s.GetProjects(call, request); });
    if (!stream) {
      logger->Errorf(ctx, "Failed retrieving project `%v` configuration, error: %v,", key,
                     stream.error());
      return commons::Unexpected(stream.error());
    }
    // The first item only; the stream is cancelled when it goes out of scope.
    auto item = (*stream)->Recv();
    if (!item) {
      if (!item.error().Is(rpc::kEndOfStream)) {
        logger->Errorf(ctx, "Failed retrieving project `%v` configuration, error: %v,", key,
                       item.error());
        return commons::Unexpected(
            commons::Errorf("Error finding object %v %w", key, item.error()));
      }
      return commons::Unexpected(commons::Errorf("%w", ProjectNotFoundError(key)));
    }
    if (!item->has_projects()) {
      logger->Errorf(ctx, "Could not find project `%v` configuration", key);
      return commons::Unexpected(commons::Errorf("%w", ProjectNotFoundError(key)));
    }
    return ToProject(item->projects());
  }

  commons::Result<std::vector<SlimProject>> LoadAllSlimProjects(const commons::Context& ctx) {
    auto stub = NewStub(ctx);
    if (!stub) return commons::Unexpected(stub.error());
    wire::GetUserContextProjectsRequest request;
    auto stream = Open<wire::GetUserContextProjectsResponse>(
        ctx, std::move(*stub), [&](Stub& s, grpc::ClientContext* call) {
          return s.GetUserContextProjects(call, request);
        });
    if (!stream) {
      logger->Errorf(ctx, "Failed retrieving all project %v", stream.error());
      return commons::Unexpected(stream.error());
    }
    std::vector<SlimProject> projects;
    while (true) {
      auto item = (*stream)->Recv();
      if (!item) {
        if (item.error().Is(rpc::kEndOfStream)) return projects;
        logger->Errorf(ctx, "Failed retrieving all projects, error: %v,", item.error());
        return commons::Unexpected(item.error());
      }
      projects.push_back(SlimProject{item->project().name(), item->project().project_key()});
    }
  }

 private:
  using Stub = wire::ProjectResource::Stub;

  commons::Result<std::unique_ptr<Stub>> NewStub(const commons::Context& ctx) {
    auto channel = clientProducer(ctx);
    if (!channel) {
      logger->Errorf(ctx, "Failed generating gRPC client, error: %v", channel.error());
      return commons::Unexpected(channel.error());
    }
    return wire::ProjectResource::NewStub(*channel);
  }

  template <class Item>
  commons::Result<std::unique_ptr<rpc::BoundStream<Item>>> Open(
      const commons::Context& ctx, std::unique_ptr<Stub> stub,
      const std::function<std::unique_ptr<grpc::ClientReader<Item>>(Stub&, grpc::ClientContext*)>&
          open) {
    std::shared_ptr<Stub> owned = std::move(stub);
    return rpc::OpenBoundStream<Item>(
        traceid_appender::AppendTraceIdToOutgoingRequest(ctx, traceIdSupplier.get()), owned,
        [&](grpc::ClientContext* call) { return open(*owned, call); },
        "failed to open the project stream");
  }

  void Run() {
    commons::Duration backoff{0};
    while (!lifetime.Done()) {
      try {
        if (!Subscribe(backoff)) return;
      } catch (...) {
        // The reader must not die silently while the access client lives.
        logger->Errorf(lifetime, "Project change events reader failed, resubscribing: %+v",
                       commons::ErrorFromCurrentException());
        backoff = options.subscribeBackoffInitialDelay;
      }
    }
  }

  // One subscription; false when the reader is to end. `backoff` is the wait before it, and on
  // return the wait before the next.
  bool Subscribe(commons::Duration& backoff) {
    projectsCache->Clean();
    if (!updatesChan.Send(lifetime, ResetEvent())) return false;

    commons::Duration next = options.subscribeBackoffInitialDelay;
    if (backoff > commons::Duration::zero()) {
      logger->Debugf(lifetime, "Subscribe to cache invalidation - backoff: %v", backoff);
      auto step = commons::jobutil::Backoff(lifetime, backoff, options.subscribeBackoffFactor,
                                            options.subscribeBackoffMaxDelay, options.sleep);
      if (!step.status) {
        logger->Warnf(lifetime, "Subscribe to cache invalidation - backoff failed: %v",
                      step.status.error());
        return false;
      }
      next = step.newDelay;
    }

    auto [streamCtx, cancel] = commons::WithTimeout(lifetime, options.resubscribeCycle);
    struct CancelAtEnd {
      commons::CancelFunc& fn;
      ~CancelAtEnd() { fn(); }
    } cancelStream{cancel};

    wire::OnProjectsAffectedRequest request;
    auto stream = [&]()
        -> commons::Result<std::unique_ptr<rpc::BoundStream<wire::AffectedProjectsResponse>>> {
      auto stub = NewStub(streamCtx);
      if (!stub) return commons::Unexpected(stub.error());
      return Open<wire::AffectedProjectsResponse>(
          streamCtx, std::move(*stub),
          [&](Stub& s, grpc::ClientContext* call) { return s.OnProjectsAffected(call, request); });
    }();
    if (!stream) {
      logger->Errorf(lifetime,
                     "Failed generating config update stream, error: %v, resubscribing...",
                     stream.error());
      backoff = next;
      return true;
    }

    bool first = true;
    while (true) {
      if (lifetime.Done()) return false;
      auto item = (*stream)->Recv();
      if (!item) {
        if (!rpc::ShouldResubscribeOnAffectedRecvError(streamCtx, *logger, item.error(),
                                                       kProjectStreamName)) {
          return false;
        }
        logger->Debugf(lifetime, "Resubscribing to stream...");
        backoff = first ? next : commons::Duration::zero();
        return true;
      }
      first = false;
      logger->Debugf(lifetime, "Got project update: %v", item->ShortDebugString());
      Process(*item);
    }
  }

  void Process(const wire::AffectedProjectsResponse& item) {
    const int32_t type = item.type();
    const int32_t entityType = item.entity_type();
    const std::string& key = item.project_key();
    if (type == static_cast<int32_t>(WireChangeType::UPSERT) ||
        type == static_cast<int32_t>(WireChangeType::REMOVE)) {
      logger->Debugf(lifetime, "Got project update for '%v'", key);
      projectsCache->Invalidate(lifetime, key);
    }
    if (type == static_cast<int32_t>(WireChangeType::KEEP_ALIVE)) return;
    if (entityType == static_cast<int32_t>(ProjectUpdateType::PROJECT)) {
      projectsCache->InvalidateProjectsSlim();
    }
    auto changeType = ToEventChangeType(type);
    if (!changeType) {
      logger->Warnf(lifetime, "Unexpected project update type %v in project key '%s' update", type,
                    key);
      return;
    }
    auto updateType = ToEventUpdateType(entityType);
    if (!updateType) {
      logger->Warnf(lifetime, "Unexpected project entity update type %v in project key '%s' update",
                    entityType, key);
      return;
    }
    (void)updatesChan.Send(
        lifetime, std::make_shared<const ProjectEvent>(
                      ProjectEvent{key,
                                   *changeType,
                                   *updateType,
                                   {item.entity_names().begin(), item.entity_names().end()}}));
  }

  std::shared_ptr<const traceid_appender::TraceIdSupplier> traceIdSupplier;
  ChannelSource clientProducer;
  logging::LoggerPtr logger;
  ProjectConfigCachePtr projectsCache;
  ReaderOptions options;
  commons::Channel<ProjectEventPtr> updatesChan;

  commons::Context lifetime = commons::Context::Background();
  commons::CancelFunc stop;
  std::thread reader;
};

// The cache as handed out: it owns the reader, which it stops before it goes.
class ReadyProjectCache final : public ProjectConfigCache {
 public:
  ReadyProjectCache(ProjectConfigCachePtr cache, std::shared_ptr<ProjectCacheHandler> handler)
      : cache_(std::move(cache)), handler_(std::move(handler)) {}
  ~ReadyProjectCache() override { handler_->Stop(); }

  void Clean() override { cache_->Clean(); }
  commons::Result<std::vector<SlimProject>> GetAllSlimProject(
      const commons::Context& ctx) override {
    return cache_->GetAllSlimProject(ctx);
  }
  commons::Result<ProjectPtr> GetProject(const commons::Context& ctx,
                                         const std::string& projectKey) override {
    return cache_->GetProject(ctx, projectKey);
  }
  void Invalidate(const commons::Context& ctx, const std::string& projectKey) override {
    cache_->Invalidate(ctx, projectKey);
  }
  void InvalidateProjectsSlim() override { cache_->InvalidateProjectsSlim(); }

 private:
  ProjectConfigCachePtr cache_;
  std::shared_ptr<ProjectCacheHandler> handler_;
};

}  // namespace

ProjectConfigCachePtr NewReadyProjectCache(const commons::Context& ctx, ChannelSource channels,
                                           const traceid_appender::TraceIdSupplier* supplier,
                                           ReaderOptions options,
                                           commons::Channel<ProjectEventPtr> updatesChan) {
  auto handler = std::make_shared<ProjectCacheHandler>(supplier, std::move(channels), options,
                                                       std::move(updatesChan));
  // The loaders hold the handler weakly: it owns the cache through its reader.
  std::weak_ptr<ProjectCacheHandler> weak = handler;
  auto cache = NewProjectLoadingCache(
      options.logger ? options.logger : logging::GetLogger(),
      [weak](const commons::Context& c, const std::string& key) -> commons::Result<ProjectPtr> {
        auto h = weak.lock();
        if (!h) return commons::Unexpected(commons::Error(commons::kinds::kCancelled, "closed"));
        return h->LoadProject(c, key);
      },
      [weak](const commons::Context& c) -> commons::Result<std::vector<SlimProject>> {
        auto h = weak.lock();
        if (!h) return commons::Unexpected(commons::Error(commons::kinds::kCancelled, "closed"));
        return h->LoadAllSlimProjects(c);
      },
      commons::Duration(0));
  handler->Start(ctx, cache);
  return std::make_shared<ReadyProjectCache>(std::move(cache), std::move(handler));
}

}  // namespace access_client::projects
