/*
 * Draws random actions for an actor and pairs each with a check of its reply against what the
 * actor's model says should be true. Building an op updates the model at once, before any reply,
 * so the next op drawn already expects the new state. Each op carries a method name, arguments and
 * a callback that returns an empty string when nothing is wrong and otherwise a description.
 * Callbacks also correct the model when an action fails, and many hold a reference to it, so the
 * actor must stay in place until its replies are handled. Session counts are shared by all actors
 * of one Mix.
 */
#include "devkit/soak/mix.h"

#include "devkit/host/convert.h"
#include "support/base64.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace velkor::devkit::soak {
namespace {

namespace bj = boost::json;

constexpr int kNames = 16;  // per folder

bj::value value_of(const Reply& reply) { return cbor_bytes_to_json(reply.payload); }

// Bytes as a reply carries them: the pair ["$Uint8Array", base64], or a byte string.
std::optional<std::string> bytes_in(const bj::value& v) {
  // Stays null when neither form matches or the tagged value is not a string. That case and
  // undecodable base64 both give nullopt, so callers can tell bad data from a file of zero bytes.
  const bj::string* text = nullptr;
  if (const auto* pair = v.if_array(); pair != nullptr && pair->size() == 2 && (*pair)[0] == "$Uint8Array")
    text = (*pair)[1].if_string();
  else if (const auto* object = v.if_object(); object != nullptr && object->contains("$bytes"))
    text = object->at("$bytes").if_string();
  if (text == nullptr) return std::nullopt;
  auto bytes = base64::decode(std::string_view(*text));
  if (!bytes) return std::nullopt;
  return std::string(bytes->view());
}

std::string shown(const bj::value& v) {
  std::string text = bj::serialize(v);
  // Keeps messages short, since a reply may hold a whole file: a 5000-byte text becomes its first
  // 200 bytes plus the three dots.
  if (text.size() > 200) text = text.substr(0, 200) + "...";
  return text;
}

// Returns null both for a value that is not an object and for a missing key, so calls can be
// chained into the helpers below without checks. The pointer leads into `v`, so callers keep the
// parsed value in a local while they use it.
const bj::value* member(const bj::value& v, std::string_view key) {
  const auto* object = v.if_object();
  return object != nullptr ? object->if_contains(key) : nullptr;
}

// A number may arrive as any of the three JSON number kinds, so all are brought to one type; a
// double loses its fraction, 3.0 giving 3. Anything else gives nullopt, which compares unequal to
// every expected number and so counts as a mismatch.
std::optional<std::int64_t> integer_of(const bj::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
  if (v->is_double()) return static_cast<std::int64_t>(v->as_double());
  return std::nullopt;
}

// A null pointer, a value of another type and an empty string all give the empty string, so a
// caller that needs a real text must test for empty.
std::string text_of(const bj::value* v) {
  const auto* s = v != nullptr ? v->if_string() : nullptr;
  return s != nullptr ? std::string(*s) : std::string();
}

// The path's state is no longer known: an action that changed it failed.
void unknown(Model& m, const std::string& path) {
  // Leaving both other sets takes the path out of later expectations: it is no longer picked for
  // reads nor included in read_back. A new write to the path, or a move onto it, makes it known
  // again.
  m.files.erase(path);
  m.deleted.erase(path);
  m.unknown.insert(path);
}

std::string folder_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Whether a read's expectation may not hold for `path`: the read was disrupted, and an action sent
// before it, in flight with it, has since failed and left the path unknown.
bool unsettled(const Model& m, const Answer& a, const std::string& path) { return a.disrupted && m.unknown.contains(path); }

// What an exec answered, against the output expected.
std::string exec_wrong(const Reply& reply, const std::string& out) {
  // A failed reply says nothing about the output, so it is not a mismatch. A missing exit code is
  // one, because an empty optional differs from 0.
  if (!reply.ok) return "";
  const bj::value v = value_of(reply);
  const auto code = integer_of(member(v, "exitCode"));
  if (code != 0 || text_of(member(v, "stdout")) != out) return "unexpected result " + shown(v);
  return "";
}

}  // namespace

// Folders and names come from a small fixed range, so the same paths keep coming up and get
// overwritten, deleted and written again. A result looks like "/f7" appended to the folder's path.
std::string Mix::random_slot() {
  const auto d = static_cast<int>(rng_() % kFolders);
  const auto f = static_cast<int>(rng_() % kNames);
  return folder(d) + "/f" + std::to_string(f);
}

// The low 32 bits in hex after a "w", so 255 gives "wff". Having only letters and digits, it needs
// no quoting in a shell command and echo returns it unchanged.
std::string Mix::word() { return fmt::format("w{:x}", rng_() & 0xffffffffU); }

FileState Mix::new_file() {
  // Mostly small files, now and then one of up to 64 KiB.
  const std::uint64_t r = rng_();
  // One draw decides both parts: r % 50 the class, the bits above the low eight the size. With r =
  // 12800 the remainder is 0 and r >> 8 is 50, giving 16384 + 50 = 16434 bytes; with r = 12801 the
  // size is just 50. The ranges are 16384 to 65536 and 0 to 4096, so empty files occur too.
  const std::size_t size = r % 50 == 0 ? 16384 + (r >> 8) % 49153 : (r >> 8) % 4097;
  // The nonce goes up with every file, so two files of equal size still have different states.
  return {nonce_++, size};
}

// The map must not be empty, as the draw is taken modulo its size. Callers test for that first.
template <class Map>
auto Mix::pick(const Map& map) -> decltype(map.begin()) {
  auto it = map.begin();
  std::advance(it, static_cast<std::ptrdiff_t>(rng_() % map.size()));
  return it;
}

// Drops what lives only as long as the VM: shell, session, process and any opening in flight. The
// file sets are left alone, so files are still expected to be there afterwards.
void Mix::forget_vm(Actor& actor) {
  Model& m = actor.model;
  // Callbacks of spawn, open_shell and create_session remember the value they were sent with.
  // After this step a late reply no longer matches and is ignored, so it can't bring back an old
  // id or clear the opening flag of a newer request.
  ++m.life;
  m.shell.reset();
  m.shell_exiting = false;
  m.session.reset();
  m.process.reset();
  m.opening = false;
  // The flag makes sure a session is given back to the shared count only once, whichever of
  // closing, failing or forgetting comes first.
  if (m.holds_session) {
    m.holds_session = false;
    --live_;
  }
}

// --- files -------------------------------------------------------------------------------------------

Op Mix::mkdir(Actor& actor, const std::string& path) {
  return {"mkdir", {bj::value(path)}, [](const Answer&) { return std::string(); }};
}

Op Mix::write_file(Actor& actor, const std::string& path) {
  const FileState file = new_file();
  Model& m = actor.model;
  // Recorded before the reply arrives, so a read sent right behind this write expects the new
  // content. If the write fails, the callback moves the path to unknown, since either content, or
  // a part, could be there.
  m.files[path] = file;
  m.deleted.erase(path);
  m.unknown.erase(path);
  bj::array args{bj::value(path), bj::value(content_of(file))};
  return {"writeFile", std::move(args), [&m, path](const Answer& a) {
            if (!a.reply.ok) unknown(m, path);
            return std::string();
          }};
}

Op Mix::read_file(Actor& actor, const std::string& path) {
  // Copied now, because a later write may change the model before this read's reply is checked.
  // The path must be in the model's files, or `at` throws.
  const FileState file = actor.model.files.at(path);
  return {"readFile", {bj::value(path)}, [&m = actor.model, file, path](const Answer& a) {
            if (!a.reply.ok || unsettled(m, a, path)) return std::string();
            const auto bytes = bytes_in(value_of(a.reply));
            if (!bytes) return fmt::format("{}: not bytes: {}", path, shown(value_of(a.reply)));
            if (*bytes != content_of(file))
              return fmt::format("{}: {} bytes read, not the {} written", path, bytes->size(), file.size);
            return std::string();
          }};
}

Op Mix::read_files(Actor& actor) {
  const Model& m = actor.model;
  std::vector<std::pair<std::string, FileState>> expected;
  // Up to four draws, with repeats dropped, so the list holds one to four distinct paths. The size
  // test also ends the loop before the first pick when there are no files.
  for (int i = 0; i < 4 && expected.size() < m.files.size(); ++i) {
    const auto it = pick(m.files);
    if (std::ranges::find(expected, it->first, &std::pair<std::string, FileState>::first) == expected.end())
      expected.emplace_back(it->first, it->second);
  }
  bj::array paths;
  for (const auto& [path, file] : expected) paths.emplace_back(path);
  return {"readFiles", {bj::value(std::move(paths))}, [&m, expected](const Answer& a) {
            if (!a.reply.ok) return std::string();
            const bj::value v = value_of(a.reply);
            const auto* entries = v.if_array();
            // Entries are matched to the expected files by position, so the count is checked
            // before any indexing.
            if (entries == nullptr || entries->size() != expected.size()) return "unexpected result " + shown(v);
            for (std::size_t i = 0; i < expected.size(); ++i) {
              const bj::value& entry = (*entries)[i];
              // An entry may fail as a whole action may: disrupted.
              if ((a.disrupted && member(entry, "error") != nullptr) || unsettled(m, a, expected[i].first)) continue;
              const auto bytes = member(entry, "content") ? bytes_in(*member(entry, "content")) : std::nullopt;
              if (text_of(member(entry, "path")) != expected[i].first || !bytes || *bytes != content_of(expected[i].second))
                return fmt::format("{}: unexpected entry {}", expected[i].first, shown(entry));
            }
            return std::string();
          }};
}

Op Mix::write_files(Actor& actor) {
  Model& m = actor.model;
  std::vector<std::string> paths{random_slot()};
  // The second slot is used only if it differs, as the same path twice in one request would leave
  // its final content depending on the order of writing.
  if (std::string other = random_slot(); other != paths[0]) paths.push_back(other);
  bj::array entries;
  for (const auto& path : paths) {
    const FileState file = new_file();
    m.files[path] = file;
    m.deleted.erase(path);
    m.unknown.erase(path);
    entries.push_back(bj::object{{"path", path}, {"content", content_of(file)}});
  }
  return {"writeFiles", {bj::value(std::move(entries))}, [&m, paths](const Answer& a) {
            if (!a.reply.ok) {
              for (const auto& path : paths) unknown(m, path);
              return std::string();
            }
            const bj::value v = value_of(a.reply);
            const auto* results = v.if_array();
            // `all` guards the loop as well: if the result is no array or has the wrong length,
            // the loop body never runs and nothing is indexed.
            bool all = results != nullptr && results->size() == paths.size();
            for (std::size_t i = 0; all && i < paths.size(); ++i) {
              const auto* success = member((*results)[i], "success");
              all = success != nullptr && success->is_bool() && success->as_bool();
            }
            if (all) return std::string();
            // One entry without success makes every path of the batch unknown, even those reported
            // as written. It is reported as a mismatch unless the reply was disrupted.
            for (const auto& path : paths) unknown(m, path);
            return a.disrupted ? std::string() : "unexpected result " + shown(v);
          }};
}

// Reads the file through a process rather than the file call. `cat` adds nothing, so stdout must
// equal the content exactly, without the newline that exec_echo expects.
Op Mix::exec_cat(Actor& actor, const std::string& path) {
  const FileState file = actor.model.files.at(path);
  return {"exec", {bj::value("cat " + path)}, [&m = actor.model, file, path](const Answer& a) {
            return unsettled(m, a, path) ? std::string() : exec_wrong(a.reply, content_of(file));
          }};
}

Op Mix::stat(Actor& actor, const std::string& path) {
  const FileState file = actor.model.files.at(path);
  return {"stat", {bj::value(path)}, [&m = actor.model, file, path](const Answer& a) {
            if (!a.reply.ok || unsettled(m, a, path)) return std::string();
            const bj::value v = value_of(a.reply);
            const auto size = integer_of(member(v, "size"));
            const auto* dir = member(v, "isDirectory");
            // A missing size or a missing or non-boolean isDirectory fails these tests just as a
            // wrong value does.
            if (size != static_cast<std::int64_t>(file.size) || dir == nullptr || *dir != false)
              return "unexpected result " + shown(v);
            return std::string();
          }};
}

Op Mix::exists(Actor& actor, const std::string& path) {
  // A path in the unknown set would be expected absent here, though it may exist. The caller must
  // not pass one; file_action swaps such a slot for a known file.
  const bool expected = actor.model.files.contains(path);
  return {"exists", {bj::value(path)}, [&m = actor.model, expected, path](const Answer& a) {
            if (!a.reply.ok || unsettled(m, a, path)) return std::string();
            const bj::value v = value_of(a.reply);
            if (!v.is_bool() || v.as_bool() != expected) return "unexpected result " + shown(v);
            return std::string();
          }};
}

Op Mix::delete_file(Actor& actor, const std::string& path) {
  Model& m = actor.model;
  m.files.erase(path);
  m.deleted.insert(path);
  return {"deleteFile", {bj::value(path)}, [&m, path](const Answer& a) {
            if (!a.reply.ok) unknown(m, path);
            return std::string();
          }};
}

Op Mix::move(Actor& actor, const std::string& from, const std::string& to) {
  Model& m = actor.model;
  // `from` must be a known file and `to` a different path: with both equal, the erase below would
  // remove the entry just written. file_action ensures this by moving only to slots not in files.
  m.files[to] = m.files.at(from);
  m.files.erase(from);
  m.deleted.insert(from);
  m.deleted.erase(to);
  m.unknown.erase(to);
  return {"move", {bj::value(from), bj::value(to)}, [&m, from, to](const Answer& a) {
            if (a.reply.ok) return std::string();
            // A failed move may have stopped at any point, so neither end can be relied on.
            unknown(m, from);
            unknown(m, to);
            return std::string();
          }};
}

Op Mix::readdir(Actor& actor, int d) {
  const Model& m = actor.model;
  const std::string dir = folder(d);
  // Both sets are taken at sending time. `known` names must be listed, `maybe` names may or may
  // not be, and anything else is a mismatch. With known f1 and f2 and maybe f3, a list of f1, f2,
  // f3 passes, f1 and f3 fails for f2, and f1, f2, f9 fails for f9.
  std::set<std::string> known, maybe;
  for (const auto& [path, file] : m.files)
    if (folder_of(path) == dir) known.insert(path.substr(dir.size() + 1));
  for (const auto& path : m.unknown)
    if (folder_of(path) == dir) maybe.insert(path.substr(dir.size() + 1));
  return {"readdir", {bj::value(dir)}, [&m, dir, known, maybe](const Answer& a) {
            if (!a.reply.ok) return std::string();
            const bj::value v = value_of(a.reply);
            const auto* names = v.if_array();
            if (names == nullptr) return "unexpected result " + shown(v);
            std::set<std::string> listed;
            for (const auto& n : *names) listed.insert(text_of(&n));
            for (const auto& name : known)
              if (!listed.contains(name) && !unsettled(m, a, fmt::format("{}/{}", dir, name)))
                return fmt::format("{} not listed in {}", name, shown(v));
            for (const auto& name : listed)
              if (!known.contains(name) && !maybe.contains(name) && !unsettled(m, a, fmt::format("{}/{}", dir, name)))
                return fmt::format("{} listed: {}", name, shown(v));
            return std::string();
          }};
}

// Checks every known file in one request, plus up to four deleted ones that must be gone. Unlike
// the random reads it makes no allowance for disrupted replies: an error entry for a kept file
// counts as lost. Unknown paths are left out, having no expected state.
Op Mix::read_back(Actor& actor) {
  const Model& m = actor.model;
  std::vector<std::pair<std::string, std::optional<FileState>>> expected;
  expected.reserve(m.files.size() + 4);
  for (const auto& [path, file] : m.files) expected.emplace_back(path, file);
  int gone = 0;
  for (const auto& path : m.deleted)
    if (gone++ < 4) expected.emplace_back(path, std::nullopt);
  bj::array paths;
  paths.reserve(expected.size());
  for (const auto& e : expected) paths.emplace_back(e.first);
  return {"readFiles", {bj::value(std::move(paths))}, [expected](const Answer& a) {
            if (!a.reply.ok) return std::string();
            const bj::value v = value_of(a.reply);
            const auto* entries = v.if_array();
            if (entries == nullptr || entries->size() != expected.size()) return "unexpected result " + shown(v);
            std::string wrong;
            int lost = 0;
            for (std::size_t i = 0; i < expected.size(); ++i) {
              const bj::value& entry = (*entries)[i];
              const auto* content = member(entry, "content");
              const auto bytes = content != nullptr ? bytes_in(*content) : std::nullopt;
              // A kept file needs its exact bytes; a deleted one needs an error and no content, so
              // an empty file in its place is still wrong.
              const bool right = expected[i].second ? bytes && *bytes == content_of(*expected[i].second)
                                                    : content == nullptr && member(entry, "error") != nullptr;
              if (right) continue;
              // Counting goes on past the first mismatch, so the message gives the extent of the
              // loss but shows only one entry.
              ++lost;
              if (wrong.empty())
                wrong = fmt::format("{} ({}): {}", expected[i].first, expected[i].second ? "kept" : "deleted", shown(entry));
            }
            return lost == 0 ? std::string() : fmt::format("{} of {} files not as left, first {}", lost, expected.size(), wrong);
          }};
}

// --- processes, shells, sessions ---------------------------------------------------------------------

Op Mix::exec_echo(Actor& actor, const std::string& word) {
  return {"exec", {bj::value("echo " + word)}, [word](const Answer& a) { return exec_wrong(a.reply, word + "\n"); }};
}

// `argv` must have at least the program name; the rest is sent as a separate array.
Op Mix::spawn(Actor& actor, std::vector<std::string> argv) {
  Model& m = actor.model;
  // One flag serves spawn, open_shell and create_session, so while any of them awaits its reply
  // the mix starts no other. The reply clears it on success and failure alike.
  m.opening = true;
  bj::array rest;
  for (std::size_t i = 1; i < argv.size(); ++i) rest.emplace_back(argv[i]);
  return {"spawn", {bj::value(argv[0]), bj::value(std::move(rest))}, [&m, life = m.life](const Answer& a) {
            if (m.life != life) return std::string();
            m.opening = false;
            if (!a.reply.ok) return std::string();
            const bj::value v = value_of(a.reply);
            const auto pid = integer_of(member(v, "pid"));
            if (!pid) return "unexpected result " + shown(v);
            m.process = static_cast<std::uint32_t>(*pid);
            return std::string();
          }};
}

Op Mix::kill_process(Actor& actor, std::uint32_t pid) {
  return {"killProcess", {bj::value(pid)}, [](const Answer&) { return std::string(); }};
}

Op Mix::wait_process(Actor& actor, std::uint32_t pid, std::optional<int> code) {
  // Forgotten when the wait is sent, so the mix waits for a process once and may then spawn
  // another. A different pid leaves the tracked process in place.
  if (actor.model.process == pid) actor.model.process.reset();
  return {"waitProcess", {bj::value(pid)}, [code](const Answer& a) {
            // Without a `code` the exit status is not checked; with one, a result that is not a
            // number is a mismatch.
            if (!a.reply.ok || !code || a.disrupted) return std::string();
            const bj::value v = value_of(a.reply);
            if (integer_of(&v) != *code) return fmt::format("exit code {}, not {}", shown(v), *code);
            return std::string();
          }};
}

Op Mix::open_shell(Actor& actor) {
  Model& m = actor.model;
  m.opening = true;
  return {"openShell", {}, [&m, life = m.life](const Answer& a) {
            if (m.life != life) return std::string();
            m.opening = false;
            if (!a.reply.ok) return std::string();
            const bj::value v = value_of(a.reply);
            const std::string id = text_of(member(v, "shellId"));
            // Covers a missing, non-text or empty id; the shell then stays unset and a later shell
            // action opens a new one.
            if (id.empty()) return "unexpected result " + shown(v);
            m.shell = id;
            return std::string();
          }};
}

Op Mix::write_shell(Actor& actor, const std::string& shell, const std::string& text) {
  return {"writeShell", {bj::value(shell), bj::value(text)}, [](const Answer&) { return std::string(); }};
}

Op Mix::exit_shell(Actor& actor, const std::string& shell, int code) {
  // Makes the next shell action wait for this shell instead of writing to it. The `code` given
  // here must be the one later passed to wait_shell; shell_action uses 4 for both.
  actor.model.shell_exiting = true;
  return write_shell(actor, shell, fmt::format("exit {}\n", code));
}

Op Mix::wait_shell(Actor& actor, const std::string& shell, int code) {
  actor.model.shell.reset();
  actor.model.shell_exiting = false;
  return {"waitShell", {bj::value(shell)}, [code](const Answer& a) {
            if (!a.reply.ok || a.disrupted) return std::string();
            const bj::value v = value_of(a.reply);
            if (integer_of(&v) != code) return fmt::format("exit code {}, not {}", shown(v), code);
            return std::string();
          }};
}

Op Mix::close_shell(Actor& actor, const std::string& shell) {
  actor.model.shell.reset();
  actor.model.shell_exiting = false;
  return {"closeShell", {bj::value(shell)}, [](const Answer&) { return std::string(); }};
}

Op Mix::create_session(Actor& actor) {
  Model& m = actor.model;
  m.opening = true;
  // The place in the shared count is taken at sending, not at success, so other actors drawing in
  // the meantime see it and the limit holds for requests in flight too. The caller checks the
  // limit first.
  if (!m.holds_session) {
    m.holds_session = true;
    ++live_;
  }
  return {"createSession", {bj::value("devkit")}, [this, &m, life = m.life](const Answer& a) {
            if (m.life != life) return std::string();
            m.opening = false;
            const bj::value v = a.reply.ok ? value_of(a.reply) : bj::value();
            if (a.reply.ok && v.is_string() && !v.as_string().empty()) {
              m.session = std::string(v.as_string());
              return std::string();
            }
            // No usable session came back, whether by failure or by an odd result, so the place is
            // given up again.
            if (m.holds_session) {
              m.holds_session = false;
              --live_;
            }
            return a.reply.ok ? "unexpected result " + shown(v) : std::string();
          }};
}

// The answer must be the bare word: "say wff" expects the text "wff".
Op Mix::send_prompt(Actor& actor, const std::string& session, const std::string& word) {
  return {"sendPrompt", {bj::value(session), bj::value("say " + word)}, [word](const Answer& a) {
            if (!a.reply.ok) return std::string();
            const bj::value v = value_of(a.reply);
            if (text_of(member(v, "text")) != word) return "unexpected result " + shown(v);
            return std::string();
          }};
}

Op Mix::close_session(Actor& actor, const std::string& session) {
  Model& m = actor.model;
  m.session.reset();
  if (m.holds_session) {
    m.holds_session = false;
    --live_;
  }
  return {"closeSession", {bj::value(session)}, [](const Answer&) { return std::string(); }};
}

Op Mix::schedule_cron(Actor& actor, const std::string& id) {
  // Every second, a short program.
  bj::object job{{"id", id}, {"schedule", "* * * * * *"}, {"action", bj::object{{"type", "exec"}, {"command", "true"}}}};
  return {"scheduleCron", {bj::value(std::move(job))}, [id](const Answer& a) {
            if (!a.reply.ok) return std::string();
            const bj::value v = value_of(a.reply);
            if (text_of(member(v, "id")) != id) return "unexpected result " + shown(v);
            return std::string();
          }};
}

Op Mix::cancel_cron(Actor& actor, const std::string& id) {
  return {"cancelCronJob", {bj::value(id)}, [](const Answer&) { return std::string(); }};
}

Op Mix::sleep(Actor& actor) {
  // Done before the request is sent, so no later op uses an id from before the sleep, whether or
  // not the sleep succeeds.
  forget_vm(actor);
  return {"sleep", {}, [](const Answer&) { return std::string(); }};
}

// For calls whose result has no expectation in the model: whatever comes back is accepted.
Op Mix::listing(std::string name, bj::array args) {
  return {std::move(name), std::move(args), [](const Answer&) { return std::string(); }};
}

// --- the random mix ----------------------------------------------------------------------------------

Op Mix::file_action(Actor& actor) {
  Model& m = actor.model;
  const auto r = rng_() % 100;
  // With no files there is nothing to read, so it writes whatever the draw. Otherwise a quarter of
  // the draws write, and the five multiples of 5 below 25 make one in five of those a batch. This
  // test must come before the pick below, which needs a file.
  if (m.files.empty() || r < 25) return r % 5 == 0 ? write_files(actor) : write_file(actor, random_slot());
  const std::string path = pick(m.files)->first;
  if (r < 47) return read_file(actor, path);
  if (r < 54) return exec_cat(actor, path);
  if (r < 62) return stat(actor, path);
  if (r < 70) {
    std::string slot = random_slot();
    // The random slot tests absent paths as well as present ones. If its state is unknown, the
    // picked file is asked about instead, which must exist.
    return m.unknown.contains(slot) ? exists(actor, path) : exists(actor, slot);
  }
  if (r < 77) return delete_file(actor, path);
  if (r < 84) {
    const std::string to = random_slot();
    // A move onto a known or unknown path is replaced by a read. As `path` itself is a known file,
    // this also rules out moving it onto itself.
    if (m.files.contains(to) || m.unknown.contains(to)) return read_file(actor, path);
    return move(actor, path, to);
  }
  if (r < 93) return readdir(actor, static_cast<int>(rng_() % kFolders));
  return read_files(actor);
}

Op Mix::process_action(Actor& actor) {
  Model& m = actor.model;
  const auto r = rng_() % 100;
  if (r < 60) return exec_echo(actor, word());
  if (r < 80) {
    // The 3 matches the "exit 3" of the program spawned below. The first draw in this range
    // spawns, a later one waits, and while the spawn is unanswered an echo fills in.
    if (m.process) return wait_process(actor, *m.process, 3);
    if (!m.opening) return spawn(actor, {"sh", "-c", "sleep 0.2; echo spawned; exit 3"});
    return exec_echo(actor, word());
  }
  // Without a process these draws fall through to the listings, where an even or odd draw picks
  // the call.
  if (r < 90 && m.process) return listing("getProcess", {bj::value(*m.process)});
  return listing(r % 2 == 0 ? "listProcesses" : "processTree");
}

Op Mix::shell_action(Actor& actor) {
  Model& m = actor.model;
  if (!m.shell) return m.opening ? exec_echo(actor, word()) : open_shell(actor);
  const std::string shell = *m.shell;
  // Comes before the random choice, so after an exit has been sent the only next step is the wait,
  // which frees the place for a new shell.
  if (m.shell_exiting) return wait_shell(actor, shell, 4);
  const auto r = rng_() % 100;
  if (r < 70) return write_shell(actor, shell, "echo " + word() + "\n");
  if (r < 85) return close_shell(actor, shell);
  return exit_shell(actor, shell, 4);
}

Op Mix::session_action(Actor& actor) {
  Model& m = actor.model;
  if (m.session) {
    const auto r = rng_() % 100;
    if (r < 60) return send_prompt(actor, *m.session, word());
    if (r < 80) return listing("getSessionEvents", {bj::value(*m.session)});
    return close_session(actor, *m.session);
  }
  // At the limit, or while something is still opening, a listing is sent instead, so the actor
  // always has an action.
  if (!m.opening && live_ < live_limit_) return create_session(actor);
  return listing("listPersistedSessions");
}

Op Mix::next(Actor& actor) {
  // In a thousand draws: 450 for files, 200 for processes, 120 for shells, 80 for sessions, 135
  // for listings and 15 for sleep, which is kept rare because it discards the actor's shell,
  // session and process.
  const auto r = rng_() % 1000;
  if (r < 450) return file_action(actor);
  if (r < 650) return process_action(actor);
  if (r < 770) return shell_action(actor);
  if (r < 850) return session_action(actor);
  if (r < 985) {
    static const char* const kListings[] = {"listSoftware", "listMounts", "allProcesses", "listCronJobs",
                                            "readdirRecursive", "readdirEntries"};
    const std::string name = kListings[rng_() % std::size(kListings)];
    if (name == "readdirRecursive") return listing(name, {bj::value("/workspace")});
    if (name == "readdirEntries") return listing(name, {bj::value(folder(static_cast<int>(rng_() % kFolders)))});
    return listing(name);
  }
  return sleep(actor);
}

}  // namespace velkor::devkit::soak
