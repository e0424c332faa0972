// The pool's limit, in a process of its own (the pool is process-wide).

#include "client/sidecar.h"

#include <gtest/gtest.h>

namespace velkor::client {
namespace {

TEST(SidecarPoolLimit, ANewPoolPastTheLimitIsRefusedUntilOneIsDisposed) {
  std::vector<std::shared_ptr<VelkorSidecar>> pools;
  // The loop fills the pool up to the limit, so it relies on no entry being there when the test
  // starts.
  for (std::size_t i = 0; i < kSharedSidecarPoolLimit; ++i) {
    auto s = get_shared_sidecar("limit-" + std::to_string(i), std::nullopt);
    ASSERT_TRUE(s) << i;
    pools.push_back(*s);
  }
  auto refused = get_shared_sidecar("one-more", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "sidecar error: shared sidecar pool limit exceeded: at most 1024 pools can be cached");
  // The refused name must not have been entered: the count stays at 1024.
  EXPECT_EQ(shared_sidecar_pool_len(), kSharedSidecarPoolLimit);
  EXPECT_EQ(*get_shared_sidecar("limit-7", std::nullopt), pools[7]) << "an existing name still works";
  // One disposal frees one place, and the name refused above can then take it.
  pools[3]->dispose();
  EXPECT_TRUE(get_shared_sidecar("one-more", std::nullopt));
}

}  // namespace
}  // namespace velkor::client
