// velkor-dev-host: loads the plug-in the way an actor host does and drives one actor with it.
//
//   velkor-dev-host [--plugin LIB] [--config JSON] [--sidecar PATH] [--db FILE] [--no-migration]
//                   [--script FILE] [COMMAND...]
//
// Commands, one per argument or per script line ("#" starts a comment):
//   action NAME [JSON-ARGS]   an action call; the arguments are a JSON array, sent as CBOR
//   http METHOD URI           an HTTP request on the actor's route
//   event KIND                a bare host event of that kind
//   sleep | destroy           the host's sleep and destroy events
//   cancel | grace            kestrix_actor_cancel / kestrix_actor_grace_deadline
//   end                       the host has no more events for the actor
// Everything the plug-in says (replies, broadcasts, log lines, the run's end) is printed as one JSON
// line each, in the order it arrived. Exit status 0 when the plug-in kept the host's books balanced.

#include "actor-plugin-abi/host_event.h"
#include "codec/cbor_writer.h"
#include "codec/json.h"
#include "devkit/host/convert.h"
#include "devkit/host/host_context.h"
#include "devkit/host/plugin_library.h"

#include <CLI/CLI.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <unistd.h>

namespace velkor::devkit {
namespace {

void print(const boost::json::object& line) {
  static std::mutex m;
  std::lock_guard lock(m);
  std::cout << json::write(boost::json::value(line)) << "\n" << std::flush;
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
  std::atomic<int> calls{0};
  std::atomic<int> status{-1};
  HostContext* host = nullptr;
};

void on_run_end(void* user, SendResult r) {
  auto* s = static_cast<RunEndState*>(user);
  s->status = r.status;
  s->calls.fetch_add(1);
  if (r.buf.free) r.buf.free(r.buf.data, r.buf.len, r.buf.cap);
  s->host->notify();  // printed by the main thread, after what came before it
  if (s->host) s->host->notify();
}

class Driver {
 public:
  Driver(const PluginApi& api, VelkorInstance* instance, HostContext& host, RunEndState& end)
      : api_(api), instance_(instance), host_(host), end_(end) {}

  // Runs one command; false when it cannot be read.
  bool run(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb.empty() || verb[0] == '#') return true;
    if (verb == "action") {
      std::string name, args;
      in >> name;
      std::getline(in, args);
      auto parsed = json::parse(args.find_first_not_of(" \t") == std::string::npos ? "[]" : args);
      if (!parsed) return complain(line, parsed.error().text());
      return request(KESTRIX_EVENT_ACTION, abi::encode_action_payload(name, cbor::encode(to_cbor(*parsed)).span()), true);
    }
    if (verb == "http") {
      std::string method, uri;
      in >> method >> uri;
      Bytes payload;
      cbor::Writer w(payload);
      w.map(4);
      w.text("method");
      w.text(method);
      w.text("uri");
      w.text(uri);
      w.text("headers");
      w.map(0);
      w.text("body");
      w.bytes({});
      return request(KESTRIX_EVENT_HTTP, std::move(payload), true);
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
    return complain(line, "unknown command");
  }

  // Prints what arrived since the last call, in the order it came.
  void flush() {
    const auto replies = host_.replies();
    const auto casts = host_.broadcasts();
    const auto logs = host_.logs();
    for (;;) {
      const std::uint64_t r = printed_replies_ < replies.size() ? replies[printed_replies_].seq : UINT64_MAX;
      const std::uint64_t b = printed_broadcasts_ < casts.size() ? casts[printed_broadcasts_].seq : UINT64_MAX;
      const std::uint64_t l = printed_logs_ < logs.size() ? logs[printed_logs_].seq : UINT64_MAX;
      if (r == UINT64_MAX && b == UINT64_MAX && l == UINT64_MAX) return;
      if (r < b && r < l) {
        const Reply& reply = replies[printed_replies_++];
        boost::json::object line{{"type", "reply"}, {"id", reply.id}, {"ok", reply.ok}};
        if (reply.ok) line["value"] = cbor_bytes_to_json(reply.payload);
        else line["error"] = reply.error;
        print(line);
      } else if (b < l) {
        const auto& cast = casts[printed_broadcasts_++];
        print({{"type", "broadcast"}, {"name", cast.name}, {"payload", cbor_bytes_to_json(cast.payload)}});
      } else {
        const auto& log = logs[printed_logs_++];
        print({{"type", "log"}, {"level", log.level}, {"text", log.text}});
      }
    }
  }

 private:
  bool complain(const std::string& line, const std::string& why) {
    print({{"type", "error"}, {"command", line}, {"error", why}});
    return false;
  }

  bool request(std::uint32_t kind, Bytes payload, bool answered) {
    const std::uint64_t id = next_id_++;
    const std::size_t before = host_.replies().size();
    host_.push_event(kind, id, std::move(payload));
    if (answered) {
      const bool got = host_.wait_until([&](const HostContext& h) {
        for (const auto& r : h.replies())
          if (r.id == id) return true;
        return end_.calls.load() > 0;
      });
      if (!got) print({{"type", "timeout"}, {"id", id}});
    } else {
      print({{"type", "sent"}, {"id", id}, {"kind", kind}, {"reply", "none expected"}});
    }
    (void)before;
    flush();
    return true;
  }

  const PluginApi& api_;
  VelkorInstance* instance_;
  HostContext& host_;
  RunEndState& end_;
  std::uint64_t next_id_ = 1;
  std::size_t printed_replies_ = 0;
  std::size_t printed_broadcasts_ = 0;
  std::size_t printed_logs_ = 0;
};

int run_main(int argc, char** argv) {
  CLI::App app{"Drives one actor of the plug-in the way an actor host does."};
  std::string plugin_path = default_plugin_path();
  std::string config, sidecar = "velkor-sidecar", db = ":memory:", script;
  bool no_migration = false;
  std::vector<std::string> commands;
  app.add_option("--plugin", plugin_path, "the plug-in library");
  app.add_option("--config", config, "the actor configuration document (JSON)");
  app.add_option("--sidecar", sidecar, "the sidecar program path handed to the factory");
  app.add_option("--db", db, "the actor's SQLite database (a file, or :memory:)");
  app.add_flag("--no-migration", no_migration, "answer the migration gate with false");
  app.add_option("--script", script, "a file of commands, one per line");
  app.add_option("commands", commands, "commands to run after the script");
  CLI11_PARSE(app, argc, argv);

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
    HostContext host({.database = db, .migration_gate = !no_migration});
    RunEndState end;
    end.host = &host;
    ActorHostApi table = host.table();
    VelkorInstance* instance = api.run(factory, &table, &on_run_end, &end);
    Driver driver(api, instance, host, end);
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
    for (const auto& line : lines)
      if (!driver.run(line)) status = 2;
    host.end_events();
    host.wait_until([&](const HostContext&) { return end.calls.load() > 0; });
    driver.flush();
    print({{"type", "run_end"}, {"status", end.status.load()}});
    api.instance_free(instance);
    api.factory_free(factory);
    api.plugin_shutdown(plugin);
    driver.flush();
    const std::string imbalance = host.imbalance();
    print({{"type", "ledger"}, {"balanced", imbalance.empty()}, {"retains", host.ledger().retains},
           {"releases", host.ledger().releases}, {"detail", imbalance}});
    if (!imbalance.empty() || end.calls.load() != 1) status = 1;
  }
  return status;
}

}  // namespace
}  // namespace velkor::devkit

int main(int argc, char** argv) { return velkor::devkit::run_main(argc, argv); }
