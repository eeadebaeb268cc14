// A ProjectResource server for tests, served on 127.0.0.1: GetProjects and
// GetUserContextProjects answer from scripts the test sets; every OnProjectsAffected call is a
// subscription whose items the test pushes and which the test ends with a status.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "access/contracts/project/project.grpc.pb.h"
#include "access/contracts/testing/loopback_server.h"
#include "commons/base/channel.h"
#include "commons/base/context.h"

namespace access_client::projects::testing {

namespace wire = com::tarvos::access::v1::project;

class FakeProjectResource final : public wire::ProjectResource::Service {
 public:
  // The items of one streamed reply and the status that ends it.
  template <class Item>
  struct Script {
    std::vector<Item> items;
    grpc::Status status = grpc::Status::OK;
  };

  FakeProjectResource() {
    server_ = access_contracts::LoopbackServer::Start(
        [this](grpc::ServerBuilder& b) { b.RegisterService(this); });
  }
  ~FakeProjectResource() override {
    stopping_ = true;
    server_.reset();
  }

  std::shared_ptr<grpc::Channel> Channel() const { return server_->NewChannel(); }
  std::string Address() const { return server_->address(); }

  // GetProjects for the key; an unscripted key ends at once (the project does not exist).
  void SetProject(const std::string& key, Script<wire::ProjectsModel> script) {
    std::lock_guard lock(mu_);
    projects_[key] = std::move(script);
  }
  void SetUserProjects(Script<wire::GetUserContextProjectsResponse> script) {
    std::lock_guard lock(mu_);
    userProjects_ = std::move(script);
  }
  int ProjectCalls(const std::string& key) {
    std::lock_guard lock(mu_);
    return projectCalls_[key];
  }
  int UserProjectCalls() { return userProjectCalls_; }
  // Subscriptions opened so far, and those still open.
  int Subscriptions() { return subscriptions_; }
  int OpenSubscriptions() { return open_; }
  // The trace ids the last GetProjects call carried.
  std::vector<std::string> LastTraceIds() {
    std::lock_guard lock(mu_);
    return lastTraceIds_;
  }

  // To the current (or next) subscription.
  void Push(wire::AffectedProjectsResponse item) {
    (void)steps_.TrySend(Step{std::move(item), {}});
  }
  // Ends the current (or next) subscription with the status.
  void End(grpc::Status status) { (void)steps_.TrySend(Step{std::nullopt, std::move(status)}); }

  grpc::Status GetProjects(grpc::ServerContext* ctx, const wire::GetProjectsRequest* request,
                           grpc::ServerWriter<wire::ProjectsModel>* writer) override {
    Script<wire::ProjectsModel> script;
    {
      std::lock_guard lock(mu_);
      ++projectCalls_[request->project_key()];
      lastTraceIds_.clear();
      auto range = ctx->client_metadata().equal_range("uber-trace-id");
      for (auto it = range.first; it != range.second; ++it) {
        lastTraceIds_.emplace_back(it->second.data(), it->second.size());
      }
      if (!request->enriched()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "enriched");
      auto found = projects_.find(request->project_key());
      if (found != projects_.end()) script = found->second;
    }
    for (const auto& item : script.items) writer->Write(item);
    return script.status;
  }

  grpc::Status GetUserContextProjects(
      grpc::ServerContext*, const wire::GetUserContextProjectsRequest*,
      grpc::ServerWriter<wire::GetUserContextProjectsResponse>* writer) override {
    ++userProjectCalls_;
    Script<wire::GetUserContextProjectsResponse> script;
    {
      std::lock_guard lock(mu_);
      script = userProjects_;
    }
    for (const auto& item : script.items) writer->Write(item);
    return script.status;
  }

  grpc::Status OnProjectsAffected(
      grpc::ServerContext* ctx, const wire::OnProjectsAffectedRequest*,
      grpc::ServerWriter<wire::AffectedProjectsResponse>* writer) override {
    ++subscriptions_;
    ++open_;
    struct CloseAtEnd {
      std::atomic<int>& open;
      ~CloseAtEnd() { --open; }
    } closing{open_};
    while (!ctx->IsCancelled() && !stopping_) {
      auto [tick, cancel] =
          commons::WithTimeout(commons::Context::Background(), std::chrono::milliseconds(20));
      auto step = steps_.Recv(tick);
      cancel();
      if (!step) continue;
      if (!step->item) return step->status;
      writer->Write(*step->item);
    }
    return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
  }

 private:
  struct Step {
    std::optional<wire::AffectedProjectsResponse> item;
    grpc::Status status;
  };

  std::mutex mu_;
  std::map<std::string, Script<wire::ProjectsModel>> projects_;
  std::map<std::string, int> projectCalls_;
  std::vector<std::string> lastTraceIds_;
  Script<wire::GetUserContextProjectsResponse> userProjects_;
  std::atomic<int> userProjectCalls_{0};
  std::atomic<int> subscriptions_{0};
  std::atomic<int> open_{0};
  std::atomic<bool> stopping_{false};
  commons::Channel<Step> steps_{1000};
  std::unique_ptr<access_contracts::LoopbackServer> server_;
};

inline wire::AffectedProjectsResponse Change(const std::string& key, int type, int entityType,
                                             std::vector<std::string> names = {}) {
  wire::AffectedProjectsResponse item;
  item.set_project_key(key);
  item.set_type(static_cast<wire::ConfigChangeType>(type));
  item.set_entity_type(static_cast<wire::ProjectUpdateType>(entityType));
  for (auto& n : names) item.add_entity_names(std::move(n));
  return item;
}

}  // namespace access_client::projects::testing
