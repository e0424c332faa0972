#include "actor-plugin-abi/host_event.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::abi::test {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

TEST(ActionPayload, SplitsNameAndArguments) {
  struct Case {
    std::string bytes;
    std::string name_or_error;
    std::string args;
  };
  const Case cases[] = {
      {std::string("\x05\x00\x00\x00" "abc", 7), "action payload name out of bounds", ""},
      {std::string("\x01\x00\x00", 3), "action payload missing name length", ""},
      {std::string("\x00\x00\x00\x00", 4), "", ""},
      {std::string("\x04\x00\x00\x00" "stat\x81\x61/", 11), "stat", "\x81\x61/"},
      {std::string("\x02\x00\x00\x00" "\xc3\x28", 6), "invalid utf-8 sequence of 1 bytes from index 0", ""},
  };
  for (const auto& c : cases) {
    auto r = decode_action_payload(bytes_of(c.bytes));
    if (r) {
      EXPECT_EQ(r->name, c.name_or_error);
      EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(r->args.data()), r->args.size()), c.args);
    } else {
      EXPECT_EQ(r.error().text(), c.name_or_error);
    }
  }
}

TEST(ActionPayload, EncodingSplitsBackIntoNameAndArguments) {
  const std::string args("\x81\x61/", 3);
  const Bytes payload = encode_action_payload("readFile", bytes_of(args));
  EXPECT_EQ(payload.view(), std::string("\x08\x00\x00\x00readFile\x81\x61/", 15));
  auto back = decode_action_payload(payload.span());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, "readFile");
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(back->args.data()), back->args.size()), args);
  EXPECT_EQ(encode_action_event(0x0102030405060708ull, "readFile", bytes_of(args)),
            encode_event(KESTRIX_EVENT_ACTION, 0x0102030405060708ull, payload.span()));
}

TEST(HostEvents, HeadIsKindThenReplyIdLittleEndianAndShortFramesAreNoEvents) {
  const std::string payload = "xyz";
  const Bytes frame = encode_event(KESTRIX_EVENT_SLEEP, 0x0102030405060708ull, bytes_of(payload));
  EXPECT_EQ(frame.view(), std::string("\x08\x00\x00\x00\x08\x07\x06\x05\x04\x03\x02\x01xyz", 15));
  auto event = decode_event(frame.span());
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, KESTRIX_EVENT_SLEEP);
  EXPECT_EQ(event->reply_id, 0x0102030405060708ull);
  EXPECT_EQ(event->payload.view(), payload);
  EXPECT_FALSE(decode_event(frame.span().first(11)));
  auto bare = decode_event(frame.span().first(12));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->payload.empty());
}

TEST(HostEvents, EveryKindHasOneRule) {
  const std::pair<std::uint32_t, EventRule> cases[] = {
      {0, EventRule::ToWorker},       {1, EventRule::ToWorker},      {8, EventRule::ToWorker},
      {9, EventRule::ToWorker},       {2, EventRule::AnsweredEmpty}, {3, EventRule::AnsweredEmpty},
      {7, EventRule::AnsweredEmpty},  {10, EventRule::AnsweredEmpty}, {5, EventRule::Refused},
      {6, EventRule::Refused},        {4, EventRule::Ignored},       {11, EventRule::Ignored},
      {4000000000u, EventRule::Ignored},
  };
  for (const auto& [kind, rule] : cases) EXPECT_EQ(event_rule(kind), rule) << kind;
}

}  // namespace
}  // namespace velkor::abi::test
