// `SessionEntry`: one live agent session of a VM, as its session map holds it.
//
// An entry carries what the agent last reported (its modes, configuration options, capabilities and
// agent information, each replaced whole under a lock of its own, never two held at once), the
// session's three broadcasts (notifications, permission requests, agent exits) and the slots through
// which requests and permission questions wait for their answers. Destroying the entry closes all of
// them: every stream of the session ends after what it still holds, every request still waiting
// learns that no answer will come.
//
// Notifications travel two ways. The broadcast keeps the last 1024 for each subscriber and drops the
// oldest for one that falls behind; a lossless subscriber (the capture that stores a session's
// history) gets a queue of its own that drops nothing. What arrives before anyone has subscribed is
// held for the first subscriber, so a history starts with the agent's very first words.
#pragma once

#include "client/json_rpc.h"
#include "client/sessions/records.h"
#include "runtime/broadcast.h"
#include "runtime/channel.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"
#include "support/thread_annotations.h"

#include <boost/json/value.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velkor::client {

inline constexpr std::size_t kSessionNotificationCapacity = 1024;
inline constexpr std::size_t kSessionPermissionCapacity = 64;
inline constexpr std::size_t kSessionExitCapacity = 16;
// What a session holds for its first subscriber at most; older notifications give way.
inline constexpr std::size_t kSessionEarlyNotificationLimit = 65536;

// The answer slot of one permission question: at most one reply passes, from whichever copy of the
// request answers first.
class PermissionResponder {
 public:
  static std::pair<PermissionResponder, runtime::OneShotReceiver<PermissionReply>> make();
  // False when the slot was used or its waiter is gone.
  bool send(PermissionReply reply) const;

 private:
  struct Slot {
    Mutex mutex;
    std::optional<runtime::OneShotSender<PermissionReply>> sender GUARDED_BY(mutex);
  };
  std::shared_ptr<Slot> slot_;
};

struct PermissionRequest {
  std::string permission_id;
  std::optional<std::string> description;
  boost::json::value params;
  PermissionResponder responder;
};

// One subscriber's view of a session's notifications: first what was held for it, then either the
// broadcast (lossy) or a queue of its own (lossless).
class NotificationReceiver {
 public:
  struct Lost {
    std::uint64_t count = 0;
  };
  struct Ended {};
  using Item = std::variant<JsonRpcNotification, Lost, Ended>;

  NotificationReceiver() = default;
  NotificationReceiver(std::deque<JsonRpcNotification> held, runtime::broadcast::Receiver<JsonRpcNotification> lossy)
      : held_(std::move(held)), source_(std::move(lossy)) {}
  NotificationReceiver(std::deque<JsonRpcNotification> held, runtime::Receiver<JsonRpcNotification> lossless,
                       std::shared_ptr<const std::atomic<std::uint64_t>> sent)
      : held_(std::move(held)), source_(std::move(lossless)), sent_(std::move(sent)) {}

  // The next notification, how many a lossy receiver lost before it, or the end.
  runtime::Task<Item> recv();
  // What is there now, without waiting; none when nothing is.
  std::optional<Item> try_recv();
  // For a lossless receiver, how many notifications have been sent to it so far: once it has taken
  // that many, it has had everything sent before the count was read. Null for a lossy one.
  const std::shared_ptr<const std::atomic<std::uint64_t>>& sent() const { return sent_; }

 private:
  std::deque<JsonRpcNotification> held_;
  std::variant<std::monostate, runtime::broadcast::Receiver<JsonRpcNotification>, runtime::Receiver<JsonRpcNotification>>
      source_;
  std::shared_ptr<const std::atomic<std::uint64_t>> sent_;
};

// Where a session's notifications go.
class NotificationFeed {
 public:
  NotificationFeed();
  // To every subscriber, or held for the first one. The last to take it takes the notification
  // itself: the broadcast when it has receivers (they copy it as they read it), otherwise the last
  // lossless queue; every other lossless queue gets a copy.
  void send(JsonRpcNotification notification);
  NotificationReceiver subscribe();
  NotificationReceiver subscribe_lossless();

 private:
  std::deque<JsonRpcNotification> take_held() REQUIRES(mutex_);

  Mutex mutex_;
  runtime::broadcast::Sender<JsonRpcNotification> broadcast_ GUARDED_BY(mutex_);
  struct Lossless {
    runtime::Sender<JsonRpcNotification> queue;
    std::shared_ptr<std::atomic<std::uint64_t>> sent;
    bool gone = false;  // its receiver is gone: it leaves at the end of the send that found out
  };
  std::vector<Lossless> lossless_ GUARDED_BY(mutex_);
  bool subscribed_ GUARDED_BY(mutex_) = false;  // someone has subscribed: nothing is held any more
  std::deque<JsonRpcNotification> held_ GUARDED_BY(mutex_);
};

class SessionEntry {
 public:
  explicit SessionEntry(std::string agent_type);
  SessionEntry(const SessionEntry&) = delete;
  SessionEntry& operator=(const SessionEntry&) = delete;

  const std::string agent_type;

  Mutex modes_mutex;
  std::optional<SessionModeState> modes GUARDED_BY(modes_mutex);
  Mutex config_options_mutex;
  std::vector<SessionConfigOption> config_options GUARDED_BY(config_options_mutex);
  Mutex capabilities_mutex;
  std::optional<AgentCapabilities> capabilities GUARDED_BY(capabilities_mutex);
  Mutex agent_info_mutex;
  std::optional<AgentInfo> agent_info GUARDED_BY(agent_info_mutex);
  // The pending-method records of waiting requests ("__pending_method::{id}" to the method), and
  // overrides of option values by option id or category.
  Mutex overrides_mutex;
  std::map<std::string, std::string> overrides GUARDED_BY(overrides_mutex);

  NotificationFeed notifications;
  runtime::broadcast::Sender<PermissionRequest> permission_requests;
  runtime::broadcast::Sender<AgentExitEvent> exits;

  Mutex responders_mutex;
  std::map<std::string, runtime::OneShotSender<PermissionReply>> responders GUARDED_BY(responders_mutex);
  // Held while a request is counted and entered, so that no two pass the limit together.
  Mutex registration_mutex;
  Mutex pending_mutex;
  std::map<std::int64_t, runtime::OneShotSender<JsonRpcResponse>> pending GUARDED_BY(pending_mutex);
};

// A session's state as the sidecar reported it replaces every cache whole; values that do not fit
// their record leave their cache empty.
void sync_session_state(SessionEntry& entry, const SessionStateResponse& state);

// Sets option values from the overrides (by option id, else by category); the pending-method records
// are never applied.
void apply_synthetic_config_overrides(SessionEntry& entry);

// A notification of the session's agent: a "session/update" changes the cached mode or options it
// carries, then goes to every subscriber; any other method is dropped.
void record_live_session_event(SessionEntry& entry, JsonRpcNotification notification);

}  // namespace velkor::client
