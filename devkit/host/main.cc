// velkor-dev-host: loads the plug-in the way an actor host does and drives actors of one factory with it.
//
//   velkor-dev-host [--plugin LIB] [--config JSON] [--sidecar PATH] [--actors N] [--db FILE]
//                   [--no-migration] [--http HOST:PORT] [--raw] [--wait SECONDS] [--script FILE]
//                   [COMMAND...]
//
// The factory made from --config and --sidecar runs N actors (1 by default), all alive at once, each
// with its own host context and its own SQLite database: with --db FILE, actor 1 keeps FILE and actor
// K keeps FILE.K (":memory:", the default, gives each a database of its own in memory).
//
// Commands, one per argument or per script line ("#" starts a comment), go to actor 1 unless prefixed
// with "@K" (1-based: "@2 sleep" is actor 2's):
//   action NAME [JSON-ARGS]   an action call; the arguments are a JSON array, sent as CBOR; waits
//                             for the reply
//   action NAME [JSON-ARGS] => V
//                             the same, and the reply's value is kept under the name V
//   action& NAME [JSON-ARGS]  the call without waiting: {"type":"sent",...,"reply":"later"}, and the
//                             reply is printed when it comes (before the actor's events end, the
//                             host waits for every such reply)
//   answer-permission REPLY   waits for the next "permissionRequest" broadcast not yet answered and
//                             calls respondPermission [its sessionId, its request's permissionId,
//                             REPLY] (a word, or a JSON text)
//   http METHOD URI           an HTTP request on the actor's route (kept values $V go into URI with
//                             their characters); waits for the reply
//   event KIND                a bare host event of that kind (a number); waits for the reply when
//                             the kind is replied to
//   sleep                     the host's sleep event; waits for the reply
//   destroy                   the host's destroy event; waits for the reply
//   cancel                    kestrix_actor_cancel
//   grace                     kestrix_actor_grace_deadline
//   end                       the host has no more events for the actor
//   wait-http N               waits until the HTTP front has answered N requests in all (with --http)
//   wait-limit SECONDS        how long the actor's later commands wait (as --wait does for all)
// A kept value V is named in later commands (of any actor) as $V: outside a JSON string it stands
// for the value's JSON text, inside one for its characters there (a text value's own characters,
// any other value's JSON text), escaped as the string needs; "$$" is "$" (commands.h). So after
// `action createSession ["devkit"] => s` both [$s] and ["$s"] name the session.
//
// Everything the plug-in says (replies, broadcasts, log lines, the run's end) is printed as one JSON
// line each, in the order it arrived at its actor, as it comes while a command waits; with more than one actor, each line about an actor
// carries "actor": K. At the end every actor's run is ended and its books are checked. Exit status 0
// when every command was read, and the plug-in kept every actor's books balanced and completed each
// run once.
//
// A line shows CBOR as JSON (convert.h): map keys sorted, byte strings as {"$bytes": base64}. With
// --raw, each line that carries a CBOR item (a reply's value, a broadcast's or an http_event's payload)
// also carries "cbor", the item's bytes in lowercase hex as the plug-in handed them, and "diag", the
// item in diagnostic notation (diagnostic.h), in its own order.
//
// A command waits for its reply (answer-permission for its question, and the end of the run for the
// replies of action&) at most --wait SECONDS (20 by default; fractions allowed), or what the actor's
// last wait-limit set; then it prints {"type":"timeout","id":N,"waitedSeconds":S} and the next command
// runs. A reply that comes later is printed when it comes.
//
// With --http HOST:PORT (a loopback address; port 0 picks a free one) the host also serves HTTP there
// while it runs the commands, and prints {"type":"http_listening","port":N} before the first one. A
// request for "/request/preview/..." becomes an HTTP event of actor 1 (printed as an "http_event"
// line with its id and payload; the reply is printed as any other) and the reply is its response; a
// reply error, a reply that is not a response, no reply within 30 s or the end of the actor's run make
// a 502 (http_front.h has the rest). The front stops when the commands are done: a script that is to
// serve requests ends with "wait-http N".

#include "actor-plugin-abi/host_event.h"
#include "codec/cbor_value.h"
#include "codec/json.h"
#include "devkit/host/commands.h"
#include "devkit/host/convert.h"
#include "devkit/host/diagnostic.h"
#include "devkit/host/host_context.h"
#include "devkit/host/http_front.h"
#include "devkit/host/plugin_library.h"
#include "support/thread_annotations.h"

#include <CLI/CLI.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace velkor::devkit {
namespace {

// `actor`: the number of the actor the line is about, added as "actor"; 0 adds nothing (a line about
// no actor, or about the only one).
void print(boost::json::object line, int actor = 0) {
  if (actor != 0) line["actor"] = actor;
  static Mutex m;
  MutexLock lock(m);
  std::cout << json::write(boost::json::value(line)) << "\n" << std::flush;
}

// Under --raw, a line that carries a CBOR item also carries its bytes, as the plug-in handed them, and
// their diagnostic notation.
void add_raw(boost::json::object& line, const Bytes& item) {
  line["cbor"] = lower_hex(item.span());
  line["diag"] = cbor_diagnostic(item.span());
}

// The longest wait a command may be given: a day.
constexpr double kMaxWaitSeconds = 86400;

// A wait bound as given by --wait or wait-limit: a positive decimal number of seconds, at most
// kMaxWaitSeconds; none when the text is not one.
std::optional<double> wait_seconds_of(std::string_view text) {
  double seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(seconds) ||
      seconds <= 0 || seconds > kMaxWaitSeconds)
    return std::nullopt;
  return seconds;
}

std::string owned_text(OwnedBuf b) {
  std::string s = b.cap && b.len ? std::string(reinterpret_cast<const char*>(b.data), b.len) : "";
  if (b.free) b.free(b.data, b.len, b.cap);
  return s;
}

std::string default_plugin_path() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string exe = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "velkor-dev-host";
  const auto slash = exe.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : exe.substr(0, slash);
  return dir + "/../lib/libvelkor_actor_plugin.so";
}

struct RunEndState {
  explicit RunEndState(HostContext& host) : host(host) {}
  HostContext& host;
  std::atomic<int> calls{0};
  std::atomic<int> status{-1};

  // `hook` runs when the run ends, or at once when it has ended; empty: nothing runs.
  void on_end(std::function<void()> hook) {
    MutexLock lock(hook_mutex);
    end_hook = std::move(hook);
    if (calls.load() > 0 && end_hook) end_hook();
  }
  Mutex hook_mutex;
  std::function<void()> end_hook GUARDED_BY(hook_mutex);
};

void on_run_end(void* user, SendResult r) {
  auto* s = static_cast<RunEndState*>(user);
  s->status = r.status;
  {
    MutexLock lock(s->hook_mutex);
    s->calls.fetch_add(1);
    if (s->end_hook) s->end_hook();
  }
  if (r.buf.free) r.buf.free(r.buf.data, r.buf.len, r.buf.cap);
  s->host.notify();  // printed by the main thread, after what came before it
}

// Runs one actor's commands and prints what its host context records; `actor` labels its lines.
class Driver {
 public:
  // How the lines are shown and how long a command waits, until "wait-limit" changes it.
  struct Shown {
    bool raw = false;
    double wait_seconds = 20;
  };

  // `ids` hands out the actor's reply ids, shared with the HTTP front; `values` are those kept by
  // "=> NAME", shared by every actor's commands.
  Driver(const PluginApi& api, VelkorInstance* instance, HostContext& host, RunEndState& end,
         std::atomic<std::uint64_t>& ids, Values& values, int actor, Shown shown)
      : api_(api), instance_(instance), host_(host), end_(end), ids_(ids), values_(values), actor_(actor),
        raw_(shown.raw), wait_seconds_(shown.wait_seconds) {}

  // What "wait-http N" calls; without it the command is refused.
  void set_wait_http(std::function<void(std::uint64_t)> wait) { wait_http_ = std::move(wait); }

  // Runs one command; false when it cannot be read or does not do what it says.
  bool run(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb.empty() || verb[0] == '#') return true;
    if (verb == "action" || verb == "action&") {
      std::string name, args;
      in >> name;
      std::getline(in, args);
      return action(line, name, args, verb == "action&");
    }
    if (verb == "answer-permission") {
      std::string reply;
      std::getline(in, reply);
      return answer_permission(line, reply);
    }
    if (verb == "http") {
      FrontRequest http;
      in >> http.method >> http.uri;
      // Kept values go into the URI with their characters, as into a JSON string.
      auto uri = substitute("\"" + http.uri + "\"", values_);
      if (!uri) return complain(line, uri.error().text());
      http.uri = uri->substr(1, uri->size() - 2);
      return request(KESTRIX_EVENT_HTTP, http_event_payload(http), true);
    }
    if (verb == "event") {
      std::uint32_t kind = 0;
      if (!(in >> kind)) return complain(line, "event needs a kind");
      return request(kind, {}, abi::event_rule(kind) != abi::EventRule::Ignored);
    }
    if (verb == "sleep") return request(KESTRIX_EVENT_SLEEP, {}, true);
    if (verb == "destroy") return request(KESTRIX_EVENT_DESTROY, {}, true);
    if (verb == "cancel") {
      api_.cancel(instance_);
      return true;
    }
    if (verb == "grace") {
      api_.grace_deadline(instance_);
      return true;
    }
    if (verb == "end") {
      host_.end_events();
      return true;
    }
    if (verb == "wait-limit") {
      std::string seconds;
      in >> seconds;
      const auto limit = wait_seconds_of(seconds);
      if (!limit || !(in >> std::ws).eof())
        return complain(line, fmt::format("wait-limit needs a number of seconds above 0, at most {}", kMaxWaitSeconds));
      wait_seconds_ = *limit;
      return true;
    }
    if (verb == "wait-http") {
      std::uint64_t n = 0;
      if (!(in >> n)) return complain(line, "wait-http needs a count");
      if (!wait_http_) return complain(line, "wait-http needs --http");
      wait_http_(n);
      flush();
      return true;
    }
    return complain(line, "unknown command");
  }

  // Waits for the replies of every "action&" still unanswered (a "timeout" line for each that does
  // not come), before the actor's events end.
  void finish() {
    await([&] { return later_.empty(); });
    for (const std::uint64_t id : later_) timed_out(id);
    later_.clear();
  }

  // Prints what arrived since the last call, in the order it came; notes the replies and permission
  // questions that commands wait for.
  void flush() {
    const HostContext::Records records = host_.since(printed_replies_, printed_broadcasts_, printed_logs_);
    std::size_t r = 0, b = 0, l = 0;
    for (;;) {
      const std::uint64_t rs = r < records.replies.size() ? records.replies[r].seq : UINT64_MAX;
      const std::uint64_t bs = b < records.broadcasts.size() ? records.broadcasts[b].seq : UINT64_MAX;
      const std::uint64_t ls = l < records.logs.size() ? records.logs[l].seq : UINT64_MAX;
      if (rs == UINT64_MAX && bs == UINT64_MAX && ls == UINT64_MAX) break;
      if (rs < bs && rs < ls) {
        const Reply& reply = records.replies[r++];
        boost::json::object line{{"type", "reply"}, {"id", reply.id}, {"ok", reply.ok}};
        if (reply.ok) line["value"] = cbor_bytes_to_json(reply.payload);
        else line["error"] = reply.error;
        if (reply.ok && raw_) add_raw(line, reply.payload);
        print(std::move(line), actor_);
        if (later_.erase(reply.id) == 0 && wanted_.contains(reply.id)) arrived_.emplace(reply.id, reply);
      } else if (bs < ls) {
        const auto& cast = records.broadcasts[b++];
        boost::json::value payload = cbor_bytes_to_json(cast.payload);
        boost::json::object line{{"type", "broadcast"}, {"name", cast.name}, {"payload", payload}};
        if (raw_) add_raw(line, cast.payload);
        print(std::move(line), actor_);
        if (cast.name == "permissionRequest") asked_.push_back(std::move(payload));
      } else {
        const auto& log = records.logs[l++];
        print({{"type", "log"}, {"level", log.level}, {"text", log.text}}, actor_);
      }
    }
    printed_replies_ += r;
    printed_broadcasts_ += b;
    printed_logs_ += l;
  }

 private:
  bool complain(const std::string& line, const std::string& why) {
    print({{"type", "error"}, {"command", line}, {"error", why}}, actor_);
    return false;
  }

  // The line for a reply that did not come within the wait's limit.
  void timed_out(std::uint64_t id) {
    print({{"type", "timeout"}, {"id", id}, {"waitedSeconds", wait_seconds_}}, actor_);
  }

  // Waits, printing what comes meanwhile, until `done` holds, the run ends or the wait's limit passes.
  void await(const std::function<bool()>& done) {
    host_.wait_until(
        [&](const HostContext&) {
          flush();
          return done() || end_.calls.load() > 0;
        },
        std::chrono::ceil<std::chrono::milliseconds>(std::chrono::duration<double>(wait_seconds_)));
  }

  // "action NAME ARGS [=> V]" and "action& NAME ARGS".
  bool action(const std::string& line, const std::string& name, const std::string& args, bool later) {
    Keeping kept = keeping(args);
    if (later && kept.name) return complain(line, "action& keeps no reply: use action NAME ARGS => V");
    auto text = substitute(kept.args, values_);
    if (!text) return complain(line, text.error().text());
    auto parsed = json::parse(text->empty() ? "[]" : *text);
    if (!parsed) return complain(line, parsed.error().text());
    const Bytes payload = abi::encode_action_payload(name, cbor::encode(to_cbor(*parsed)).span());
    if (later) {
      const std::uint64_t id = ids_++;
      later_.insert(id);
      host_.push_event(KESTRIX_EVENT_ACTION, id, payload);
      print({{"type", "sent"}, {"id", id}, {"kind", KESTRIX_EVENT_ACTION}, {"reply", "later"}}, actor_);
      flush();
      return true;
    }
    const std::optional<Reply> reply = call(KESTRIX_EVENT_ACTION, payload);
    if (!kept.name) return true;
    if (!reply) return complain(line, "no reply to keep");
    if (!reply->ok) return complain(line, "the reply to keep is an error: " + reply->error);
    values_.insert_or_assign(*kept.name, cbor_bytes_to_json(reply->payload));
    return true;
  }

  // "answer-permission REPLY": the next permissionRequest not yet answered gets respondPermission
  // [its sessionId, its permissionId, REPLY].
  bool answer_permission(const std::string& line, const std::string& text) {
    auto substituted = substitute(text, values_);
    if (!substituted) return complain(line, substituted.error().text());
    std::string reply(boost::algorithm::trim_copy(*substituted));
    if (reply.starts_with('"')) {
      auto parsed = json::parse(reply);
      if (!parsed || !parsed->is_string()) return complain(line, "the reply is a word or a JSON text");
      reply = std::string(parsed->get_string());
    }
    if (reply.empty()) return complain(line, "answer-permission needs a reply");
    await([&] { return !asked_.empty(); });
    if (asked_.empty()) return complain(line, "no permissionRequest came");
    const boost::json::value asked = std::move(asked_.front());
    asked_.pop_front();
    auto ids = permission_asked(asked);
    if (!ids) return complain(line, ids.error().text());
    const boost::json::array args{boost::json::string(ids->first), boost::json::string(ids->second), boost::json::string(reply)};
    call(KESTRIX_EVENT_ACTION, abi::encode_action_payload("respondPermission", cbor::encode(to_cbor(args)).span()));
    return true;
  }

  // Sends an event that is replied to and waits for its reply: none when the run ends first or the
  // wait's limit passes (then a "timeout" line).
  std::optional<Reply> call(std::uint32_t kind, const Bytes& payload) {
    const std::uint64_t id = ids_++;
    wanted_.insert(id);
    host_.push_event(kind, id, payload);
    await([&] { return arrived_.contains(id); });
    wanted_.erase(id);
    const auto node = arrived_.extract(id);
    if (node.empty() && end_.calls.load() == 0) timed_out(id);
    if (node.empty()) return std::nullopt;
    return node.mapped();
  }

  bool request(std::uint32_t kind, const Bytes& payload, bool answered) {
    if (answered) {
      call(kind, payload);
      return true;
    }
    const std::uint64_t id = ids_++;
    host_.push_event(kind, id, payload);
    print({{"type", "sent"}, {"id", id}, {"kind", kind}, {"reply", "none expected"}}, actor_);
    flush();
    return true;
  }

  const PluginApi& api_;
  VelkorInstance* instance_;
  HostContext& host_;
  RunEndState& end_;
  std::atomic<std::uint64_t>& ids_;
  Values& values_;
  int actor_;
  bool raw_;
  double wait_seconds_;  // how long each command waits
  std::function<void(std::uint64_t)> wait_http_;
  std::size_t printed_replies_ = 0;
  std::size_t printed_broadcasts_ = 0;
  std::size_t printed_logs_ = 0;
  std::set<std::uint64_t> wanted_;              // the replies a command waits for
  std::map<std::uint64_t, Reply> arrived_;      // of them, those that came
  std::set<std::uint64_t> later_;               // the replies of "action&" still to come
  std::deque<boost::json::value> asked_;        // permissionRequest payloads not yet answered
};

VelkorInstance* start_run(const PluginApi& api, VelkorFactory* factory, HostContext& host, RunEndState& end) {
  ActorHostApi table = host.table();  // the plug-in copies it; ours may go after the call
  return api.run(factory, &table, &on_run_end, &end);
}

// One actor of the factory, its run started on construction. It stays where it was made: the plug-in
// holds pointers to its host context and run-end state. The caller frees its instance, before the
// factory, and destroys it only after the plug-in has been shut down.
struct Actor {
  Actor(const PluginApi& api, VelkorFactory* factory, HostContext::Options options, Values& values, int number,
        Driver::Shown shown)
      : number(number),
        host(std::move(options)),
        end(host),
        instance(start_run(api, factory, host, end)),
        driver(api, instance, host, end, ids, values, number, shown) {}
  int number;  // labels its lines; 0 when it is the only actor
  HostContext host;
  RunEndState end;
  VelkorInstance* instance;
  std::atomic<std::uint64_t> ids{1};
  Driver driver;
};

// The HTTP front's requests as HTTP events of one actor, and that actor's replies to them as the
// front's responses. `handle` runs on the front's thread, `replied` and `ended` on the plug-in's.
class FrontRoute {
 public:
  // `raw`: the "http_event" lines carry the payload's bytes and diagnostic notation too.
  FrontRoute(Actor& actor, bool raw) : actor_(actor), raw_(raw) {}

  void handle(const FrontRequest& request, HttpFront::Answer answer) {
    MutexLock lock(mutex_);
    if (ended_) {
      lock.unlock();
      return answer(text_response(502, "the actor's run has ended"));
    }
    const std::uint64_t id = actor_.ids++;
    Bytes payload = http_event_payload(request);
    boost::json::object line{{"type", "http_event"}, {"id", id}, {"payload", cbor_bytes_to_json(payload)}};
    if (raw_) add_raw(line, payload);
    print(std::move(line), actor_.number);
    waiting_.emplace(id, std::move(answer));
    lock.unlock();
    actor_.host.push_event(KESTRIX_EVENT_HTTP, id, payload);
  }

  void replied(const Reply& reply) {
    HttpFront::Answer answer;
    {
      MutexLock lock(mutex_);
      const auto it = waiting_.find(reply.id);
      if (it == waiting_.end()) return;
      answer = std::move(it->second);
      waiting_.erase(it);
    }
    if (!reply.ok) return answer(text_response(502, "the actor answered with an error: " + reply.error));
    auto response = http_reply_of(reply.payload.span());
    if (!response) return answer(text_response(502, "the actor's reply is not a response: " + response.error().text()));
    answer(std::move(*response));
  }

  void ended() {
    std::map<std::uint64_t, HttpFront::Answer> waiting;
    {
      MutexLock lock(mutex_);
      ended_ = true;
      waiting.swap(waiting_);
    }
    for (auto& [id, answer] : waiting) answer(text_response(502, "the actor's run has ended"));
  }

 private:
  Actor& actor_;
  const bool raw_;
  Mutex mutex_;
  bool ended_ GUARDED_BY(mutex_) = false;
  std::map<std::uint64_t, HttpFront::Answer> waiting_ GUARDED_BY(mutex_);  // by reply id
};

// Actor k's database: `db` for actor 1, `db`.k for the others; each actor has an in-memory one of its own.
std::string database_of(const std::string& db, int k) {
  if (k == 1 || db == ":memory:") return db;
  return fmt::format("{}.{}", db, k);
}

// A command line and the actor it goes to: "@K COMMAND" goes to actor K, anything else, unchanged, to
// actor 1. `actor` is 0 when the prefix names no actor among the `count`.
struct Addressed {
  int actor = 0;
  std::string command;
};

Addressed address(const std::string& line, int count) {
  const auto at = line.find_first_not_of(" \t");
  if (at == std::string::npos || line[at] != '@') return {1, line};
  const auto after = std::min(line.find_first_of(" \t", at), line.size());
  const char* first = line.data() + at + 1;
  const char* last = line.data() + after;
  int k = 0;
  const auto [end, ec] = std::from_chars(first, last, k);
  if (ec != std::errc{} || end != last || k < 1 || k > count) return {};
  const auto rest = line.find_first_not_of(" \t", after);
  return {k, rest == std::string::npos ? "" : line.substr(rest)};
}

int run_main(int argc, char** argv) {
  CLI::App app{"Drives actors of one factory of the plug-in the way an actor host does."};
  std::string plugin_path = default_plugin_path();
  std::string config, sidecar = "velkor-sidecar", db = ":memory:", script, http;
  int actor_count = 1;
  bool no_migration = false, raw = false;
  std::string wait = "20";
  std::vector<std::string> commands;
  app.add_option("--plugin", plugin_path, "the plug-in library");
  app.add_option("--config", config, "the actor configuration document (JSON)");
  app.add_option("--sidecar", sidecar, "the sidecar program path handed to the factory");
  app.add_option("--actors", actor_count, "how many actors of the factory run at once; \"@K COMMAND\" goes to actor K")
      ->check(CLI::Range(1, 1000));
  app.add_option("--db", db, "actor 1's SQLite database (a file, or :memory:); actor K's is FILE.K");
  app.add_flag("--no-migration", no_migration, "answer the migration gate with false");
  app.add_option("--http", http,
                 "serve HTTP on HOST:PORT (loopback; port 0 picks one): /request/preview/... goes to actor 1");
  app.add_option("--script", script, "a file of commands, one per line");
  app.add_flag("--raw", raw,
               "lines that carry a CBOR item also carry its bytes (\"cbor\", in hex) and its diagnostic notation "
               "(\"diag\"), in the item's own order");
  app.add_option("--wait", wait,
                 "how long each command waits for its reply, in seconds, fractions allowed (default 20); then "
                 "a \"timeout\" line")
      ->check(CLI::Validator(
          [](const std::string& text) {
            return wait_seconds_of(text) ? std::string()
                                         : fmt::format("a number of seconds above 0, at most {}", kMaxWaitSeconds);
          },
          ""))
      ->type_name("SECONDS");
  app.add_option("commands", commands, "commands to run after the script");
  app.footer(
      "Commands, one per argument or script line (\"#\" starts a comment; \"@K COMMAND\" goes to actor K):\n"
      "  action NAME [JSON-ARGS]       calls an action and waits for its reply\n"
      "  action NAME [JSON-ARGS] => V  the same, and keeps the reply's value as V\n"
      "  action& NAME [JSON-ARGS]      calls an action and goes on; its reply is printed when it comes\n"
      "  answer-permission REPLY       waits for the next permissionRequest and answers it with REPLY\n"
      "  http METHOD URI               sends an HTTP event on the actor's route and waits for its reply\n"
      "  event KIND                    sends a bare host event (KIND a number); waits if it is replied to\n"
      "  sleep                         sends the host's sleep event and waits for its reply\n"
      "  destroy                       sends the host's destroy event and waits for its reply\n"
      "  cancel                        cancels the actor's run\n"
      "  grace                         tells the actor's run that its grace deadline has passed\n"
      "  end                           tells the actor's run that no more events come\n"
      "  wait-http N                   waits until the HTTP front has answered N requests in all (--http)\n"
      "  wait-limit SECONDS            sets how long the actor's later commands wait (instead of --wait)\n"
      "In later commands $V is V's JSON text, or inside a JSON string its characters (a text without\n"
      "its quotes); $$ is $. answer-permission calls respondPermission [sessionId, permissionId, REPLY],\n"
      "REPLY a word or a JSON text.");
  CLI11_PARSE(app, argc, argv);
  const Driver::Shown shown{.raw = raw, .wait_seconds = wait_seconds_of(wait).value_or(20)};

  auto lib = PluginLibrary::open(plugin_path);
  if (!lib) {
    print({{"type", "error"}, {"error", lib.error().text()}});
    return 2;
  }
  const PluginApi& api = (*lib)->api();
  print({{"type", "abi"}, {"magic", fmt::format("0x{:016X}", api.abi_magic())}, {"version", api.abi_version()}});

  OwnedBuf error{};
  VelkorPlugin* plugin = api.plugin_init(&error);
  if (plugin == nullptr) {
    print({{"type", "plugin"}, {"ok", false}, {"error", owned_text(error)}});
    return 1;
  }
  OwnedBuf ferror{};
  VelkorFactory* factory = api.factory_new(plugin, reinterpret_cast<const std::uint8_t*>(config.data()), config.size(),
                                           reinterpret_cast<const std::uint8_t*>(sidecar.data()), sidecar.size(), &ferror);
  if (factory == nullptr) {
    print({{"type", "factory"}, {"ok", false}, {"error", owned_text(ferror)}});
    api.plugin_shutdown(plugin);
    return 1;
  }
  print({{"type", "factory"}, {"ok", true}});

  int status = 0;
  {
    Values values;
    std::vector<std::unique_ptr<Actor>> actors;
    for (int k = 1; k <= actor_count; ++k)
      actors.push_back(std::make_unique<Actor>(
          api, factory, HostContext::Options{.database = database_of(db, k), .migration_gate = !no_migration}, values,
          actor_count > 1 ? k : 0, shown));
    std::vector<std::string> lines;
    if (!script.empty()) {
      std::ifstream in(script);
      if (!in) {
        print({{"type", "error"}, {"error", "cannot read " + script}});
        status = 2;
      }
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    lines.insert(lines.end(), commands.begin(), commands.end());
    FrontRoute route(*actors[0], raw);
    std::unique_ptr<HttpFront> front;
    if (!http.empty()) {
      actors[0]->host.set_reply_listener([&route](const Reply& reply) { route.replied(reply); });
      actors[0]->end.on_end([&route] { route.ended(); });
      auto started = HttpFront::start(http, [&route](const FrontRequest& request, HttpFront::Answer answer) {
        route.handle(request, std::move(answer));
      });
      if (!started) {
        print({{"type", "error"}, {"error", "--http: " + started.error().text()}});
        status = 2;
        lines.clear();
      } else {
        front = std::move(*started);
        for (auto& a : actors) a->driver.set_wait_http([&front](std::uint64_t n) { front->wait_answered(n); });
        print({{"type", "http_listening"}, {"port", front->port()}});
      }
    }
    for (const auto& line : lines) {
      const auto [k, command] = address(line, actor_count);
      if (k == 0) {
        print({{"type", "error"}, {"command", line},
               {"error", fmt::format("no such actor: there are {}", actor_count)}});
        status = 2;
      } else if (!actors[k - 1]->driver.run(command)) {
        status = 2;
      }
    }
    for (auto& a : actors) a->driver.finish();
    front.reset();
    actors[0]->host.set_reply_listener({});
    actors[0]->end.on_end({});
    for (auto& a : actors) a->host.end_events();
    for (auto& a : actors) {
      a->host.wait_until([&](const HostContext&) { return a->end.calls.load() > 0; });
      a->driver.flush();
      print({{"type", "run_end"}, {"status", a->end.status.load()}}, a->number);
    }
    for (auto& a : actors) api.instance_free(a->instance);
    api.factory_free(factory);
    api.plugin_shutdown(plugin);
    for (auto& a : actors) {
      a->driver.flush();
      const std::string imbalance = a->host.imbalance();
      const Ledger ledger = a->host.ledger();
      print({{"type", "ledger"}, {"balanced", imbalance.empty()}, {"retains", ledger.retains},
             {"releases", ledger.releases}, {"detail", imbalance}},
            a->number);
      if (!imbalance.empty() || a->end.calls.load() != 1) status = 1;
    }
  }
  return status;
}

}  // namespace
}  // namespace velkor::devkit

int main(int argc, char** argv) { return velkor::devkit::run_main(argc, argv); }
