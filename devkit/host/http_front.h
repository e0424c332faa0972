// The devkit host's HTTP front: a real HTTP/1.1 server on a loopback address, on a thread of its own,
// that turns requests for "/request/preview/..." into the actor's HTTP events.
//
// Each connection carries one request (every response says `Connection: close`); one that announces
// a body over `max_body_bytes` is a 413 whatever its target. A request whose target begins with
// "/request/preview/" is read whole (a body by its Content-Length or in chunks, a 413 when it runs
// over; an `Expect: 100-continue` is answered first) and handed to the handler as a FrontRequest
// whose `uri` is the target without its leading "/request" (so it begins with "/preview/" and keeps
// its query), its header names in lower case (repeated ones joined with ", "). The handler answers
// once, from any thread; no answer within `reply_limit` is a 502. Any
// other target is a 404 of the front's own, without the handler; a request that does not read as
// HTTP is a 400. Responses carry the handler's headers, then Content-Length and `Connection: close`
// (the handler's own framing headers are left out); an answer to HEAD has no body, and its
// Content-Length is the handler's own when the handler gives one and no body. Every exchange has
// `io_limit` for reading the request and as much again for writing the response.
//
// The destructor stops accepting, closes every connection (one waiting for its answer gets none) and
// joins the thread; answers given later are dropped.
//
// The CBOR forms an actor sees: `http_event_payload` is the event's payload, the map
// {"method": text, "uri": text, "headers": map text -> text, "body": byte string}; `http_reply_of`
// reads the reply, the map {"status": uint, "headers": map text -> text, "body": byte string} (other
// keys are passed over), refusing a status outside 200..599 and headers that cannot be written.
#pragma once

#include "support/bytes.h"
#include "support/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velkor::devkit {

struct FrontRequest {
  std::string method;
  std::string uri;
  std::map<std::string, std::string> headers;
  std::string body;
};

struct FrontResponse {
  unsigned status = 502;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A plain-text response.
FrontResponse text_response(unsigned status, std::string text);

Bytes http_event_payload(const FrontRequest& request);
Result<FrontResponse> http_reply_of(std::span<const std::uint8_t> payload);

class HttpFront {
 public:
  // Takes the response; callable once, from any thread, also after the front has gone.
  using Answer = std::function<void(FrontResponse)>;
  // Called on the front's thread; it must not block.
  using Handler = std::function<void(FrontRequest, Answer)>;
  struct Options {
    std::chrono::milliseconds reply_limit = std::chrono::seconds(30);
    std::chrono::milliseconds io_limit = std::chrono::seconds(30);
    std::size_t max_body_bytes = std::size_t{16} * 1024 * 1024;
  };

  // Listens on `address` ("HOST:PORT", HOST a loopback address, PORT 0 for a free one).
  static Result<std::unique_ptr<HttpFront>> start(std::string_view address, Handler handler, Options options);
  static Result<std::unique_ptr<HttpFront>> start(std::string_view address, Handler handler) {
    return start(address, std::move(handler), Options{});
  }
  ~HttpFront();
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  std::uint16_t port() const { return port_; }
  // Blocks until `n` requests have been answered since the start (their responses written).
  void wait_answered(std::uint64_t n);

 private:
  struct State;
  HttpFront() = default;

  std::unique_ptr<State> state_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace velkor::devkit
