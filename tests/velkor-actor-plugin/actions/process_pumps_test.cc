// The pumps of a spawned process: every chunk as one broadcast, and the exit (and the reply of a
// wait) only after the output that came before it, even when the pumps are far behind.
#include "client/vm_state.h"
#include "velkor-actor-plugin/actions/processes.h"
#include "velkor-actor-plugin/actions/broadcasts.h"
#include "velkor-actor-plugin/actions/shells.h"

#include "devkit/host/host_context.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velkor::actions {
namespace {

using runtime::Task;

class ProcessPumps : public ::testing::Test {
 public:
  void SetUp() override {
    rt_ = std::move(*runtime::Runtime::create({.loops = 2, .name = "pumps"}));
    table_ = host_.table();
    inner_ = std::make_shared<client::VelkorInner>();
    vm_ = client::Velkor(inner_);
    entry_ = std::make_shared<client::ProcessEntry>();
    entry_->command = "flood";
    entry_->process_id = "proc-1000000-x";
    entry_->stdout_tx = runtime::broadcast::channel<client::Chunk>(client::kProcessOutputChunks).first;
    entry_->stderr_tx = runtime::broadcast::channel<client::Chunk>(client::kProcessOutputChunks).first;
    entry_->exit_code = runtime::watch::channel<std::optional<std::int32_t>>(std::nullopt).first;
    entry_->guest_pid = runtime::watch::channel<std::optional<std::uint32_t>>(std::nullopt).first;
    inner_->processes.insert(kPid, entry_);
  }
  void TearDown() override {
    run([](Vars& vars) -> Task<int> {
      vars.clear();
      co_return 0;
    }(vars_));
    entry_.reset();
    vm_ = client::Velkor();
    inner_.reset();
    rt_->shutdown();
    host_.quiesce();
    EXPECT_EQ(host_.imbalance(), "");
  }
  template <class T>
  T run(Task<T> task) {
    return std::move(runtime::block_on(rt_->loop(1), std::move(task)).value());
  }

  // The process said all of this and exited before its pumps ran at all.
  void said_everything(int chunks) {
    for (int i = 0; i < chunks; ++i) entry_->stdout_tx.send(SharedBytes(Bytes(std::string_view(std::to_string(i)))));
    entry_->stderr_tx.send(SharedBytes(Bytes(std::string_view("warning"))));
    entry_->exit_code.set(6);
  }
  void start_pumps(bool with_stderr = true) {
    pending_out_.emplace(entry_->stdout_tx.subscribe());
    if (with_stderr) pending_err_.emplace(entry_->stderr_tx.subscribe());
  }
  void spawn_pumps() {
    run([](ProcessPumps* self) -> Task<int> {
      plugin::HostCtx host(self->table_);
      spawn_process_output_pumps(host, self->vm_, kPid, std::move(self->pending_out_), std::move(self->pending_err_),
                                        self->vars_);
      co_return 0;
    }(this));
  }
  void wait_process(std::uint64_t reply_id) {
    run([](ProcessPumps* self, std::uint64_t id) -> Task<int> {
      plugin::HostCtx host(self->table_);
      const plugin::VelkorConfigJson config;
      ActionContext cx{id, host, self->vm_, config, self->vars_};
      co_await process::wait_process(cx, kPid);
      co_return 0;
    }(this, reply_id));
  }
  // Names of what reached the host, in order, up to and including `last`.
  std::vector<std::string> seen_until(const std::string& last) {
    std::vector<std::string> names;
    host_.wait_until([&](const devkit::HostContext& h) {
      // Replies first: whatever was broadcast before a reply is then in the later copy of the broadcasts.
      std::vector<std::pair<std::uint64_t, std::string>> seen;
      for (const auto& r : h.replies()) seen.emplace_back(r.seq, "reply");
      for (const auto& b : h.broadcasts()) seen.emplace_back(b.seq, b.name);
      std::sort(seen.begin(), seen.end());
      names.clear();
      for (auto& [_, name] : seen) names.push_back(std::move(name));
      return std::find(names.begin(), names.end(), last) != names.end();
    });
    return names;
  }

  static constexpr std::uint32_t kPid = 1'000'000;
  std::unique_ptr<runtime::Runtime> rt_;
  devkit::HostContext host_{{}};
  ActorHostApi table_{};
  std::shared_ptr<client::VelkorInner> inner_;
  client::Velkor vm_;
  std::shared_ptr<client::ProcessEntry> entry_;
  Vars vars_;
  std::optional<client::ByteStream> pending_out_, pending_err_;
};

TEST_F(ProcessPumps, TheExitFollowsEveryChunkThatCameBeforeIt) {
  // Subscribed at the spawn, then a thousand chunks and the exit before any pump has run: the exit
  // pump is ready at once while the output pump has a thousand broadcasts to make.
  start_pumps();
  said_everything(1000);
  spawn_pumps();
  const auto names = seen_until("processExit");
  ASSERT_EQ(names.size(), 1002u);
  EXPECT_EQ(names.back(), "processExit");
  EXPECT_EQ(std::count(names.begin(), names.end(), "processOutput"), 1001);
}

TEST_F(ProcessPumps, AWaitIsAnsweredBehindThePumpsAndAMissingStreamDoesNotHoldItBack) {
  start_pumps(/*with_stderr=*/false);
  said_everything(600);
  spawn_pumps();
  wait_process(77);
  const auto names = seen_until("reply");
  const auto outputs = std::count(names.begin(), names.end(), "processOutput");
  EXPECT_EQ(outputs, 600) << "standard error had no pump, so nothing of it went out";
  ASSERT_EQ(host_.replies().size(), 1u);
  EXPECT_EQ(host_.replies()[0].id, 77u);
  std::size_t last_output = 0, reply_at = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == "processOutput") last_output = i;
    if (names[i] == "reply") reply_at = i;
  }
  EXPECT_LT(last_output, reply_at);
}

// A shell's streams close as it exits (its entry and its task go together): the exit and the wait's
// reply go out once both of its pumps have sent everything and ended.
TEST_F(ProcessPumps, AShellsExitFollowsEveryChunkToo) {
  auto shell = std::make_shared<client::ShellEntry>();
  shell->process_id = "shell-x";
  auto out_tx = runtime::broadcast::channel<client::Chunk>(client::kShellOutputChunks).first;
  auto err_tx = runtime::broadcast::channel<client::Chunk>(client::kShellOutputChunks).first;
  auto exit_tx = runtime::watch::channel<std::optional<std::int32_t>>(std::nullopt).first;
  shell->stdout_tx = out_tx;
  shell->stderr_tx = err_tx;
  shell->exit_code = exit_tx;
  inner_->shells.insert("shell-1", shell);
  auto out = client::ByteStream(out_tx.subscribe());
  auto err = client::ByteStream(err_tx.subscribe());
  auto exit_rx = exit_tx.subscribe();  // a waiter of the exit, so that the exit pump finds the code
  for (int i = 0; i < 1000; ++i) out_tx.send(SharedBytes(Bytes(std::string_view(std::to_string(i)))));
  err_tx.send(SharedBytes(Bytes(std::string_view("warning"))));
  // The shell's task at its exit: the ring, the watch, then the entry and its own ends go.
  inner_->shells.record_exit("shell-1", 3);
  exit_tx.set(3);
  shell.reset();
  out_tx = {};
  err_tx = {};
  exit_tx = {};
  run([](ProcessPumps* self, client::ByteStream out, client::ByteStream err) -> Task<int> {
    plugin::HostCtx host(self->table_);
    spawn_shell_output_pumps(host, self->vm_, "shell-1", std::move(out), std::move(err), self->vars_);
    const plugin::VelkorConfigJson config;
    ActionContext cx{88, host, self->vm_, config, self->vars_};
    co_await shell::wait_shell(cx, "shell-1");
    co_return 0;
  }(this, std::move(out), std::move(err)));
  inner_->shells.erase("shell-1");  // the task's finish
  const auto names = seen_until("shellExit");
  const auto replied = seen_until("reply");
  EXPECT_EQ(std::count(names.begin(), names.end(), "shellData"), 1000);
  EXPECT_EQ(std::count(names.begin(), names.end(), "shellStderr"), 1);
  const auto last_output = [](const std::vector<std::string>& seen) {
    std::size_t last = 0;
    for (std::size_t i = 0; i < seen.size(); ++i)
      if (seen[i] == "shellData" || seen[i] == "shellStderr") last = i;
    return last;
  };
  const auto at = [](const std::vector<std::string>& seen, const char* name) {
    return static_cast<std::size_t>(std::find(seen.begin(), seen.end(), name) - seen.begin());
  };
  EXPECT_LT(last_output(names), at(names, "shellExit"));
  EXPECT_LT(last_output(replied), at(replied, "reply"));
}

}  // namespace
}  // namespace velkor::actions
