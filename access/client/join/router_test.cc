// The router service against a router that takes the TCP connection and never answers the HTTP/2
// handshake: the caller's context, not the 120 s dial deadline, ends the call.
#include "access/client/join/router.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "access/client/join/join.h"
#include "access/contracts/registry/registry.pb.h"
#include "commons/base/context_testutil.h"

namespace access_client::join {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using commons::testutil::kBg;
using namespace std::chrono_literals;

// Accepts connections and never writes a byte: the HTTP/2 handshake never completes.
class MuteRouter {
 public:
  MuteRouter() {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listen_, 16), 0);
    EXPECT_EQ(getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    accepting_ = std::thread([this] {
      for (;;) {
        int fd = accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard lock(mu_);
        accepted_.push_back(fd);
      }
    });
  }
  ~MuteRouter() {
    shutdown(listen_, SHUT_RDWR);
    close(listen_);
    accepting_.join();
    for (int fd : accepted_) close(fd);
  }
  MuteRouter(const MuteRouter&) = delete;
  MuteRouter& operator=(const MuteRouter&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread accepting_;
  std::mutex mu_;
  std::vector<int> accepted_;
};

TEST(RouterDialTest, AMuteRouterEndsTheDialAtTheCallersDeadline) {
  MuteRouter mute;
  auto router = NewRouterService(mute.Address(), nullptr);
  registry::RegisterServiceRequest request;
  auto [ctx, cancel] = commons::WithTimeout(kBg, 300ms);
  auto failed = router->RegisterService(ctx, request);
  cancel();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(),
              StartsWith("failed dialing to Router grpc on " + mute.Address() + ": "));
  EXPECT_THAT(failed.error().message(), HasSubstr("context deadline exceeded"));

  // A cancelled caller ends it as well.
  auto [cancelled, cancelNow] = commons::WithCancel(kBg);
  cancelNow();
  auto dropped = router->RegisterService(cancelled, request);
  ASSERT_FALSE(dropped);
  EXPECT_THAT(dropped.error().message(), HasSubstr("context canceled"));
}

// The join's registration keeps its own bound (shortened here) against such a router.
TEST(RouterDialTest, TheJoinsRegistrationBoundHoldsAgainstAMuteRouter) {
  MuteRouter mute;
  auto executor = InitExecutor(NewCredentialsService("http://d", "http://a", "t"), "", nullptr,
                               std::nullopt, NewRouterService(mute.Address(), nullptr), nullptr,
                               {.routerCallTimeout = 300ms});
  auto failed = executor->RegisterInRouter(kBg);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(),
              StartsWith("failed registering to local router: failed dialing to Router grpc on "));
  EXPECT_THAT(failed.error().message(), HasSubstr("context deadline exceeded"));
}

}  // namespace
}  // namespace access_client::join
