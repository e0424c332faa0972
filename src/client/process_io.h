// What spawned processes and shells share on their way in and out: standard input sent in pieces a
// frame can hold, and callbacks fed from an output stream. Below both families (client/processes.h,
// client/shells.h), so that neither includes the other.
#pragma once

#include "client/byte_stream.h"
#include "client/error.h"
#include "runtime/broadcast.h"
#include "runtime/loop.h"
#include "runtime/spawn.h"
#include "runtime/task.h"
#include "support/shared_bytes.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace velkor::client {

struct VelkorInner;

// Receives each chunk of one output stream, in order, on the task that reads the stream.
using OutputCallback = std::function<void(const Chunk&)>;

// Starts a task on `loop` (by default the current one) that calls `callback` with every chunk
// published on `output` from now on, skipping what it falls behind on, until the broadcast closes.
runtime::AbortHandle install_output_callback(const runtime::broadcast::Sender<Chunk>& output, OutputCallback callback,
                                             runtime::LoopRef loop = {});

// Standard input for the process `process_id`, in as many WriteStdin requests as the transport's frame
// limit asks for (`stdin_piece_limit` bytes each, at least one request, an empty one for no bytes),
// in order, each waiting for its answer. The first failure (a transport failure or a rejection) is
// the result, and nothing after it is sent: the program never sees a gap in its input.
runtime::Task<ClientResult<void>> write_stdin(std::shared_ptr<VelkorInner> vm, std::string process_id, SharedBytes data);
std::size_t stdin_piece_limit(const VelkorInner& vm, const std::string& process_id);

}  // namespace velkor::client
