// Setting a run up when memory runs out: `kestrix_actor_run` is called again and again with the Nth
// allocation on the calling thread failing, for every N until the set-up needs no more. Whatever
// fails, the run's completion comes exactly once (2 when the run could not be set up), and once the
// plug-in is shut down the host's books balance.

#include "devkit/host/host_context.h"
#include "devkit/host/plugin_library.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace {

// 0: allocations succeed; N > 0: the Nth allocation from now on, on this thread, fails.
thread_local long t_fail_in = 0;

void* allocate(std::size_t n) {
  if (t_fail_in > 0 && --t_fail_in == 0) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* allocate_aligned(std::size_t n, std::align_val_t a) {
  if (t_fail_in > 0 && --t_fail_in == 0) throw std::bad_alloc();
  const auto align = static_cast<std::size_t>(a);
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}

}  // namespace

// The library resolves these to the test program's definitions, as it would a host's.
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace velkor::devkit {
namespace {

struct Completion {
  std::atomic<int> calls{0};
  std::atomic<int> status{-1};
  HostContext* host = nullptr;
  static void on_end(void* user, SendResult r) {
    auto* self = static_cast<Completion*>(user);
    self->status = r.status;
    self->calls.fetch_add(1);
    if (r.buf.free) r.buf.free(r.buf.data, r.buf.len, r.buf.cap);
    self->host->notify();
  }
};

TEST(RunSetUp, EveryAllocationThatFailsStillCompletesTheRunOnce) {
  auto lib = PluginLibrary::open(VELKOR_PLUGIN_PATH);
  ASSERT_TRUE(lib) << lib.error().text();
  const PluginApi& api = (*lib)->api();
  VelkorPlugin* plugin = api.plugin_init(nullptr);
  ASSERT_NE(plugin, nullptr);
  VelkorFactory* factory = api.factory_new(plugin, nullptr, 0, reinterpret_cast<const std::uint8_t*>("sidecar"), 7, nullptr);
  ASSERT_NE(factory, nullptr);

  struct Attempt {
    std::unique_ptr<HostContext> host;
    std::unique_ptr<Completion> end;
    VelkorInstance* instance = nullptr;
  };
  std::vector<Attempt> attempts;
  int failed_setups = 0;
  for (long n = 1;; ++n) {
    Attempt a{std::make_unique<HostContext>(HostContext::Options{.migration_gate = false}),
              std::make_unique<Completion>()};
    a.end->host = a.host.get();
    const ActorHostApi table = a.host->table();
    t_fail_in = n;
    a.instance = api.run(factory, &table, &Completion::on_end, a.end.get());
    const bool injected = t_fail_in == 0;
    t_fail_in = 0;
    if (a.end->calls.load() > 0) {
      EXPECT_EQ(a.end->status.load(), 2) << "allocation " << n;
      ++failed_setups;
    }
    attempts.push_back(std::move(a));
    if (!injected) break;  // the set-up made fewer than n allocations: every one of them has failed once
    ASSERT_LT(n, 10000);
  }
  EXPECT_GT(failed_setups, 0) << "the failures reached the library";
  // Runs that did start are cancelled and end normally.
  for (auto& a : attempts) {
    if (a.instance != nullptr) api.cancel(a.instance);
    ASSERT_TRUE(a.host->wait_until([&](const HostContext&) { return a.end->calls.load() > 0; }));
  }
  for (auto& a : attempts) api.instance_free(a.instance);
  api.factory_free(factory);
  api.plugin_shutdown(plugin);
  for (auto& a : attempts) {
    EXPECT_EQ(a.end->calls.load(), 1);
    EXPECT_EQ(a.host->imbalance(), "");
  }
}

}  // namespace
}  // namespace velkor::devkit
