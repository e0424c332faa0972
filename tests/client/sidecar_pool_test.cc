// The shared sidecar pool against real devkit sidecar processes. The pool is process-wide, so each
// test uses pool names of its own.

#include "testing/eventually.h"
#include "client/sidecar.h"

#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "runtime/select.h"

#include "testing/program_wrapper.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace velkor::client {
namespace {

using runtime::Task;

// The devkit sidecars this process has started that are still running (not yet ended).
int live_sidecars() {
  int n = 0;
  DIR* proc = ::opendir("/proc");
  while (dirent* e = ::readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    // Entries of /proc that are not processes give no line here, and neither does a process that
    // ends between the listing and the open.
    if (!std::getline(stat, line)) continue;
    // The program name stands in parentheses and may hold spaces or parentheses itself, so it runs
    // from the first '(' to the last ')'. Splitting the line at spaces would misplace the fields
    // after such a name.
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    // The entry "." leads to /proc/stat, the system-wide file, whose first line has no
    // parentheses.
    if (close == std::string::npos || open == std::string::npos) continue;
    // Skips the ')' and the space after it: for "12 (x) S 7" the stream starts at "S 7", the state
    // and then the parent's pid.
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    // Linux cuts the name in stat to 15 characters, which is the length of this prefix; the full
    // program name would never match. State Z is a child that has ended but has not been waited
    // for, so it does not count as running.
    if (ppid == ::getpid() && state != 'Z' && line.substr(open + 1, close - open - 1).starts_with("velkor-dev-side")) ++n;
  }
  ::closedir(proc);
  return n;
}

using velkor::testing::eventually;

using velkor::testing::program_wrapper;

// Connections are made on the runtime's transport loop, while the test's own thread waits for
// tasks it puts on loop 1.
class SidecarPool : public ::testing::Test {
 protected:
  void SetUp() override { rt_ = std::move(*runtime::Runtime::create({.loops = 2, .name = "pool"})); }
  void TearDown() override {
    // Goes before the runtime's shut-down, because the sidecars' connections belong to its
    // transport loop. It also ends what a test left open, so most tests here need no clean-up of
    // their own.
    dispose_sidecars_on(rt_->transport_loop());
    rt_->shutdown();
  }
  std::shared_ptr<VelkorSidecar> take(const std::string& pool, std::string program = DEV_SIDECAR_PATH) {
    auto s = get_shared_sidecar(pool, std::move(program));
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : nullptr;
  }
  // The value() unwraps what block_on returns. The client result inside is passed on as it is, so
  // a test can look at a refused authentication.
  ClientResult<SharedConnection> connect(const std::shared_ptr<VelkorSidecar>& s, std::string token = "hostlink-guest") {
    return runtime::block_on(rt_->loop(1), s->ensure_connection(rt_->transport_loop(), std::move(token))).value();
  }
  // The last VM's shut-down of the sidecar.
  void shut_down_last(const std::shared_ptr<VelkorSidecar>& s) {
    // leave() answers true only when no other lease is left, and only then may the connection be
    // killed. Leaving first also stops new leases, so no bring-up can join a sidecar that is about
    // to go.
    ASSERT_TRUE(s->leave());
    runtime::block_on(rt_->loop(1), s->kill_connection());
    s->dispose();
  }
  std::unique_ptr<runtime::Runtime> rt_;
};

TEST_F(SidecarPool, TheVmsOfOnePoolShareOneProcessAndOneAuthentication) {
  // The counts below are relative to this one, so the test need not start with no sidecar running.
  const int before = live_sidecars();
  // The declarators run left to right: `a` creates the pool and `b` finds it, so the second
  // program path is never started.
  auto a = take("share"), b = take("share", "/ignored/for/an/existing/pool");
  ASSERT_EQ(a, b);
  EXPECT_EQ(a->describe().name, "velkor-shared-sidecar:share");
  EXPECT_EQ(a->describe().placement, (sidecar::SidecarPlacement{sidecar::Shared{"share"}}));
  EXPECT_EQ(live_sidecars(), before) << "nothing starts before a connection is needed";
  // Two bring-ups at the same time: one process, one authentication.
  auto both = runtime::block_on(rt_->loop(1), [](std::shared_ptr<VelkorSidecar> s, runtime::LoopRef loop) -> Task<std::vector<ClientResult<SharedConnection>>> {
    // The sidecar and the loop come in as parameters because those are kept in the coroutine's own
    // frame; captures would live in the temporary lambda object.
    std::vector<Task<ClientResult<SharedConnection>>> two;
    two.push_back(s->ensure_connection(loop, "hostlink-guest"));
    two.push_back(s->ensure_connection(loop, "hostlink-guest"));
    co_return co_await runtime::all_of(std::move(two));
  }(a, rt_->transport_loop())).value();
  ASSERT_TRUE(both[0] && both[1]);
  EXPECT_EQ(both[0]->transport, both[1]->transport);
  EXPECT_EQ(both[0]->connection_id, "connection-1") << "the sidecar authenticated one connection";
  EXPECT_EQ(both[1]->connection_id, "connection-1");
  EXPECT_EQ(live_sidecars(), before + 1);
  EXPECT_EQ(both[0]->transport->max_frame_bytes(), 16u << 20);

  auto other = take("share-other");
  ASSERT_NE(other, a);
  auto c = connect(other);
  ASSERT_TRUE(c);
  EXPECT_NE(c->transport, both[0]->transport) << "two pools never share";
  EXPECT_EQ(live_sidecars(), before + 2);
}

TEST_F(SidecarPool, TheLastVmOutTakesTheProcessAndTheNextBringUpStartsANewOne) {
  const int before = live_sidecars();
  auto s = take("last");
  // Two leases stand for two VMs. connect() takes none: the first leave() below finds one lease
  // left and the second finds itself the last.
  ASSERT_TRUE(s->take_lease());
  ASSERT_TRUE(s->take_lease());
  auto first = connect(s);
  ASSERT_TRUE(first);
  EXPECT_FALSE(s->leave()) << "one VM is still on it";
  EXPECT_EQ(live_sidecars(), before + 1);
  shut_down_last(s);
  EXPECT_EQ(s->describe().state, SidecarState::Disposed);
  EXPECT_EQ(s->describe().active_vm_count, 0u);
  // The process ends some time after the kill, so the count is polled.
  ASSERT_TRUE(eventually([&] { return live_sidecars() == before; }));
  auto next = take("last");
  // `s` is still held, so the new sidecar cannot have been given its address and the comparison
  // means something. The same goes for `first` and its transport below.
  ASSERT_NE(next, s);
  auto second = connect(next);
  ASSERT_TRUE(second);
  EXPECT_NE(second->transport, first->transport);
  EXPECT_EQ(live_sidecars(), before + 1);
}

TEST_F(SidecarPool, ABringUpThatTookTheSidecarKeepsItAgainstTheLastShutDown) {
  auto s = take("lease");
  ASSERT_TRUE(s->take_lease());  // the VM that will shut down
  auto c = connect(s);
  ASSERT_TRUE(c);
  ASSERT_TRUE(s->take_lease());  // a bring-up in progress
  // Two leases less one leaves one, so the caller is told not to kill the connection the bring-up
  // is about to use.
  EXPECT_FALSE(s->leave()) << "the shut-down is not the last: the bring-up counts";
  EXPECT_FALSE(c->transport->closed());
  // The bring-up fails: it gives its lease back and leaves the sidecar and its connection as they were.
  s->give_back_lease();
  EXPECT_EQ(s->describe().state, SidecarState::Live);
  auto again = connect(s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->transport, c->transport) << "the next bring-up reuses the connection";
  // Once the last VM is leaving, the pool no longer hands that sidecar out, and no lease is granted.
  ASSERT_TRUE(s->take_lease());
  // Brings the leases to zero. From here to dispose() the old sidecar still exists but is closed
  // to newcomers, and a lookup of its name must create another.
  ASSERT_TRUE(s->leave());
  EXPECT_FALSE(s->take_lease());
  auto newer = take("lease");
  EXPECT_NE(newer, s);
  runtime::block_on(rt_->loop(1), s->kill_connection());
  s->dispose();
  EXPECT_EQ(take("lease"), newer) << "the old sidecar's disposal leaves the newer entry alone";
}

TEST_F(SidecarPool, AConnectionWhoseSidecarDiedIsReplaced) {
  auto s = take("dead");
  auto c = connect(s);
  ASSERT_TRUE(c);
  c->transport->kill_child();
  // A bring-up before the transport has noticed the death could be handed the dead connection, so
  // the test waits for closed() first.
  ASSERT_TRUE(eventually([&] { return c->transport->closed(); }));
  auto fresh = connect(s);
  ASSERT_TRUE(fresh);
  // The sidecar object and its pool entry stay; only the connection inside is replaced.
  EXPECT_NE(fresh->transport, c->transport);
  EXPECT_FALSE(fresh->transport->closed());
}

TEST_F(SidecarPool, AFailedAuthenticationLeavesNoConnectionAndTheNextTryStartsAgain) {
  const int before = live_sidecars();
  // The wrapper makes the devkit sidecar expect the token "other", so connect()'s default token is
  // refused. With exec the sidecar takes over the wrapper's process, which keeps it a direct child
  // that live_sidecars() finds by name.
  const std::string program = program_wrapper("token", std::string("VELKOR_DEV_SIDECAR_TOKEN=other exec ") + DEV_SIDECAR_PATH);
  auto s = take("auth", program);
  auto refused = connect(s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "kernel error [unauthenticated]: auth token refused");
  ASSERT_TRUE(eventually([&] { return live_sidecars() == before; })) << "the refused process is killed";
  // The same sidecar object tries again with the right token, so the refusal must have left
  // neither a connection nor a remembered failure in it.
  auto accepted = connect(s, "other");
  ASSERT_TRUE(accepted) << accepted.error().text();
  EXPECT_EQ(live_sidecars(), before + 1);
}

TEST_F(SidecarPool, APoolNameIsItsOwnAndTheEmptyOneCarriesNoName) {
  auto unnamed = get_shared_sidecar(std::nullopt, std::nullopt);
  ASSERT_TRUE(unnamed);
  EXPECT_EQ((*unnamed)->describe().name, "velkor-shared-sidecar:default");
  auto empty = get_shared_sidecar(std::string(), std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_NE(*empty, *unnamed);
  EXPECT_EQ((*empty)->describe().name, "velkor-shared-sidecar:");
  EXPECT_EQ((*empty)->describe().placement, (sidecar::SidecarPlacement{sidecar::Shared{std::nullopt}}));
  ::setenv("VELKOR_SIDECAR_BIN", "", 1);
  EXPECT_EQ((*empty)->resolved_sidecar_binary_path(), "");
  ::unsetenv("VELKOR_SIDECAR_BIN");
  // The path is worked out at each call and not kept from the pool's creation: the same object
  // answers differently once the variable is gone.
  EXPECT_EQ((*empty)->resolved_sidecar_binary_path(), "velkor-sidecar");
}

TEST(SidecarPoolCycle, BringUpShutDownKillAndRuntimeShutDownLeaveNoProcessBehind) {
  const int before = live_sidecars();
  // Even rounds end as the last VM's shut-down does, odd rounds by disposing of whatever is on the
  // loop. The pool name is the same in each round, so a disposed sidecar that stayed in the pool
  // would turn up again in the next one.
  for (int round = 0; round < 10; ++round) {
    auto rt = std::move(*runtime::Runtime::create({.loops = 2, .name = "cycle"}));
    auto s = get_shared_sidecar("cycle", std::string(DEV_SIDECAR_PATH));
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->take_lease());
    auto c = runtime::block_on(rt->loop(1), (*s)->ensure_connection(rt->transport_loop(), "hostlink-guest")).value();
    ASSERT_TRUE(c);
    if (round % 2 == 0) {
      ASSERT_TRUE((*s)->leave());
      runtime::block_on(rt->loop(1), (*s)->kill_connection());
      (*s)->dispose();
    } else {
      // The lease taken above is still held here: this disposal does not wait for the VMs to
      // leave.
      dispose_sidecars_on(rt->transport_loop());  // what the plug-in's shut-down does
      EXPECT_EQ((*s)->describe().state, SidecarState::Disposed);
    }
    rt->shutdown();
    ASSERT_TRUE(eventually([&] { return live_sidecars() == before; })) << "round " << round;
  }
}

}  // namespace
}  // namespace velkor::client
