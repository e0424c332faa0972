/*
 * Sends actions to actors, matches replies to them by id and separates expected failures from
 * problems. A record goes from flights_ to arrived_ on the replying thread, and take_replies then
 * does the timing, tallies and checks on the driving thread. mutex_ guards what the two share,
 * while counters such as sent_ and kills_ stay with the driving thread and need no lock.
 * Disruption is found by comparing the sleep and kill counts stored in a record with the current
 * ones.
 */
#include "devkit/soak/engine.h"

#include "actor-plugin-abi/host_event.h"
#include "codec/cbor_value.h"
#include "devkit/host/convert.h"

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace velkor::devkit::soak {
namespace {

// At most this many problems are kept as examples; all are counted.
constexpr std::size_t kExamples = 40;

void on_run_end(void* user, SendResult r) {
  auto* actor = static_cast<Actor*>(user);
  // Stored before the counter moves, so whoever sees the new run_ends also sees this status.
  actor->run_status = r.status;
  actor->run_ends.fetch_add(1);
  if (r.buf.free != nullptr) r.buf.free(r.buf.data, r.buf.len, r.buf.cap);
  actor->host.notify();
}

}  // namespace

std::string content_of(const FileState& file) {
  // Printable text with line breaks, from a xorshift generator seeded by the nonce.
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;\n";
  std::string out(file.size, ' ');
  // A xorshift state of 0 would stay 0, so the lowest bit is forced on. As a result nonces 4 and 5
  // give the same text.
  std::uint64_t x = file.nonce | 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // sizeof counts the closing NUL; less 1, it leaves the 67 characters to choose from.
    c = kAlphabet[x % (sizeof kAlphabet - 1)];
  }
  return out;
}

void Engine::make_actors(int count) {
  for (int k = 1; k <= count; ++k) {
    // Events are handed over on the thread that sends them (or inside the plug-in's call), so the
    // contexts start no delivery threads; replies are counted and heard, not kept.
    actors_.push_back(std::make_unique<Actor>(
        k, HostContext::Options{.event_delivery = Delivery::Inline, .keep_replies = false}));
  }
}

void Engine::start_runs(VelkorFactory* factory) {
  for (auto& actor : actors_) {
    Actor* a = actor.get();
    {
      MutexLock lock(mutex_);
      flights_[a];
    }
    // Set before the run starts, so that a reply given during api_.run is heard.
    a->host.set_reply_listener([this, a](const Reply& reply) { arrived(*a, reply); });
    ActorHostApi table = a->host.table();  // the plug-in copies it
    a->instance = api_.run(factory, &table, &on_run_end, a);
  }
}

void Engine::send(Actor& actor, Op op) {
  const std::uint64_t id = actor.next_id++;
  const bool sleep = op.name == "sleep";
  // A sleep is disrupted only by what comes after it.
  if (sleep) ++actor.sleeps;
  InFlight flight{op.name, Clock::now(), actor.sleeps, kills_, std::move(op.check),
                  op.name == "waitShell" || op.name == "waitProcess"};
  Bytes payload;
  if (!sleep) {
    const boost::json::value args(std::move(op.args));
    payload = abi::encode_action_payload(op.name, cbor::encode(to_cbor(args)).span());
  }
  {
    // The record must be in place before push_event, since delivery is inline and the reply may
    // come within that call; it would otherwise count as stray. The lock ends before the push
    // because arrived() takes it too.
    MutexLock lock(mutex_);
    auto& flights = flights_[&actor];
    // Its answer may have come and not yet been looked at: then it is still unanswered to the model.
    flight.behind_kill =
        std::ranges::any_of(flights, [&](const auto& f) { return f.second.kills != kills_; }) ||
        std::ranges::any_of(arrived_, [&](const Arrived& a) { return a.actor == &actor && !a.late && a.flight.kills != kills_; });
    flights.emplace(id, std::move(flight));
  }
  ++sent_;
  ++actor.sent;
  ++actor.in_flight;
  ++tallies_[op.name].sent;
  if (sleep) {
    actor.host.push_event(KESTRIX_EVENT_SLEEP, id);
  } else {
    actor.host.push_event(KESTRIX_EVENT_ACTION, id, payload);
  }
}

void Engine::arrived(Actor& actor, const Reply& reply) {
  // Taken before the lock, so waiting for the mutex does not add to the measured time.
  const auto at = Clock::now();
  {
    MutexLock lock(mutex_);
    auto& flights = flights_[&actor];
    const auto it = flights.find(reply.id);
    if (it == flights.end()) {
      // Erasing the id lets one late answer through; a second one counts as stray. The entry has
      // an empty flight, so take_replies must handle `late` before it reads the flight.
      if (dropped_ids_.erase({&actor, reply.id}) != 0) arrived_.push_back({&actor, reply, {}, at, true});
      else ++stray_;
      return;
    }
    arrived_.push_back({&actor, reply, std::move(it->second), at});
    flights.erase(it);
  }
  cv_.notify_one();
}

void Engine::take_replies(Clock::time_point until) {
  std::deque<Arrived> batch;
  {
    MutexLock lock(mutex_);
    while (arrived_.empty())
      if (cv_.wait_until(lock, until) == std::cv_status::timeout) break;
    // Swapped out so that the checks run without the lock and do not hold up new replies.
    batch.swap(arrived_);
  }
  for (Arrived& a : batch) {
    Actor& actor = *a.actor;
    if (a.late) {
      // The wait moves from dropped to answered and in_flight() stays the same: 10 sent, 8
      // answered and 2 dropped becomes 9 and 1, still 0.
      --dropped_;
      ++late_;
      ++answered_;
      continue;
    }
    ++answered_;
    ++actor.answered;
    --actor.in_flight;
    const float ms = std::chrono::duration<float, std::milli>(a.at - a.flight.sent).count();
    Tally& tally = tallies_[a.flight.name];
    ++tally.answered;
    tally.millis.push_back(ms);
    millis_.push_back(ms);
    if (ms > slowest_ms_) {
      slowest_ms_ = ms;
      slowest_name_ = a.flight.name;
    }
    const bool disrupted = a.flight.kills != kills_ || a.flight.behind_kill || a.flight.sleeps != actor.sleeps;
    if (!a.reply.ok) {
      ++tally.errors;
      if (disrupted) ++tally.disrupted_errors;
      else problem(fmt::format("actor {}: {} failed: {}", actor.number, a.flight.name, a.reply.error));
    }
    // Runs for failed replies too, as the check also brings the model up to date.
    if (a.flight.check) {
      const std::string wrong = a.flight.check(Answer{a.reply, disrupted});
      if (!wrong.empty())
        problem(fmt::format("actor {}: {}{}: {}", actor.number, a.flight.name, disrupted ? " (disrupted)" : "", wrong));
    }
    drop_waits(actor, a.flight);
  }
}

void Engine::drop_waits(Actor& actor, const InFlight& cleared) {
  // A sleep clears the state before it is answered; so does the first action after the sidecar's end.
  const bool sleep = cleared.name == "sleep";
  // An action sent before any kill cannot be the first one after it, so it clears nothing.
  if (!sleep && cleared.kills == 0) return;
  MutexLock lock(mutex_);
  auto& flights = flights_[&actor];
  for (auto it = flights.begin(); it != flights.end();) {
    const InFlight& w = it->second;
    // A wait sent at sleep count 1 is dropped once the sleep that recorded 2 is answered; a wait
    // sent after that sleep also holds 2 and stays.
    if (w.wait && ((sleep && w.sleeps < cleared.sleeps) || w.kills < cleared.kills)) {
      dropped_ids_.insert({&actor, it->first});
      ++dropped_;
      --actor.in_flight;
      it = flights.erase(it);
    } else {
      ++it;
    }
  }
}

// No record is touched: those in flight hold the older count and so differ from kills_ from now
// on.
void Engine::mark_kill() { ++kills_; }

void Engine::problem(std::string text) {
  ++problems_;
  const double at = std::chrono::duration<double>(Clock::now() - began_).count();
  if (examples_.size() < kExamples) examples_.push_back(fmt::format("at {:.1f} s: {}", at, text));
}

std::uint64_t Engine::stray_replies() const {
  MutexLock lock(mutex_);
  return stray_;
}

// The totals behind in_flight() are kept. An action sent before the clearing and answered after it
// adds to `answered` alone, so that figure can exceed `sent`.
void Engine::clear_tallies() {
  tallies_.clear();
  millis_ = {};
  slowest_name_.clear();
  slowest_ms_ = 0;
}

void Engine::release_actors() {
  {
    // These containers hold raw Actor pointers, so they are emptied before the actors are
    // destroyed.
    MutexLock lock(mutex_);
    flights_.clear();
    dropped_ids_.clear();
    arrived_.clear();
  }
  actors_.clear();
}

}  // namespace velkor::devkit::soak
