// The devkit host's HTTP front before one test actor, as the host program wires it: a request on
// "/request/preview/..." becomes the actor's HTTP event, and the actor's reply to it is written back
// (a reply that is an error or not an HTTP answer is a 502). Destroying it stops the front, then
// stops listening to the actor's replies.
#pragma once

#include "devkit/host/http_front.h"
#include "testing/actor_harness.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace velkor::testing {

class PreviewFront {
 public:
  static Result<std::unique_ptr<PreviewFront>> start(Actor& actor) {
    std::unique_ptr<PreviewFront> self(new PreviewFront(actor));
    PreviewFront* route = self.get();
    actor.host().set_reply_listener([route](const devkit::Reply& reply) { route->replied(reply); });
    auto front = devkit::HttpFront::start("127.0.0.1:0", [route](devkit::FrontRequest request,
                                                                 devkit::HttpFront::Answer answer) {
      route->handle(std::move(request), std::move(answer));
    });
    if (!front) return fail(std::move(front.error()));
    self->front_ = std::move(*front);
    return self;
  }
  ~PreviewFront() {
    front_.reset();
    actor_.host().set_reply_listener({});
  }
  PreviewFront(const PreviewFront&) = delete;
  PreviewFront& operator=(const PreviewFront&) = delete;

  std::uint16_t port() const { return front_->port(); }

 private:
  // Far above the ids of the test's own events.
  static constexpr std::uint64_t kFirstId = std::uint64_t{1} << 40;

  explicit PreviewFront(Actor& actor) : actor_(actor) {}

  void handle(devkit::FrontRequest request, devkit::HttpFront::Answer answer) {
    const std::uint64_t id = next_id_++;
    {
      std::lock_guard lock(mutex_);
      waiting_.emplace(id, std::move(answer));
    }
    actor_.host().push_event(KESTRIX_EVENT_HTTP, id, devkit::http_event_payload(request));
  }

  void replied(const devkit::Reply& reply) {
    devkit::HttpFront::Answer answer;
    {
      std::lock_guard lock(mutex_);
      const auto it = waiting_.find(reply.id);
      if (it == waiting_.end()) return;
      answer = std::move(it->second);
      waiting_.erase(it);
    }
    if (!reply.ok) return answer(devkit::text_response(502, "the actor answered with an error: " + reply.error));
    auto response = devkit::http_reply_of(reply.payload.span());
    answer(response ? std::move(*response) : devkit::text_response(502, "not a response: " + response.error().text()));
  }

  Actor& actor_;
  std::unique_ptr<devkit::HttpFront> front_;
  std::atomic<std::uint64_t> next_id_{kFirstId};
  std::mutex mutex_;
  std::map<std::uint64_t, devkit::HttpFront::Answer> waiting_;  // by reply id
};

}  // namespace velkor::testing
