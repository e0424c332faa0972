// The soak's actions: each builds an Op whose check holds the reply to the actor's model (engine.h),
// and the random mix of the long run.
//
// An actor's files live in four folders of its workspace, sixteen names each, with contents that
// follow from a nonce and a size, so the driver keeps two numbers per file. Shells, sessions and
// spawned processes are used once their ids are known; a sleep or the sidecar's kill forgets them.
#pragma once

#include "devkit/soak/engine.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace velkor::devkit::soak {

class Mix {
 public:
  // `live_sessions` bounds the agent sessions alive at once across all actors.
  Mix(std::uint64_t seed, int live_sessions) : rng_(seed), live_limit_(live_sessions) {}

  // The next action of the random mix for `actor`.
  Op next(Actor& actor);

  // The actor's VM is gone (a sleep sent, the sidecar killed): its shells, sessions and processes
  // with it.
  void forget_vm(Actor& actor);
  int live_sessions() const { return live_; }

  // The single actions, also for an actor's start and the final check.
  Op mkdir(Actor& actor, const std::string& path);
  Op write_file(Actor& actor, const std::string& path);
  Op read_file(Actor& actor, const std::string& path);
  Op exec_echo(Actor& actor, const std::string& word);
  Op open_shell(Actor& actor);
  Op write_shell(Actor& actor, const std::string& shell, const std::string& text);
  Op exit_shell(Actor& actor, const std::string& shell, int code);
  Op wait_shell(Actor& actor, const std::string& shell, int code);
  Op close_shell(Actor& actor, const std::string& shell);
  Op create_session(Actor& actor);
  Op send_prompt(Actor& actor, const std::string& session, const std::string& word);
  Op close_session(Actor& actor, const std::string& session);
  Op spawn(Actor& actor, std::vector<std::string> argv);
  Op kill_process(Actor& actor, std::uint32_t pid);
  Op wait_process(Actor& actor, std::uint32_t pid, std::optional<int> code);
  Op schedule_cron(Actor& actor, const std::string& id);
  Op cancel_cron(Actor& actor, const std::string& id);
  Op sleep(Actor& actor);
  // readFiles of every file the actor keeps and of a few it deleted: each kept one with its content,
  // each deleted one gone.
  Op read_back(Actor& actor);

  static std::string folder(int d) { return "/workspace/d" + std::to_string(d); }
  static constexpr int kFolders = 4;

 private:
  std::string random_slot();
  std::string word();
  FileState new_file();
  template <class Map>
  auto pick(const Map& map) -> decltype(map.begin());

  Op read_files(Actor& actor);
  Op write_files(Actor& actor);
  Op exec_cat(Actor& actor, const std::string& path);
  Op stat(Actor& actor, const std::string& path);
  Op exists(Actor& actor, const std::string& path);
  Op delete_file(Actor& actor, const std::string& path);
  Op move(Actor& actor, const std::string& from, const std::string& to);
  Op readdir(Actor& actor, int d);
  Op listing(std::string name, boost::json::array args = {});
  Op file_action(Actor& actor);
  Op process_action(Actor& actor);
  Op shell_action(Actor& actor);
  Op session_action(Actor& actor);

  std::mt19937_64 rng_;
  const int live_limit_;
  int live_ = 0;  // sessions alive or being created
  std::uint64_t nonce_ = 1;
};

}  // namespace velkor::devkit::soak
