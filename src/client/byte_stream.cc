#include "client/byte_stream.h"

namespace velkor::client {

runtime::Task<std::optional<Chunk>> ByteStream::next() {
  while (!ended_) {
    auto received = co_await receiver_.recv();
    if (auto* chunk = std::get_if<Chunk>(&received)) co_return std::move(*chunk);
    if (std::holds_alternative<runtime::broadcast::Closed>(received)) ended_ = true;
    // Lagged: the receiver now stands at the oldest chunk still held; the loss is not reported.
  }
  co_return std::nullopt;
}

}  // namespace velkor::client
