// The soak's actors and the many actions in flight among them.
//
// Each actor of the factory has a host context of its own (devkit/host/host_context.h), which keeps
// its storage and its ledger. The context's reply listener hands every reply, on the plug-in's thread,
// to one queue; the driving thread takes the replies from there, checks each against what its action
// expected and sends the next actions. Several actions of one actor may be in flight at once: the
// host delivers one actor's events in order and the actor runs its actions in that order, but a reply
// may come later than those of actions sent after it (a wait, a prompt), so replies are matched by id.
//
// An action in flight when the sidecar is killed, or when a later sleep of its actor takes the VM
// down, may fail: such an action is "disrupted", and its failure is counted apart from the failures
// that break the soak. A waitShell or waitProcess still waiting when its actor's action state is
// cleared (by a sleep, or by the first action after the sidecar's end) is never answered, as the
// host contract says: once the action that cleared it has been answered, such a wait is counted as
// dropped, not as missing (and an answer that still comes is counted as late, not as stray).
#pragma once

#include "devkit/host/host_context.h"
#include "devkit/host/plugin_library.h"
#include "support/thread_annotations.h"

#include <boost/json/array.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace velkor::devkit::soak {

using Clock = std::chrono::steady_clock;

// A file as the actor last wrote it: its content follows from the two numbers (content_of).
struct FileState {
  std::uint64_t nonce = 0;
  std::size_t size = 0;
};
std::string content_of(const FileState& file);

// What the actor's own actions have made of its VM and files, as far as the driver knows: the
// reference the replies are checked against. Files are changed as their actions are sent (the actor
// runs them in that order); the ids of shells, sessions and processes are known from their replies.
struct Model {
  std::map<std::string, FileState> files;  // written and not deleted
  std::set<std::string> deleted;           // deleted (or moved away) and not written since
  std::set<std::string> unknown;           // left unknown by an action that failed disrupted
  std::optional<std::string> shell;        // an open shell
  bool shell_exiting = false;              // told to exit: its wait is next
  std::optional<std::string> session;      // a live agent session
  std::optional<std::uint32_t> process;    // a spawned process not yet waited for
  bool opening = false;                    // a shell, session or process whose id is still to come
  bool holds_session = false;              // counts among the live sessions (Mix)
  std::uint64_t life = 0;                  // the VM's: moves on with every sleep and the kill
};

// What a reply meant: `disrupted` when the sidecar was killed or a later sleep of the actor was sent
// while the action was in flight, or when it was sent behind an action that the kill found in flight.
struct Answer {
  const Reply& reply;
  bool disrupted = false;
};

// Checks a reply and brings the model up to date; gives what is wrong with the reply ("" when nothing
// is), beyond its being an error, which the engine judges.
using Check = std::function<std::string(const Answer&)>;

struct Op {
  std::string name;  // an action's name, or "sleep" for the host's sleep event
  boost::json::array args;
  Check check;
};

struct Actor {
  Actor(int number, HostContext::Options options) : number(number), host(std::move(options)) {}
  const int number;  // from 1
  HostContext host;
  VelkorInstance* instance = nullptr;
  std::atomic<int> run_ends{0};
  std::atomic<int> run_status{-1};
  // The driving thread's own.
  Model model;
  std::uint64_t next_id = 1;
  std::uint64_t sleeps = 0;   // sent so far
  int in_flight = 0;
  std::uint64_t sent = 0;
  std::uint64_t answered = 0;
  std::size_t broadcasts_seen = 0;
};

// Figures of one kind of action.
struct Tally {
  std::uint64_t sent = 0;
  std::uint64_t answered = 0;
  std::uint64_t errors = 0;            // of the answered
  std::uint64_t disrupted_errors = 0;  // of the errors
  std::vector<float> millis;           // the time to each answer
};

class Engine {
 public:
  explicit Engine(const PluginApi& api) : api_(api), began_(Clock::now()) {}
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Makes `count` actors (not yet running), each with a host context of its own.
  void make_actors(int count);
  // Starts each actor's run of `factory`, its replies coming to this engine.
  void start_runs(VelkorFactory* factory);
  std::vector<std::unique_ptr<Actor>>& actors() { return actors_; }

  // Sends `op` to `actor`, which must be running.
  void send(Actor& actor, Op op);
  // Waits until some reply has come or `until` passes, then checks every reply that has come.
  void take_replies(Clock::time_point until);
  std::uint64_t in_flight() const { return sent_ - answered_ - dropped_; }

  // The sidecar was killed: every action in flight now is disrupted.
  void mark_kill();
  std::uint64_t kills() const { return kills_; }

  // What went wrong: unexpected failures and wrong results, with the first examples.
  void problem(std::string text);
  std::uint64_t problems() const { return problems_; }
  const std::vector<std::string>& examples() const { return examples_; }
  // Replies nobody was waiting for (an unknown id, or a second reply).
  std::uint64_t stray_replies() const;

  std::uint64_t sent() const { return sent_; }
  std::uint64_t answered() const { return answered_; }
  // Waits dropped by the clearing of their actor's action state, and of them those answered after all.
  std::uint64_t dropped_waits() const { return dropped_ + late_; }
  std::uint64_t late_waits() const { return late_; }
  const std::map<std::string, Tally>& tallies() const { return tallies_; }
  // Every answer's time since the tallies were last cleared, and the slowest of them.
  const std::vector<float>& millis() const { return millis_; }
  std::pair<std::string, float> slowest() const { return {slowest_name_, slowest_ms_}; }
  void clear_tallies();
  // Lets every actor go, with what the engine kept of each (their runs must have ended).
  void release_actors();

 private:
  struct InFlight {
    std::string name;
    Clock::time_point sent;
    std::uint64_t sleeps = 0;  // the actor's sleeps sent before it
    std::uint64_t kills = 0;
    Check check;
    bool wait = false;  // waitShell, waitProcess
    // Sent while an action of the actor from before the kill was unanswered: its outcome, which this
    // one's may depend on (a move of a file that one wrote), is not known.
    bool behind_kill = false;
  };
  struct Arrived {
    Actor* actor;
    Reply reply;
    InFlight flight;
    Clock::time_point at;
    bool late = false;  // the answer of a wait already counted as dropped
  };
  // The waits of `actor` that the action state's clearing before `cleared` dropped.
  void drop_waits(Actor& actor, const InFlight& cleared);
  void arrived(Actor& actor, const Reply& reply);

  const PluginApi& api_;
  const Clock::time_point began_;  // problems tell their time from here
  std::vector<std::unique_ptr<Actor>> actors_;

  mutable Mutex mutex_;
  CondVar cv_;
  std::unordered_map<Actor*, std::unordered_map<std::uint64_t, InFlight>> flights_ GUARDED_BY(mutex_);
  std::deque<Arrived> arrived_ GUARDED_BY(mutex_);
  // Dropped waits, by actor and reply id, until an answer comes after all.
  std::set<std::pair<Actor*, std::uint64_t>> dropped_ids_ GUARDED_BY(mutex_);
  std::uint64_t stray_ GUARDED_BY(mutex_) = 0;

  // The driving thread's own.
  std::uint64_t sent_ = 0;
  std::uint64_t answered_ = 0;
  std::uint64_t dropped_ = 0;  // waits never answered (so far)
  std::uint64_t late_ = 0;     // waits dropped and then answered
  std::uint64_t kills_ = 0;
  std::uint64_t problems_ = 0;
  std::vector<std::string> examples_;
  std::map<std::string, Tally> tallies_;
  std::vector<float> millis_;
  std::string slowest_name_;
  float slowest_ms_ = 0;
};

}  // namespace velkor::devkit::soak
