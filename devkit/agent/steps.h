// The steps the devkit agent runs (main.cc tells what each one does).
//
// Steps are separated by ';'. A step is its name, then its argument; blanks around a step and after
// its name are not part of it. Arguments know the escapes \n, \t, \\, \; and \xHH (write \x20 for a
// blank that counts); a JSON argument is read after its escapes. Empty steps are passed over.
//   say TEXT   chunks N SIZE   note JSON   mode ID   options JSON   stderr TEXT   raw LINE
//   sleep MS   crash N   answer TEXT   instructions
//   permission [nodesc]   read PATH   write PATH TEXT   ls PATH   ask JSON
// A path is the first word of its argument (write's text is the rest, maybe empty); ask's JSON is an
// object with a text "method" (and any "params").
// Bounds: N chunks of SIZE bytes with N at most 1,000,000 and SIZE at most 64 MiB, MS at most 600,000,
// an exit code from 0 to 255, JSON nested at most 32 deep.
//
// Plain standard C++ and Boost.JSON only: the agent runs in a VM's sandbox, linked statically.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::devkit::agent {

struct Step {
  enum class Op {
    Say, Chunks, Note, Mode, Options, Stderr, Raw, Sleep, Crash, Answer, Instructions,
    Permission, Read, Write, Ls, Ask,  // ask the client and wait for its answer
  };
  Op op = Op::Say;
  std::string text;         // say, mode, stderr, raw, answer; the path of read, write, ls
  std::string content;      // write
  bool described = true;    // permission: with a description
  boost::json::value json;  // note, options, ask
  std::uint64_t count = 0;  // chunks (N), sleep (MS), crash (the code)
  std::uint64_t size = 0;   // chunks
};

// The steps of `script`, or what is wrong with it: "step 'STEP': WHY".
std::expected<std::vector<Step>, std::string> parse_steps(std::string_view script);

}  // namespace velkor::devkit::agent
