#include "access/client/permissions/invalidation.h"

#include "commons/base/format.h"
#include "commons/utils/jobutil/backoff.h"

namespace access_client::permissions {

std::string AffectedEntities::ToString() const {
  static constexpr const char* kTypes[] = {"INVALIDATE", "FULL_INVALIDATION", "KEEP_ALIVE"};
  std::string out;
  for (const auto& name : user_names) out += commons::Sprintf("user_names:%q ", name);
  for (const auto& name : group_names) out += commons::Sprintf("group_names:%q ", name);
  if (type != INVALIDATE) {
    out += "type:";
    out += type > 0 && type < 3 ? std::string(kTypes[type]) : std::to_string(type);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

InvalidationSubscriber::InvalidationSubscriber(const commons::Context& lifetime,
                                               InvalidationCaches caches,
                                               PermissionClientProducer producer,
                                               logging::LoggerPtr logger, Options options)
    : lifetime_(commons::Context::Background()),
      caches_(std::move(caches)),
      producer_(std::move(producer)),
      logger_(logger ? std::move(logger) : logging::DefaultLogger()),
      options_(std::move(options)) {
  if (options_.cycle <= commons::Duration::zero()) options_.cycle = kDefaultResubscribeCycle;
  std::tie(lifetime_, stop_) = commons::WithCancel(lifetime);
  thread_ = std::thread([this] { Run(); });
}

InvalidationSubscriber::~InvalidationSubscriber() {
  stop_();
  thread_.join();
}

void InvalidationSubscriber::Run() {
  commons::Duration backoff{0};
  while (true) {
    commons::Duration next = kSubscribeBackoffInitialDelay;
    if (backoff > commons::Duration::zero()) {
      logger_->Debugf(lifetime_, "Subscribe to permission cache invalidation - backoff: %v",
                      backoff);
      auto step = commons::jobutil::Backoff(lifetime_, backoff, kSubscribeBackoffFactor,
                                            kSubscribeBackoffMaxDelay, options_.sleep);
      if (!step.status) {
        logger_->Warnf(lifetime_, "Subscribe to permission cache invalidation - backoff failed: %v",
                       step.status.error());
        return;
      }
      next = step.newDelay;
    }
    if (lifetime_.Done()) {
      logger_->Warnf(lifetime_,
                     "affected permissions stream stopped gracefully (init context) - if not "
                     "resubscribed immediate cache invalidation will not work without restart");
      return;
    }
    try {
      if (!Subscribe(next)) return;
    } catch (...) {
      // The task must not die silently while the access client lives: log, then go on with the
      // next subscription after the wait.
      logger_->Errorf(lifetime_, "failed to subscribe to cache invalidation. Retrying. err: %+v",
                      commons::ErrorFromCurrentException());
    }
    backoff = next;
  }
}

bool InvalidationSubscriber::Subscribe(commons::Duration& nextBackoff) {
  auto [streamCtx, cancel] = commons::WithTimeout(lifetime_, options_.cycle);
  struct CancelAtEnd {
    commons::CancelFunc& fn;
    ~CancelAtEnd() { fn(); }
  } cancelAtEnd{cancel};

  auto client = producer_(streamCtx);
  if (!client) {
    logger_->Errorf(lifetime_, "failed to get grpc permissions client. Retrying. err: %+v",
                    client.error());
    return !lifetime_.Done();
  }
  auto stream = (*client)->OnPermissionsAffected(streamCtx);
  if (!stream) {
    logger_->Errorf(lifetime_, "failed to subscribe to cache invalidation. Retrying. err: %+v",
                    stream.error());
    return !lifetime_.Done();
  }
  while (true) {
    if (lifetime_.Done()) {
      logger_->Warnf(lifetime_,
                     "affected permissions stream stopped gracefully (init context) - if not "
                     "resubscribed immediate cache invalidation will not work without restart");
      return false;
    }
    auto event = (*stream)->Recv();
    if (event) {
      logger_->Debugf(lifetime_, "On permissions affected - received message: %v", *event);
    } else {
      logger_->Debugf(lifetime_, "On permissions affected - received message: %v", nullptr);
      logger_->Debugf(lifetime_, "On permissions affected - received error: %v", event.error());
      if (!rpc::ShouldResubscribeOnAffectedRecvError(streamCtx, *logger_, event.error(),
                                                     kInvalidationStreamName)) {
        return false;
      }
      logger_->Debugf(lifetime_,
                      "Clearing permission caches and attempting to resubscribe to invalidation "
                      "events");
      caches_.CleanAll();
      return true;
    }
    Apply(*event);
    nextBackoff = commons::Duration::zero();
  }
}

void InvalidationSubscriber::Apply(const AffectedEntities& event) {
  if (event.type == AffectedEntities::FULL_INVALIDATION) caches_.CleanAll();
  for (const auto& name : event.user_names) caches_.users->DeleteUser(name);
  for (const auto& name : event.group_names) caches_.groups->DeleteGroup(name);
  caches_.permissions->DeletePermission(event.user_names, event.group_names);
}

}  // namespace access_client::permissions
