// Output chunks as a stream: later chunks only, the oldest held after a loss, the end for ever, and
// the guard that runs its callback once.
#include "client/byte_stream.h"

#include "runtime/block_on.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkor::client {
namespace {

Chunk chunk(std::string_view text) { return Chunk(Bytes(text)); }

class ByteStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { rt_ = std::move(*runtime::Runtime::create({.loops = 1, .name = "streams"})); }
  // The next `n` reads, "<end>" for the end.
  std::vector<std::string> read(ByteStream& stream, int n) {
    return runtime::block_on(rt_->loop(0), [](ByteStream& s, int count) -> runtime::Task<std::vector<std::string>> {
             std::vector<std::string> out;
             for (int i = 0; i < count; ++i) {
               auto c = co_await s.next();
               out.push_back(c ? std::string(c->view()) : "<end>");
             }
             co_return out;
           }(stream, n))
        .value();
  }
  std::unique_ptr<runtime::Runtime> rt_;
};

TEST_F(ByteStreamTest, YieldsLaterChunksWholeThenTheEndForEver) {
  auto [tx, first] = runtime::broadcast::channel<Chunk>(8);
  tx.send(chunk("before"));
  ByteStream stream(tx.subscribe());
  tx.send(chunk("one"));
  tx.send(chunk(std::string_view("two\0three", 9)));
  tx = {};  // the last sender goes: what is held is still read, then the end
  EXPECT_EQ(read(stream, 4), (std::vector<std::string>{"one", std::string("two\0three", 9), "<end>", "<end>"}));
}

TEST_F(ByteStreamTest, AReaderThatFellBehindGoesOnWithTheOldestChunkHeld) {
  auto [tx, first] = runtime::broadcast::channel<Chunk>(2);
  ByteStream stream(tx.subscribe());
  for (const char* c : {"1", "2", "3", "4", "5"}) tx.send(chunk(c));
  EXPECT_EQ(read(stream, 2), (std::vector<std::string>{"4", "5"}));
  tx.send(chunk("6"));
  EXPECT_EQ(read(stream, 1), std::vector<std::string>{"6"});
}

TEST(Subscription, RunsItsCallbackOnceWhenDropped) {
  int runs = 0;
  { Subscription none; }
  {
    Subscription guard([&] { ++runs; });
    Subscription moved = std::move(guard);
    EXPECT_EQ(runs, 0);
  }
  EXPECT_EQ(runs, 1);
  Subscription replaced([&] { ++runs; });
  replaced = Subscription([&] { runs += 10; });
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace velkor::client
