// A host call whose buffers cannot be made (out of memory) makes no slot call and leaves nothing
// behind: not the one-shot sender that would have gone to the host, not a buffer. The SQL text here
// is too large for any allocation (its bytes are never read: the copy fails first); LeakSanitizer
// checks at exit that nothing was left.

#include "devkit/host/host_context.h"
#include "velkor-actor-plugin/host_ctx.h"

#include <gtest/gtest.h>

#include <new>

namespace velkor::plugin {
namespace {

TEST(HostCall, ACallWhoseBuffersCannotBeMadeLeavesNothingBehind) {
  devkit::HostContext host({});
  const ActorHostApi table = host.table();
  const HostCtx ctx(table);
  const char some[] = "SELECT 1";
  const std::string_view too_large(some, std::size_t{1} << 60);
  EXPECT_THROW((void)ctx.submit_sql(SqlSlot::Run, too_large, Bytes()), std::bad_alloc);
  EXPECT_THROW((void)ctx.db_exec(too_large), std::bad_alloc);
  EXPECT_EQ(host.ledger().sql_statements + host.ledger().sql_exec_calls, 0) << "no slot call was made";
}

}  // namespace
}  // namespace velkor::plugin
