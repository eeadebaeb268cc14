#include "p2p/client/traffic_watcher/traffic_watcher.h"

namespace p2p::client::traffic_watcher {

TrafficWatcherPtr NewTrafficWatcher(const commons::Context&, const common::LoggerBearer&,
                                    std::shared_ptr<key::Service>, config::ServicePtr,
                                    std::shared_ptr<UsageClient>) {
  return nullptr;  // stub until the implementation lands
}

}  // namespace p2p::client::traffic_watcher
