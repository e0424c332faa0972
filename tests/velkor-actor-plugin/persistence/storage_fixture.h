// An actor's SQL storage for tests: a devkit host context over an in-memory SQLite database holding
// the actor's schema, a host context of the plug-in bound to it, and a loop to run its tasks on.
#pragma once

#include "devkit/host/host_context.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "velkor-actor-plugin/host_ctx.h"
#include "velkor-actor-plugin/persistence/gateway.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace velkor::plugin::persistence {

class Storage : public ::testing::Test {
 protected:
  explicit Storage(devkit::HostContext::Options options = {}) : host_(options), table_(host_.table()) {}
  void SetUp() override {
    rt_ = std::move(*runtime::Runtime::create({.loops = 1, .name = "storage"}));
    ctx_.emplace(table_);
    ASSERT_TRUE(run(migrate(*ctx_)));
  }
  void TearDown() override {
    ctx_.reset();
    rt_.reset();
    EXPECT_EQ(host_.imbalance(), "");
  }

  // Runs a task of the storage to its end and gives its result.
  template <class T>
  T run(runtime::Task<T> task) {
    return std::move(runtime::block_on(rt_->loop(0), std::move(task)).value());
  }
  const HostCtx& ctx() const { return *ctx_; }
  devkit::HostContext& host() { return host_; }
  // The first column of each row of a query run on the database directly.
  std::vector<std::string> column(const std::string& sql) { return host_.query_column(sql); }

 private:
  devkit::HostContext host_;
  const ActorHostApi table_;
  std::unique_ptr<runtime::Runtime> rt_;
  std::optional<HostCtx> ctx_;
};

}  // namespace velkor::plugin::persistence
