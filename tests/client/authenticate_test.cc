// The authentication exchange against the scriptable sidecar: what it sends, and what it makes of
// each kind of answer.

#include "client/sidecar.h"

#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "testing/scripted_sidecar.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

namespace velkor::client {
namespace {

using namespace velkor::sidecar;
using velkor::testing::ScriptedSidecar;

class Authenticate : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = std::move(*runtime::Runtime::create({.loops = 2, .name = "auth"}));
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    sidecar_ = std::make_unique<ScriptedSidecar>(fds[1], devkit::SidecarSettings{.max_frame_bytes = 4096});
    transport_ = runtime::block_on(rt_->loop(0), sidecar_client::SidecarTransport::over_socket(rt_->loop(0), fds[0])).value();
  }
  void TearDown() override {
    transport_.reset();
    rt_->shutdown();
    sidecar_.reset();
  }
  ClientResult<std::string> run(std::string token) {
    return runtime::block_on(rt_->loop(1), authenticate(transport_, std::move(token))).value();
  }
  std::unique_ptr<runtime::Runtime> rt_;
  std::unique_ptr<ScriptedSidecar> sidecar_;
  std::shared_ptr<sidecar_client::SidecarTransport> transport_;
};

TEST_F(Authenticate, SendsItsNameTokenAndVersionsAndTakesTheAnswersLimitAndConnection) {
  auto id = run("hostlink-guest");
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "connection-1");
  EXPECT_EQ(transport_->max_frame_bytes(), 4096u);
  const auto sent = sidecar_->received();
  ASSERT_EQ(sent.size(), 1u);
  const auto& request = std::get<RequestFrame>(sent[0].value);
  EXPECT_EQ(request.ownership, OwnershipScope{Connection{"client-hint"}});
  EXPECT_EQ(request.payload, (RequestPayload{AuthenticateRequest{"velkor-client", "hostlink-guest", 7, 1}}));
}

TEST_F(Authenticate, EveryOtherAnswerIsAClientError) {
  EXPECT_EQ(run("wrong").error().text(), "kernel error [unauthenticated]: auth token refused");
  sidecar_->set_script([](const RequestFrame&) { return ScriptedSidecar::Reaction::Hold; });
  auto pending = runtime::spawn(rt_->loop(1), authenticate(transport_, "hostlink-guest"));
  ASSERT_TRUE(sidecar_->wait_received(2));
  sidecar_->release(2, ResponsePayload{VmCreatedResponse{"vm-1"}});
  auto odd = runtime::block_on(rt_->loop(1), [](runtime::JoinHandle<ClientResult<std::string>>& h) -> runtime::Task<ClientResult<std::string>> {
    auto j = co_await h.join();
    co_return std::move(j.value());
  }(pending)).value();
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text(), "sidecar error: unexpected authenticate response");
  EXPECT_EQ(transport_->max_frame_bytes(), 16u << 20) << "nothing was taken from a refused exchange";
  sidecar_->die();
  auto closed = run("hostlink-guest");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(std::holds_alternative<client_error::Sidecar>(closed.error().kind()));
}

}  // namespace
}  // namespace velkor::client
