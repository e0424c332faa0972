/*
 * Checks the exact strings a ClientError gives: text(), the quoted debug() form and the shorter
 * batch_message(). It then follows a failure along its path: from_transport or rejected makes the
 * ClientError, into_error turns it into a general Error, context() puts words in front, and
 * ClientError::from finds the typed error again. The comparisons are of whole strings, so a
 * changed word, quote or space in a message fails here.
 */
#include "client/error.h"

#include <gtest/gtest.h>

namespace velkor::client {
namespace {

using namespace client_error;

TEST(ClientError, EachKindHasItsTextAndDebugForm) {
  const std::tuple<ClientError, std::string, std::string> cases[] = {
      {PathNotAbsolute{"a"}, "Path must be absolute: a", "PathNotAbsolute(\"a\")"},
      {PathNotNormalized{"/a/../b"}, "Path must be normalized: /a/../b", "PathNotNormalized(\"/a/../b\")"},
      {PathReadOnly{"/proc"}, "Path is read-only: /proc", "PathReadOnly(\"/proc\")"},
      {ProcessNotFound{42}, "Process not found: 42", "ProcessNotFound(42)"},
      {ShellNotFound{"shell-1"}, "shell not found: shell-1", "ShellNotFound(\"shell-1\")"},
      {SessionNotFound{"s"}, "session not found: s", "SessionNotFound(\"s\")"},
      {Kernel{"ENOENT", "ENOENT: no such file or directory"}, "kernel error [ENOENT]: ENOENT: no such file or directory",
       "Kernel { code: \"ENOENT\", message: \"ENOENT: no such file or directory\" }"},
      {InvalidSchedule{"x"}, "invalid schedule: x", "InvalidSchedule(\"x\")"},
      {PastSchedule{"y"}, "schedule is in the past: y", "PastSchedule(\"y\")"},
      {Transport{sidecar::codec_error::InvalidRequestId{}}, "transport error: protocol request identifiers must be non-zero",
       "Transport(InvalidRequestId)"},
      {Sidecar{"sidecar transport closed"}, "sidecar error: sidecar transport closed", "Sidecar(\"sidecar transport closed\")"},
  };
  for (const auto& [error, text, debug] : cases) {
    EXPECT_EQ(error.text(), text);
    EXPECT_EQ(error.debug(), debug);
  }
}

TEST(ClientError, BatchMessagesLeaveOutACodeTheMessageAlreadyBegins) {
  // The code is left out where the message begins with that exact code and a colon right after it.
  // "EIO failed" has no colon there and becomes "EIO: EIO failed", and "eio" does not match "EIO".
  // An empty code follows the same rule: ":x" already begins with nothing and a colon, while "x"
  // becomes ": x". A kind without a code gives its plain text().
  const std::pair<ClientError, std::string> cases[] = {
      {Kernel{"ENOENT", "ENOENT: no such file or directory"}, "ENOENT: no such file or directory"},
      {Kernel{"ENOENT", "no such file"}, "ENOENT: no such file"},
      {Kernel{"EIO", "EIO"}, "EIO: EIO"},
      {Kernel{"EIO", "EIO failed"}, "EIO: EIO failed"},
      {Kernel{"eio", "EIO: x"}, "eio: EIO: x"},
      {Kernel{"", ":x"}, ":x"},
      {Kernel{"", "x"}, ": x"},
      {ProcessNotFound{42}, "Process not found: 42"},
  };
  for (const auto& [error, message] : cases) EXPECT_EQ(error.batch_message(), message) << error.debug();
}

TEST(ClientError, TransportFailuresKeepTheirTextAndTheChainShowsItOnce) {
  const auto protocol = sidecar_client::TransportError::protocol(sidecar::codec_error::InvalidRequestId{});
  const auto sidecar = sidecar_client::TransportError::sidecar("x");
  EXPECT_EQ(ClientError::from_transport(protocol).text(), protocol.text());
  EXPECT_EQ(ClientError::from_transport(sidecar).text(), "sidecar error: x");
  EXPECT_EQ(ClientError::rejected({"EPERM", "no"}).text(), "kernel error [EPERM]: no");

  Error chain = ClientError::from_transport(protocol).into_error();
  chain.context("read file");
  EXPECT_EQ(chain.text(), "read file: transport error: protocol request identifiers must be non-zero");
  // A context on top does not hide the typed error. An Error made from bare text yields null
  // instead, so the pointer has to be tested before kind() is read.
  const ClientError* found = ClientError::from(chain);
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(std::holds_alternative<Transport>(found->kind()));
  EXPECT_EQ(ClientError::from(Error("plain")), nullptr);
}

}  // namespace
}  // namespace velkor::client
