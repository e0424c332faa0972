/*
 * Turns control and report messages into bytes and back. Encoding appends a kind byte and then the
 * fields to a Writer's string, and a control message also gets a length in front for the stream to
 * be cut by. Decoding runs a Reader over one message's bytes, picks the fields by the kind byte
 * and hands out a value only if the whole input was used up without an error. The fields carry no
 * tags, so each decode case must read them in the order and at the widths its encode branch writes
 * them.
 */
#include "devkit/launcher/wire.h"

#include <cstring>
#include <type_traits>

namespace velkor::devkit::launcher {
namespace {

// These numbers are the wire format, so both ends must agree on them. None is 0, which is what
// reading a kind from an empty body gives, so that falls to the default case and is refused.
enum ControlKind : std::uint8_t { kStart = 1, kSignal = 2, kConnect = 3 };
enum ReportKind : std::uint8_t { kReady = 1, kStarted = 2, kFailed = 3, kExited = 4, kConnected = 5 };

struct Writer {
  std::string out;
  template <class T>
  void integer(T value) {
    using U = std::make_unsigned_t<T>;
    // Going through the unsigned type keeps the bits of negative values: an int32 of -1 goes out
    // as ff ff ff ff. The lowest byte goes first, so a port of 0x1234 is sent as 34 12.
    const U u = static_cast<U>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
  }
  void text(const std::string& s) {
    integer(static_cast<std::uint32_t>(s.size()));
    out += s;
  }
  void list(const std::vector<std::string>& items) {
    integer(static_cast<std::uint32_t>(items.size()));
    for (const auto& s : items) text(s);
  }
};

// Errors are sticky: once `ok` is false nothing sets it again, and failed reads return zero or
// empty values. The decoders can thus read all fields in a row and check once at the end.
struct Reader {
  std::span<const std::uint8_t> in;
  bool ok = true;

  template <class T>
  T integer() {
    using U = std::make_unsigned_t<T>;
    if (in.size() < sizeof(T)) {
      ok = false;
      return T{};
    }
    U u = 0;
    // Each byte is widened before the shift, since the upper bytes of a 64-bit field would be
    // shifted out of an int.
    for (std::size_t i = 0; i < sizeof(T); ++i) u |= static_cast<U>(static_cast<U>(in[i]) << (8 * i));
    in = in.subspan(sizeof(T));
    return static_cast<T>(u);
  }
  std::string text() {
    const auto n = integer<std::uint32_t>();
    if (!ok || n > in.size()) {
      ok = false;
      return {};
    }
    std::string s(reinterpret_cast<const char*>(in.data()), n);
    in = in.subspan(n);
    return s;
  }
  std::vector<std::string> list() {
    const auto n = integer<std::uint32_t>();
    // Each text takes at least its four bytes of length: a larger count cannot be there.
    if (!ok || n > in.size() / 4) {
      ok = false;
      return {};
    }
    std::vector<std::string> items;
    items.reserve(n);
    for (std::uint32_t i = 0; ok && i < n; ++i) items.push_back(text());
    return items;
  }
  bool boolean() {
    const auto b = integer<std::uint8_t>();
    if (b > 1) ok = false;
    return b == 1;
  }
  bool done() const { return ok && in.empty(); }
};

// The last step of each successful decode: it refuses both a failed read and bytes left over after
// the last field.
template <class T>
std::optional<T> whole(const Reader& r, T value) {
  if (!r.done()) return std::nullopt;
  return value;
}

}  // namespace

std::string encode_control(const Control& message) {
  Writer w;
  w.integer(std::uint32_t{0});  // the length, once known
  if (const auto* start = std::get_if<Start>(&message)) {
    w.integer(std::uint8_t{kStart});
    w.integer(start->id);
    w.integer(static_cast<std::uint8_t>(start->tty ? 1 : 0));
    w.text(start->cwd);
    w.list(start->argv);
    w.list(start->env);
  } else if (const auto* signal = std::get_if<Signal>(&message)) {
    w.integer(std::uint8_t{kSignal});
    w.integer(signal->id);
    w.integer(signal->signo);
  } else if (const auto* connect = std::get_if<Connect>(&message)) {
    w.integer(std::uint8_t{kConnect});
    w.integer(connect->id);
    w.integer(connect->port);
  }
  // The length leaves out its own four bytes. A Signal has 1 + 8 + 4 = 13 bytes of body, so its
  // frame is 17 bytes and begins 0d 00 00 00.
  const auto length = static_cast<std::uint32_t>(w.out.size() - 4);
  for (std::size_t i = 0; i < 4; ++i) w.out[i] = static_cast<char>((length >> (8 * i)) & 0xff);
  // A member of a local is not moved implicitly on return, so without the move the whole frame
  // would be copied.
  return std::move(w.out);
}

std::optional<Control> decode_control(std::span<const std::uint8_t> body) {
  if (body.size() > kMaxControlBytes) return std::nullopt;
  Reader r{body};
  switch (r.integer<std::uint8_t>()) {
    case kStart: {
      Start s;
      s.id = r.integer<std::uint64_t>();
      s.tty = r.boolean();
      s.cwd = r.text();
      s.argv = r.list();
      s.env = r.list();
      // The launcher takes argv[0] as the program without looking, so an empty list must not get
      // past here.
      if (s.argv.empty()) return std::nullopt;
      return whole<Control>(r, std::move(s));
    }
    case kSignal: {
      Signal s;
      s.id = r.integer<std::uint64_t>();
      s.signo = r.integer<std::int32_t>();
      return whole<Control>(r, s);
    }
    case kConnect: {
      Connect c;
      c.id = r.integer<std::uint64_t>();
      c.port = r.integer<std::uint16_t>();
      return whole<Control>(r, c);
    }
    default:
      return std::nullopt;
  }
}

std::string encode_report(const Report& message) {
  Writer w;
  std::visit(
      [&]<class T>(const T& m) {
        if constexpr (std::is_same_v<T, Ready>) {
          w.integer(std::uint8_t{kReady});
        } else if constexpr (std::is_same_v<T, Started>) {
          w.integer(std::uint8_t{kStarted});
          w.integer(m.id);
          w.integer(m.pid);
        } else if constexpr (std::is_same_v<T, Failed>) {
          w.integer(std::uint8_t{kFailed});
          w.integer(m.id);
          w.integer(m.error);
          w.integer(static_cast<std::uint8_t>(m.stage));
        } else if constexpr (std::is_same_v<T, Exited>) {
          w.integer(std::uint8_t{kExited});
          w.integer(m.id);
          w.integer(m.code);
        } else {
          // Takes whatever alternative is left: a new report type with an `id` would compile here
          // and go out as a Connected unless it gets its own branch.
          w.integer(std::uint8_t{kConnected});
          w.integer(m.id);
        }
      },
      message);
  return std::move(w.out);
}

std::optional<Report> decode_report(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxReportBytes) return std::nullopt;
  Reader r{bytes};
  switch (r.integer<std::uint8_t>()) {
    case kReady:
      return whole<Report>(r, Ready{});
    case kStarted: {
      Started s;
      s.id = r.integer<std::uint64_t>();
      s.pid = r.integer<std::int32_t>();
      if (s.pid <= 0) return std::nullopt;
      return whole<Report>(r, s);
    }
    case kFailed: {
      Failed f;
      f.id = r.integer<std::uint64_t>();
      f.error = r.integer<std::int32_t>();
      const auto stage = r.integer<std::uint8_t>();
      // Checked before the cast so that `stage` only holds named values. The bound is the last
      // enumerator and must move if one is added after it.
      if (stage > static_cast<std::uint8_t>(Stage::Connect)) return std::nullopt;
      f.stage = static_cast<Stage>(stage);
      return whole<Report>(r, f);
    }
    case kExited: {
      Exited e;
      e.id = r.integer<std::uint64_t>();
      e.code = r.integer<std::int32_t>();
      return whole<Report>(r, e);
    }
    case kConnected: {
      Connected c;
      c.id = r.integer<std::uint64_t>();
      return whole<Report>(r, c);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace velkor::devkit::launcher
