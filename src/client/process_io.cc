/*
 * Moves process bytes both ways: output chunks go from a broadcast to a callback on a spawned
 * task, and standard input goes to the sidecar as a series of requests. `write_stdin` asks
 * `stdin_piece_limit` once for its piece size, then sends one piece at a time.
 */
#include "client/process_io.h"

#include "client/sidecar_call.h"
#include "client/vm_state.h"
#include "codec/bare.h"

#include <algorithm>
#include <limits>

namespace velkor::client {

using runtime::Task;
using sidecar::RequestPayload;

namespace {

Task<void> run_output_callback(ByteStream stream, OutputCallback callback) {
  while (auto chunk = co_await stream.next()) callback(*chunk);
}

}  // namespace

runtime::AbortHandle install_output_callback(const runtime::broadcast::Sender<Chunk>& output, OutputCallback callback,
                                             runtime::LoopRef loop) {
  if (!loop) loop = runtime::Loop::current()->shared_from_this();
  // The subscription is made here, not when the task first runs, so chunks published in between
  // are not missed.
  auto task = runtime::spawn(loop, run_output_callback(ByteStream(output.subscribe()), std::move(callback)));
  return task.abort_handle();
}

std::size_t stdin_piece_limit(const VelkorInner& vm, const std::string& process_id) {
  // The request without its bytes, under the largest request id, plus the longest length prefix of
  // its bytes: what is left of the frame limit is theirs.
  constexpr std::size_t kLongestLength = 10;
  const sidecar::ProtocolFrame empty{sidecar::RequestFrame{sidecar::protocol_schema(), std::numeric_limits<std::int64_t>::max(),
                                                           vm_scope(vm), RequestPayload{sidecar::WriteStdinRequest{process_id, Bytes()}}}};
  const std::size_t overhead = bare::encode(empty).size() + kLongestLength;
  const std::uint64_t limit = vm.transport->max_frame_bytes();
  // With a limit of 1000 and an overhead of 200, a piece is 800 bytes. The floor of 1 keeps the
  // loop in `write_stdin` advancing.
  return limit > overhead ? static_cast<std::size_t>(limit - overhead) : 1;
}

Task<ClientResult<void>> write_stdin(std::shared_ptr<VelkorInner> vm, std::string process_id, SharedBytes data) {
  const std::size_t piece = stdin_piece_limit(*vm, process_id);
  // The view stays valid across the waits because the coroutine holds `data` by value.
  const std::span<const std::uint8_t> bytes = data.span();
  std::size_t at = 0;
  // 2500 bytes with a piece of 1000 go out as 1000, 1000 and 500.
  do {
    const std::size_t n = std::min(piece, bytes.size() - at);
    auto sent = co_await ask_vm<AnyAnswer>(
        vm, RequestPayload{sidecar::WriteStdinRequest{process_id, Bytes(bytes.subspan(at, n))}}, {});
    if (!sent) co_return std::unexpected(std::move(sent.error()));  // what follows a gap is not sent
    at += n;
  } while (at < bytes.size());
  co_return ClientResult<void>{};
}

}  // namespace velkor::client
