/*
 * Turns what a session's agent reports into cached state and streams. A full report goes through
 * `sync_session_state`, a live one through `record_live_session_event`; both type the JSON first,
 * swap it into the entry, then lay the overrides back over the fresh options. Live notifications
 * go on to `NotificationFeed`, which fans them out to the receivers it has made. Permission
 * replies take a path of their own, a one-shot sender shared by all copies of a responder.
 */
#include "client/sessions/session_entry.h"

#include <string_view>

namespace velkor::client {

namespace json = boost::json;

// --- permission answer slots -------------------------------------------------------------------

std::pair<PermissionResponder, runtime::OneShotReceiver<PermissionReply>> PermissionResponder::make() {
  auto [sender, receiver] = runtime::oneshot<PermissionReply>();
  PermissionResponder responder;
  responder.slot_ = std::make_shared<Slot>();
  {
    // No other thread knows the slot yet; the lock is there because `sender` may only be touched
    // under its mutex.
    MutexLock lock(responder.slot_->mutex);
    responder.slot_->sender.emplace(std::move(sender));
  }
  return {std::move(responder), std::move(receiver)};
}

bool PermissionResponder::send(PermissionReply reply) const {
  if (!slot_) return false;
  std::optional<runtime::OneShotSender<PermissionReply>> sender;
  {
    MutexLock lock(slot_->mutex);
    // Taking the sender out under the lock decides which copy wins: a second caller finds nothing
    // and gets false. The slot stays used even when the send then fails.
    sender = std::exchange(slot_->sender, std::nullopt);
  }
  // The one-shot hands the reply back when its waiter is gone, so a returned value means failure.
  return sender && !sender->send(reply).has_value();
}

// --- notifications -----------------------------------------------------------------------------

runtime::Task<NotificationReceiver::Item> NotificationReceiver::recv() {
  // Held notifications are older than anything in the source, so they must run out first to keep
  // the order. Neither member is locked: a receiver serves one caller at a time.
  if (!held_.empty()) {
    JsonRpcNotification first = std::move(held_.front());
    held_.pop_front();
    co_return Item(std::move(first));
  }
  if (auto* lossy = std::get_if<runtime::broadcast::Receiver<JsonRpcNotification>>(&source_)) {
    auto received = co_await lossy->recv();
    if (auto* notification = std::get_if<JsonRpcNotification>(&received)) co_return Item(std::move(*notification));
    if (auto* lagged = std::get_if<runtime::broadcast::Lagged>(&received)) co_return Item(Lost{lagged->lost});
    co_return Item(Ended{});
  }
  if (auto* lossless = std::get_if<runtime::Receiver<JsonRpcNotification>>(&source_)) {
    auto received = co_await lossless->recv();
    if (received) co_return Item(std::move(*received));
  }
  // Reached when a lossless queue has closed, and at once by a default-made receiver, which has no
  // source.
  co_return Item(Ended{});
}

std::optional<NotificationReceiver::Item> NotificationReceiver::try_recv() {
  if (!held_.empty()) {
    JsonRpcNotification first = std::move(held_.front());
    held_.pop_front();
    return Item(std::move(first));
  }
  if (auto* lossy = std::get_if<runtime::broadcast::Receiver<JsonRpcNotification>>(&source_)) {
    auto received = lossy->try_recv();
    if (!received) return std::nullopt;
    if (auto* notification = std::get_if<JsonRpcNotification>(&*received)) return Item(std::move(*notification));
    if (auto* lagged = std::get_if<runtime::broadcast::Lagged>(&*received)) return Item(Lost{lagged->lost});
    return Item(Ended{});
  }
  if (auto* lossless = std::get_if<runtime::Receiver<JsonRpcNotification>>(&source_)) {
    if (auto received = lossless->try_recv()) return Item(std::move(*received));
    // An empty queue is not yet the end: only a finished one gives `Ended`, a quiet one gives
    // none.
    if (lossless->finished()) return Item(Ended{});
    return std::nullopt;
  }
  return Item(Ended{});
}

NotificationFeed::NotificationFeed() {
  // Only the sender is kept. The receiver made with the channel is dropped here, so
  // `receiver_count()` starts at zero and counts subscribers alone.
  MutexLock lock(mutex_);
  broadcast_ = runtime::broadcast::channel<JsonRpcNotification>(kSessionNotificationCapacity).first;
}

void NotificationFeed::send(JsonRpcNotification notification) {
  MutexLock lock(mutex_);
  if (!subscribed_) {
    held_.push_back(std::move(notification));
    // Pushing comes first, so notification 65537 drops the oldest and leaves 65536.
    if (held_.size() > kSessionEarlyNotificationLimit) held_.pop_front();
    return;
  }
  // A receiver of the broadcast is made under this lock or copied from another: none can appear while
  // this runs when there is none now.
  const bool broadcast = broadcast_.receiver_count() > 0;
  const auto hand = [](Lossless& subscriber, JsonRpcNotification item) {
    subscriber.gone = subscriber.queue.send_now(std::move(item)).has_value();  // handed back: its receiver is gone
    if (!subscriber.gone) subscriber.sent->fetch_add(1);
  };
  // With no broadcast receivers and two lossless queues, the first gets a copy and the second the
  // original; with broadcast receivers there is no taker and both get copies. With no subscriber
  // left, the notification is dropped, since holding ended at the first subscription.
  Lossless* const taker = broadcast || lossless_.empty() ? nullptr : &lossless_.back();
  for (Lossless& subscriber : lossless_)
    if (&subscriber != taker) hand(subscriber, notification);
  // The move has to follow the loop, or later queues would copy an emptied notification.
  if (taker != nullptr) hand(*taker, std::move(notification));
  else if (broadcast) broadcast_.send(std::move(notification));
  // Erasing waits until here because `taker` points into the vector.
  std::erase_if(lossless_, [](const Lossless& subscriber) { return subscriber.gone; });
}

// Only the first call finds anything; later subscribers start with an empty deque.
std::deque<JsonRpcNotification> NotificationFeed::take_held() {
  subscribed_ = true;
  return std::exchange(held_, {});
}

NotificationReceiver NotificationFeed::subscribe() {
  // One lock covers both taking the held notifications and joining the broadcast, so a concurrent
  // send can neither slip between them nor arrive twice.
  MutexLock lock(mutex_);
  return NotificationReceiver(take_held(), broadcast_.subscribe());
}

NotificationReceiver NotificationFeed::subscribe_lossless() {
  auto [sender, receiver] = runtime::unbounded_channel<JsonRpcNotification>();
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  MutexLock lock(mutex_);
  std::deque<JsonRpcNotification> held = take_held();
  // The held ones count as sent, because the receiver hands them out too: with 3 held and 2 sent
  // later the count reads 5, as many as it will have delivered.
  sent->store(held.size());
  lossless_.push_back({std::move(sender), sent});
  return NotificationReceiver(std::move(held), std::move(receiver), std::move(sent));
}

// --- the entry ---------------------------------------------------------------------------------

SessionEntry::SessionEntry(std::string type)
    : agent_type(std::move(type)),
      permission_requests(runtime::broadcast::channel<PermissionRequest>(kSessionPermissionCapacity).first),
      exits(runtime::broadcast::channel<AgentExitEvent>(kSessionExitCapacity).first) {}

namespace {

// Gives nothing for an absent value, for a non-object such as null or an array, and for an object
// its reader rejects.
template <class T, class Read>
std::optional<T> read_object(const std::optional<json::value>& value, Read read) {
  if (!value || !value->is_object()) return std::nullopt;
  auto typed = read(*value);
  if (!typed) return std::nullopt;
  return std::move(*typed);
}

// Options that cannot be read are skipped and the rest keep their order. A template, as it reads
// both a vector and a JSON array.
template <class Values>
std::vector<SessionConfigOption> read_options(const Values& values) {
  std::vector<SessionConfigOption> options;
  for (const json::value& value : values)
    if (auto option = read_session_config_option(value)) options.push_back(std::move(*option));
  return options;
}

constexpr std::string_view kPendingMethodPrefix = "__pending_method::";

}  // namespace

void sync_session_state(SessionEntry& entry, const SessionStateResponse& state) {
  // Everything is typed before any lock is taken; each lock only moves a finished value in.
  auto modes = read_object<SessionModeState>(state.modes, read_session_mode_state);
  std::vector<SessionConfigOption> options = read_options(state.config_options);
  auto capabilities = read_object<AgentCapabilities>(state.agent_capabilities, read_agent_capabilities);
  auto info = read_object<AgentInfo>(state.agent_info, read_agent_info);
  {
    MutexLock lock(entry.modes_mutex);
    std::swap(entry.modes, modes);
  }
  {
    MutexLock lock(entry.config_options_mutex);
    std::swap(entry.config_options, options);
  }
  // Must follow the swap, which has just put the agent's own current values in place of the
  // overridden ones.
  apply_synthetic_config_overrides(entry);
  {
    MutexLock lock(entry.capabilities_mutex);
    std::swap(entry.capabilities, capabilities);
  }
  {
    MutexLock lock(entry.agent_info_mutex);
    std::swap(entry.agent_info, info);
  }
}  // the old values go here, outside the locks

void apply_synthetic_config_overrides(SessionEntry& entry) {
  std::map<std::string, std::string> overrides;
  {
    MutexLock lock(entry.overrides_mutex);
    if (entry.overrides.empty()) return;
    // A copy lets this lock go before the options are locked; an override set after it waits for
    // the next run.
    overrides = entry.overrides;
  }
  // The result points into the local copy of the overrides, so it outlives the temporary made from
  // `option.id`.
  const auto chosen = [&](const std::optional<std::string>& key) -> const std::string* {
    if (!key || key->starts_with(kPendingMethodPrefix)) return nullptr;
    const auto found = overrides.find(*key);
    return found == overrides.end() ? nullptr : &found->second;
  };
  MutexLock lock(entry.config_options_mutex);
  for (SessionConfigOption& option : entry.config_options) {
    const std::string* value = chosen(option.id);
    // The id wins over the category: with overrides model=a and speed=b, an option with id model
    // and category speed gets a, and any other option of category speed gets b.
    if (value == nullptr) value = chosen(option.category);
    if (value != nullptr) option.current_value = *value;
  }
}

namespace {

// The object a "session/update" describes: params.update when that is an object, else params.
const json::object* update_object(const json::object& params) {
  // The result points into `params` and is valid only as long as that is.
  if (const json::value* update = params.if_contains("update"); update && update->is_object())
    return &update->get_object();
  return &params;
}

}  // namespace

void record_live_session_event(SessionEntry& entry, JsonRpcNotification notification) {
  if (notification.method != "session/update") return;
  if (notification.params && notification.params->is_object()) {
    const json::object& update = *update_object(notification.params->get_object());
    const json::value* kind = update.if_contains("sessionUpdate");
    if (kind && kind->is_string()) {
      if (*kind == "current_mode_update") {
        const json::value* mode = update.if_contains("currentModeId");
        if (mode && mode->is_string()) {
          std::string id(mode->get_string());
          MutexLock lock(entry.modes_mutex);
          // Without cached modes there is nothing to update and the id is not kept; it is not
          // checked against the available modes either.
          if (entry.modes) entry.modes->current_mode_id = std::move(id);
        }
      } else if (*kind == "config_option_update" || *kind == "config_options_update") {
        const json::value* values = update.if_contains("configOptions");
        // An array replaces the whole list, an empty one clearing it; without an array the cache
        // stays as it was.
        if (values && values->is_array()) {
          std::vector<SessionConfigOption> options = read_options(values->get_array());
          {
            MutexLock lock(entry.config_options_mutex);
            std::swap(entry.config_options, options);
          }
          apply_synthetic_config_overrides(entry);
        }
      }
    }
  }
  // Sent last, so a subscriber that reads the caches on receipt finds the change already there,
  // and because `update` refers into the notification moved here. Updates of other kinds or shapes
  // are passed on as well.
  entry.notifications.send(std::move(notification));
}

}  // namespace velkor::client
