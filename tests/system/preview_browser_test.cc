// A real browser on a signed preview link: a small web application written into the VM and served by
// a program there, opened in headless Chromium through the devkit host's HTTP front, until the link is
// withdrawn.

#include "testing/headless_browser.h"
#include "testing/preview_front.h"
#include "testing/programs_actor.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace velkor::testing {
namespace {

namespace json = boost::json;

// A PNG of `width` by `height` pixels of one colour, its image data in stored (uncompressed)
// deflate blocks.
Bytes png(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 3> rgb) {
  static const auto crc_table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  const auto be32 = [](std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
  };
  std::string out = "\x89PNG\r\n\x1a\n";
  const auto chunk = [&](std::string_view type, const std::string& data) {
    be32(out, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type) + data;
    std::uint32_t crc = 0xFFFFFFFFU;
    for (const char ch : body) crc = crc_table[(crc ^ static_cast<std::uint8_t>(ch)) & 0xFF] ^ (crc >> 8);
    out += body;
    be32(out, crc ^ 0xFFFFFFFFU);
  };
  std::string header;
  be32(header, width);
  be32(header, height);
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits a sample, RGB, no interlace
  chunk("IHDR", header);
  std::string raw;  // each row: filter type 0, then its pixels
  for (std::uint32_t y = 0; y < height; ++y) {
    raw += '\0';
    for (std::uint32_t x = 0; x < width; ++x)
      for (const std::uint8_t c : rgb) raw += static_cast<char>(c);
  }
  std::string zlib = "\x78\x01";
  for (std::size_t at = 0; at == 0 || at < raw.size(); at += 65535) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    zlib += static_cast<char>(at + n == raw.size() ? 1 : 0);  // the last block says so
    zlib += static_cast<char>(n & 0xFF);
    zlib += static_cast<char>(n >> 8);
    zlib += static_cast<char>(~n & 0xFF);
    zlib += static_cast<char>((~n >> 8) & 0xFF);
    zlib += raw.substr(at, n);
  }
  std::uint32_t a = 1, b = 0;  // Adler-32 of the raw data
  for (const char ch : raw) {
    a = (a + static_cast<std::uint8_t>(ch)) % 65521;
    b = (b + a) % 65521;
  }
  be32(zlib, (b << 16) | a);
  chunk("IDAT", zlib);
  chunk("IEND", "");
  return Bytes(std::string_view(out));
}

// The application: a page whose script, stylesheet and image it names by relative URLs, and whose
// script, once the image has loaded, writes what its own server answered into the page. It also asks
// for its data by an absolute path and writes down that answer's status.
const char* const kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>preview</title>
<link rel="stylesheet" href="style.css">
<script src="app.js" defer></script>
</head><body><img id="pic" src="pic.png" alt=""><p id="out">waiting</p></body></html>
)";
const char* const kScript = R"(const out = document.getElementById('out');
window.done = Promise.all([
  fetch('data.json?x=1').then(r => r.json()),
  document.getElementById('pic').decode(),
  fetch('/data.json').then(r => r.status),
]).then(([data, , absolute]) => {
  out.textContent = data.greeting;
  out.dataset.absolute = String(absolute);
  out.dataset.state = 'ready';
}, e => { out.dataset.state = 'failed: ' + e; });
)";
const char* const kStyle = "#out { color: rgb(0, 128, 0); }\n";
const char* const kData = R"({"greeting": "fetched through the link"})";

// What the test reads of the page once its script has run.
const char* const kReadPage = R"(window.done.then(() => {
  const out = document.getElementById('out');
  const pic = document.getElementById('pic');
  return {state: out.dataset.state, text: out.textContent, absolute: out.dataset.absolute,
          color: getComputedStyle(out).color, width: pic.naturalWidth, height: pic.naturalHeight};
}))";

class PreviewInABrowser : public ProgramsActorTest {
 protected:
  void SetUp() override { start_with_sidecar(DEV_SIDECAR_PATH); }
};

TEST_F(PreviewInABrowser, APageLoadsItsFilesAndDataByRelativeUrlsUntilTheLinkIsWithdrawn) {
  if (!HeadlessBrowser::installed())
    GTEST_SKIP() << HeadlessBrowser::kProgram << " is not installed (tools/setup.sh installs chromium)";

  const struct {
    const char* path;
    Value content;
  } files[] = {
      {"/workspace/app/index.html", kPage},
      {"/workspace/app/app.js", kScript},
      {"/workspace/app/style.css", kStyle},
      {"/workspace/app/data.json", kData},
      {"/workspace/app/pic.png", png(3, 2, {200, 40, 40})},
  };
  ASSERT_TRUE(call("mkdir", Array{"/workspace/app"}).ok);
  for (const auto& f : files) ASSERT_TRUE(call("writeFile", Array{f.path, f.content}).ok) << f.path;

  constexpr std::uint16_t kPort = 8080;
  const Value server = field(ok("spawn", Array{"python3", Array{"-u", "-m", "http.server", std::to_string(kPort), "--bind",
                                                               "127.0.0.1", "--directory", "/workspace/app"}}),
                             "pid");
  ASSERT_TRUE(heard("processOutput", "pid", server, "Serving HTTP on")) << streamed("processOutput", "pid", server);

  auto front = PreviewFront::start(*actor_);
  ASSERT_TRUE(front) << front.error().text();
  const Value link = ok("createSignedPreviewUrl", Array{kPort, 0});
  const std::string origin = "http://127.0.0.1:" + std::to_string((*front)->port());
  const std::string page = origin + text(field(link, "path")) + "/";

  auto started = HeadlessBrowser::start();
  ASSERT_TRUE(started) << started.error().text();
  HeadlessBrowser& browser = **started;
  const auto tab = browser.new_page();
  ASSERT_TRUE(tab) << tab.error().text();
  // The status of the first response for `url` of `type` among the events from `from` on.
  const auto status_of = [&](std::size_t from, std::string_view type, const std::string& url) -> std::int64_t {
    const auto seen = browser.wait_for(
        from, "Network.responseReceived",
        [&](const json::object& p) { return text_of(p.at("type")) == type && text_of(p.at("response").as_object().at("url")) == url; },
        *tab);
    if (!seen) ADD_FAILURE() << type << " " << url << ": " << seen.error().text();
    return seen ? seen->at("response").as_object().at("status").to_number<std::int64_t>() : -1;
  };
  const auto navigate = [&](const std::string& url) {
    const auto went = browser.call("Page.navigate", {{"url", url}}, *tab);
    if (!went) ADD_FAILURE() << url << ": " << went.error().text();
    return went.value_or(json::object{});
  };

  // The page, its files and its data come through the link; the data's absolute path leaves it.
  std::size_t from = browser.events();
  const json::object opened = navigate(page);
  ASSERT_FALSE(opened.contains("errorText")) << json::serialize(opened);
  EXPECT_EQ(status_of(from, "Document", page), 200);
  const auto loaded = browser.wait_for(
      from, "Page.lifecycleEvent",
      [&](const json::object& p) { return text_of(p.at("name")) == "load" && p.at("loaderId") == opened.at("loaderId"); }, *tab);
  ASSERT_TRUE(loaded) << loaded.error().text();
  const auto read = browser.evaluate(*tab, kReadPage);
  ASSERT_TRUE(read) << read.error().text() << "\n" << browser.log();
  const json::value want = {{"state", "ready"},  {"text", "fetched through the link"},
                            {"absolute", "404"}, {"color", "rgb(0, 128, 0)"},
                            {"width", 3},        {"height", 2}};
  EXPECT_EQ(*read, want);

  // The server heard each file once, and the fetch without its query string.
  const std::string asked[] = {"\"GET / HTTP/1.1\" 200", "\"GET /app.js HTTP/1.1\" 200", "\"GET /style.css HTTP/1.1\" 200",
                               "\"GET /pic.png HTTP/1.1\" 200", "\"GET /data.json HTTP/1.1\" 200"};
  for (const std::string& line : asked)
    ASSERT_TRUE(heard("processOutput", "pid", server, line)) << line << "\n" << streamed("processOutput", "pid", server);
  const std::string said = streamed("processOutput", "pid", server);
  for (const std::string& line : asked) EXPECT_EQ(said.find(line), said.rfind(line)) << line << "\n" << said;
  EXPECT_EQ(said.find("x=1"), std::string::npos) << said;

  // Without the slash after the token, the same page names its files beside the token, off the link.
  const std::string bare = origin + text(field(link, "path"));
  from = browser.events();
  navigate(bare);
  EXPECT_EQ(status_of(from, "Document", bare), 200);
  EXPECT_EQ(status_of(from, "Script", origin + "/request/preview/app.js"), 404);

  // Withdrawn, the link is refused: the browser gets a 404 for the same page.
  EXPECT_EQ(ok("expireSignedPreviewUrl", Array{text(field(link, "token"))}), Value(Null{}));
  from = browser.events();
  navigate(page);
  EXPECT_EQ(status_of(from, "Document", page), 404);
}

}  // namespace
}  // namespace velkor::testing
