// What decoding one argument payload costs in memory, counted at the allocator.
//
// Arguments come from the actor's clients, so a payload of n bytes may take no more than 8n bytes
// (plus a constant) while it is decoded, the decoded arguments included, whatever its shape. The
// exception is a typed result that is itself larger (a list of empty texts holds 32 bytes per 1-byte
// element); such shapes are measured and shown, not bounded.
//
// Counting needs the allocator's hooks, which the sanitized test build has; elsewhere the test is
// skipped. Only the test's own thread is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "codec/cbor_writer.h"
#include "velkor-actor-plugin/actions/args.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELKOR_COUNTS_ALLOCATIONS 1
#endif
#endif

#ifdef VELKOR_COUNTS_ALLOCATIONS
#include <sanitizer/allocator_interface.h>
#endif

namespace velkor::actions::test {
namespace {

// Bytes allocated on this thread while a Meter is alive: every malloc, realloc and operator new.
struct Usage {
  std::int64_t peak = 0;  // the most held at once, above what was held when the meter started
  std::int64_t held = 0;  // still held when the meter was read: the decoded result
};

thread_local bool counting = false;
thread_local std::int64_t current = 0;
thread_local std::int64_t peak = 0;

#ifdef VELKOR_COUNTS_ALLOCATIONS
void on_malloc(const volatile void*, std::size_t size) {
  if (!counting) return;
  current += static_cast<std::int64_t>(size);
  if (current > peak) peak = current;
}
void on_free(const volatile void* p) {
  if (!counting || p == nullptr) return;
  current -= static_cast<std::int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(p)));
}
bool install_hooks() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  return installed;
}
#else
bool install_hooks() { return false; }
#endif

class Meter {
 public:
  Meter() {
    current = 0;
    peak = 0;
    counting = true;
  }
  ~Meter() { counting = false; }
  Usage read() {
    counting = false;
    return {peak, current};
  }
};

constexpr std::size_t mib = std::size_t{1} << 20;
constexpr std::int64_t allowed_constant = 64 * 1024;

void undefined_envelope(cbor::Writer& w) {
  w.array(2);
  w.text("$Undefined");
  w.null();
}

// [[{"path": ..., "content": <content>}]]: the arguments of writeFiles, with one entry. With
// `undefined`, the entry also holds an unset field ("mode": ["$Undefined", null]).
template <class Content>
Bytes one_file(bool undefined, Content&& content) {
  Bytes out;
  cbor::Writer w(out);
  w.array(1);
  w.array(1);
  w.map(undefined ? 3 : 2);
  w.text("path");
  w.text("/workspace/f");
  w.text("content");
  content(w);
  if (undefined) {
    w.text("mode");
    undefined_envelope(w);
  }
  return out;
}

struct Shape {
  const char* name;
  std::function<Bytes(bool undefined)> payload;
  // Decodes once under a meter and checks the outcome.
  std::function<Usage(std::span<const std::uint8_t>)> decode;
  bool bounded = true;
};

template <class... Args, class Check>
std::function<Usage(std::span<const std::uint8_t>)> decoding(Check check) {
  return [check](std::span<const std::uint8_t> bytes) {
    Usage usage;
    {
      Meter meter;
      auto result = decode_as<Args...>(bytes);
      usage = meter.read();
      check(result);
    }
    return usage;
  };
}

using Files = std::vector<WriteFilesEntryArg>;

// Payloads of long strings are 16 MiB; payloads of many small items are smaller, to keep the
// sanitized run short, which changes nothing in the ratios.
std::vector<Shape> shapes() {
  const std::size_t n = 16 * mib;
  const std::size_t items = 2 * mib;
  auto small_integers = [](cbor::Writer& w) {
    w.array(items);
    for (std::size_t i = 0; i < items; ++i) w.unsigned_int(i % 24);
  };
  auto expect_bytes = [](std::size_t size) {
    return [size](const Result<std::tuple<Files>>& r) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(std::get<0>(*r).at(0).content.bytes.size(), size);
    };
  };
  return {
      {"2 M small integers as file content", [=](bool u) { return one_file(u, small_integers); },
       decoding<Files>(expect_bytes(items))},
      {"2 M small integers where a text is expected",
       [=](bool u) {
         Bytes out;
         cbor::Writer w(out);
         w.array(2);
         w.text(u ? "/$Undefined" : "/f");
         small_integers(w);
         return out;
       },
       decoding<std::string, std::string>([](const auto& r) {
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().root_cause(), "invalid type: sequence, expected a string");
       })},
      {"a 16 MiB text", [=](bool u) { return one_file(u, [&](cbor::Writer& w) { w.text(std::string(n, 'a')); }); },
       decoding<Files>([n](const auto& r) {
         ASSERT_TRUE(r) << r.error().text();
         EXPECT_EQ(std::get<0>(*r).at(0).content.bytes.size(), n);
       })},
      {"a 16 MiB byte string",
       [=](bool u) { return one_file(u, [&](cbor::Writer& w) { w.bytes(Bytes(std::string(n, '\xff')).span()); }); },
       decoding<Files>(expect_bytes(n))},
      {"a 2 MiB text of control characters where a number is expected",
       // The failure quotes the text with an escape of six characters for each of its bytes.
       [=](bool u) {
         Bytes out;
         cbor::Writer w(out);
         w.array(1);
         w.map(u ? 2 : 1);
         w.text("cols");
         w.text(std::string(items, '\x01'));
         if (u) {
           w.text("cwd");
           undefined_envelope(w);
         }
         return out;
       },
       decoding<std::optional<OpenShellActionOptions>>([items](const auto& r) {
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().root_cause().size(),
                   6 * items + std::string_view("invalid type: string \"\", expected a u16").size());
       })},
      {"many small records with unknown keys to skip",
       [=](bool u) {
         const std::size_t records = items / 128;
         Bytes out;
         cbor::Writer w(out);
         w.array(1);
         w.array(records);
         for (std::size_t i = 0; i < records; ++i) {
           w.map(u ? 4 : 3);
           w.text("path");
           w.text("/a");
           w.text("meta");
           w.map(2);
           w.text("tags");
           w.array(24);
           for (int j = 0; j < 24; ++j) w.text("t");
           w.text("note");
           w.text(std::string(40, 'n'));
           w.text("content");
           w.text("x");
           if (u) {
             w.text("mode");
             undefined_envelope(w);
           }
         }
         return out;
       },
       decoding<Files>([items](const auto& r) {
         ASSERT_TRUE(r) << r.error().text();
         EXPECT_EQ(std::get<0>(*r).size(), items / 128);
       })},
      {"deep nesting under unknown keys",
       [=](bool u) {
         const std::size_t nests = items / 400;
         Bytes out;
         cbor::Writer w(out);
         w.array(2);
         w.text("ls");
         w.map(nests);
         for (std::size_t i = 0; i < nests; ++i) {
           w.text("x");
           for (std::size_t level = 0; level < 253; ++level) {
             if (i % 2 == 0) out.push_back(0x9F);  // half of them of indefinite length
             else w.array(1);
           }
           if (u) undefined_envelope(w);
           else w.text("leaf");
           if (i % 2 == 0)
             for (std::size_t level = 0; level < 253; ++level) out.push_back(0xFF);
         }
         return out;
       },
       decoding<std::string, std::optional<ExecActionOptions>>([](const auto& r) {
         ASSERT_TRUE(r) << r.error().text();
         EXPECT_EQ(std::get<0>(*r), "ls");
       })},
      {"a list of 256 K empty texts (its result is 32 bytes for each 1-byte text)",
       [](bool u) {
         const std::size_t texts = 256 * 1024;
         Bytes out;
         cbor::Writer w(out);
         w.array(2);
         w.array(texts);
         for (std::size_t i = 0; i < texts; ++i) w.text("");
         w.text(u ? "$Undefined" : "defined");
         return out;
       },
       decoding<std::vector<std::string>, std::optional<std::string>>([](const auto& r) {
         ASSERT_TRUE(r) << r.error().text();
         EXPECT_EQ(std::get<0>(*r).size(), 256u * 1024);
       }),
       false},
  };
}

TEST(DecodeAsMemory, AnyPayloadDecodesWithinEightTimesItsSize) {
  if (!install_hooks()) GTEST_SKIP() << "the allocator's hooks are not available in this build";
  for (const Shape& shape : shapes()) {
    for (const bool undefined : {false, true}) {
      const Bytes payload = shape.payload(undefined);
      ASSERT_EQ(detail::has_undefined_marker(payload.span()), undefined) << shape.name;
      const Usage usage = shape.decode(payload.span());
      const auto size = static_cast<std::int64_t>(payload.size());
      std::printf("%-72s %s %9.2f MiB: peak %8.2f MiB (%5.2f x), result %8.2f MiB\n", shape.name,
                  undefined ? "revived" : "as sent", static_cast<double>(size) / mib,
                  static_cast<double>(usage.peak) / mib, static_cast<double>(usage.peak) / static_cast<double>(size),
                  static_cast<double>(usage.held) / mib);
      if (shape.bounded)
        EXPECT_LE(usage.peak, 8 * size + allowed_constant) << shape.name << (undefined ? ", revived" : "");
      else
        EXPECT_GT(usage.peak, 8 * size) << shape.name << ": no longer beyond the bound; bound it";
    }
  }
}

}  // namespace
}  // namespace velkor::actions::test
