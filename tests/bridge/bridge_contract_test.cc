// The built-in bridge contract: its shape and counts (a document that drifts from them fails here,
// never in a host), how it is shared, and the documents the reader refuses.
#include "bridge/contract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velkor::bridge::test {
namespace {

using C = BridgeCallConvention;

std::vector<std::string> words(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

struct GroupCase {
  C convention;
  std::vector<std::string> argument_types;
  std::string return_type;
  std::string names;  // separated by spaces
};

// The groups in document order.
const GroupCase kGroups[] = {
    {C::Sync, {"message: string"}, "void",
     "_log _error"},
    {C::Sync, {"...args: unknown[]"}, "unknown",
     "_benchNoop _benchNetTcpMetricsResetRaw _benchNetTcpMetricsSnapshotRaw"},
    {C::SyncPromise, {"request: string"}, "string | null",
     "_loadPolyfill"},
    {C::SyncPromise, {"specifier: string", "fromDir: string", "mode?: \"require\" | \"import\""}, "string | null",
     "_resolveModule _resolveModuleSync"},
    {C::SyncPromise, {"path: string"}, "string | null",
     "_loadFile _loadFileSync"},
    {C::SyncPromise, {"filename: string"}, "\"module\" | \"commonjs\" | \"json\" | null",
     "_moduleFormat"},
    {C::SyncPromise, {"requests: Array<[string, string]>"}, "Array<{ resolved: string; source: string } | null>",
     "_batchResolveModules"},
    {C::Sync, {"...args: unknown[]"}, "unknown",
     "_cryptoRandomFill _cryptoRandomUUID _cryptoHashDigest _cryptoHmacDigest _cryptoPbkdf2 _cryptoScrypt "
     "_cryptoCipheriv _cryptoDecipheriv _cryptoCipherivCreate _cryptoCipherivUpdate _cryptoCipherivFinal _cryptoSign "
     "_cryptoVerify _cryptoAsymmetricOp _cryptoCreateKeyObject _cryptoGenerateKeyPairSync _cryptoGenerateKeySync _cryptoGeneratePrimeSync "
     "_cryptoDiffieHellman _cryptoDiffieHellmanGroup _cryptoDiffieHellmanSessionCreate _cryptoDiffieHellmanSessionCall _cryptoDiffieHellmanSessionDestroy _cryptoSubtle"},
    {C::Sync, {"...args: unknown[]"}, "unknown",
     "_fsReadFile _fsWriteFile _fsReadFileBinary _fsWriteFileBinary _fsWriteFileBinaryRaw _fsReadDir "
     "_fsMkdir _fsRmdir _fsExists _fsStat _fsUnlink _fsRename "
     "_fsChmod _fsChown _fsLink _fsSymlink _fsReadlink _fsLstat "
     "_fsTruncate _fsUtimes _fsLutimes fs.openSync fs.closeSync fs.readSync "
     "_fsReadRaw fs.writeSync _fsWriteRaw _fsWritevRaw fs.fstatSync fs.futimesSync"},
    {C::Async, {"...args: unknown[]"}, "unknown",
     "_fsReadFileAsync _fsWriteFileAsync _fsReadFileBinaryAsync _fsWriteFileBinaryAsync _fsReadDirAsync _fsMkdirAsync "
     "_fsRmdirAsync _fsAccessAsync _fsStatAsync _fsUnlinkAsync _fsRenameAsync _fsChmodAsync "
     "_fsChownAsync _fsLinkAsync _fsSymlinkAsync _fsReadlinkAsync _fsLstatAsync _fsTruncateAsync "
     "_fsUtimesAsync _fsLutimesAsync"},
    {C::Sync, {"...args: unknown[]"}, "unknown",
     "_childProcessSpawnStart _childProcessPoll _childProcessStdinWrite _childProcessStdinClose _childProcessKill _processKill "
     "_processSignalState"},
    {C::SyncPromise, {"...args: unknown[]"}, "unknown",
     "_childProcessSpawnSync"},
    {C::Sync, {"...args: unknown[]"}, "unknown",
     "process.cpuUsage process.memoryUsage process.resourceUsage process.versions _vmCreateContext _vmRunInContext "
     "_vmRunInThisContext _networkHttp2ServerListenRaw _networkHttp2SessionConnectRaw _networkHttp2SessionRequestRaw _networkHttp2SessionSettingsRaw _networkHttp2SessionSetLocalWindowSizeRaw "
     "_networkHttp2SessionGoawayRaw _networkHttp2SessionCloseRaw _networkHttp2SessionDestroyRaw _networkHttp2ServerPollRaw _networkHttp2SessionPollRaw _networkHttp2StreamRespondRaw "
     "_networkHttp2StreamPushStreamRaw _networkHttp2StreamWriteRaw _networkHttp2StreamEndRaw _networkHttp2StreamCloseRaw _networkHttp2StreamPauseRaw _networkHttp2StreamResumeRaw "
     "_networkHttp2StreamRespondWithFileRaw _networkHttp2ServerRespondRaw _networkHttpServerRespondRaw _networkHttpServerRequestRaw _upgradeSocketWriteRaw _upgradeSocketEndRaw "
     "_upgradeSocketDestroyRaw _networkDnsLookupSyncRaw _netSocketConnectRaw _netSocketPollRaw _netSocketReadRaw _netSocketSetNoDelayRaw "
     "_netSocketSetKeepAliveRaw _netSocketWriteRaw _netSocketEndRaw _netSocketDestroyRaw _netSocketUpgradeTlsRaw _netSocketGetTlsClientHelloRaw "
     "_netSocketTlsQueryRaw _tlsGetCiphersRaw _netReserveTcpPortRaw _netReleaseTcpPortRaw _netServerListenRaw _netServerAcceptRaw "
     "_dgramSocketCreateRaw _dgramSocketBindRaw _dgramSocketRecvRaw _dgramSocketSendRaw _dgramSocketCloseRaw _dgramSocketAddressRaw "
     "_dgramSocketSetBufferSizeRaw _dgramSocketGetBufferSizeRaw _sqliteConstantsRaw _sqliteDatabaseOpenRaw _sqliteDatabaseCloseRaw _sqliteDatabaseExecRaw "
     "_sqliteDatabaseQueryRaw _sqliteDatabasePrepareRaw _sqliteDatabaseLocationRaw _sqliteDatabaseCheckpointRaw _sqliteStatementRunRaw _sqliteStatementGetRaw "
     "_sqliteStatementAllRaw _sqliteStatementColumnsRaw _sqliteStatementSetReturnArraysRaw _sqliteStatementSetReadBigIntsRaw _sqliteStatementSetAllowBareNamedParametersRaw _sqliteStatementSetAllowUnknownNamedParametersRaw "
     "_sqliteStatementFinalizeRaw _kernelStdioWriteRaw _kernelPollRaw _kernelIsattyRaw _kernelTtySizeRaw _ptySetRawMode"},
    {C::Async, {"specifier: string", "referrer: string"}, "Record<string, unknown> | null",
     "_dynamicImport"},
    {C::Async, {"delayMs: number"}, "void",
     "_scheduleTimer"},
    {C::Sync, {"request: unknown"}, "unknown",
     "_pythonRpc"},
    {C::Sync, {"maxBytes: number", "timeoutMs: number"}, "string | null",
     "_pythonStdinRead"},
    {C::Sync, {"...args: unknown[]"}, "unknown",
     "_kernelStdinReadRaw"},
    {C::Async, {}, "{ done: boolean; dataBase64?: string }",
     "_kernelStdinRead"},
    {C::Async, {"...args: unknown[]"}, "unknown",
     "_networkDnsLookupRaw _networkDnsResolveRaw _networkHttpServerListenRaw _networkHttpServerCloseRaw _networkHttpServerWaitRaw _networkHttp2ServerCloseRaw "
     "_networkHttp2ServerWaitRaw _networkHttp2SessionWaitRaw _netSocketWaitConnectRaw _netServerCloseRaw"},
};

const std::string_view kWithoutDispatch[] = {
    "process.cpuUsage", "process.memoryUsage", "process.resourceUsage", "process.versions", "_vmCreateContext",
    "_vmRunInContext",  "_vmRunInThisContext", "_dynamicImport",        "_pythonRpc",       "_pythonStdinRead",
};

const std::string_view kTranslated[] = {
    "_fsReadFileBinary", "_fsReadFileBinaryAsync", "_fsWriteFileBinary", "_fsWriteFileBinaryAsync"};

// Every method the contract fixes: the entries outside the families whose methods are free, and the
// file-system entries that share a method or bear their own method as name.
const std::pair<std::string_view, std::string_view> kFixedMethods[] = {
    {"_batchResolveModules", "__batch_resolve_modules"},
    {"_benchNetTcpMetricsResetRaw", "__bench.net_tcp_metrics_reset"},
    {"_benchNetTcpMetricsSnapshotRaw", "__bench.net_tcp_metrics_snapshot"},
    {"_benchNoop", "__bench.noop"},
    {"_childProcessKill", "child_process.kill"},
    {"_childProcessPoll", "child_process.poll"},
    {"_childProcessSpawnStart", "child_process.spawn"},
    {"_childProcessSpawnSync", "child_process.spawn_sync"},
    {"_childProcessStdinClose", "child_process.close_stdin"},
    {"_childProcessStdinWrite", "child_process.write_stdin"},
    {"_log", "__log"},
    {"_error", "__log"},
    {"_kernelIsattyRaw", "__kernel_isatty"},
    {"_kernelPollRaw", "__kernel_poll"},
    {"_kernelStdinRead", "__kernel_stdin_read"},
    {"_kernelStdinReadRaw", "__kernel_stdin_read"},
    {"_kernelStdioWriteRaw", "__kernel_stdio_write"},
    {"_kernelTtySizeRaw", "__kernel_tty_size"},
    {"_loadFile", "__load_file"},
    {"_loadFileSync", "__load_file"},
    {"_loadPolyfill", "__load_polyfill"},
    {"_moduleFormat", "__module_format"},
    {"_networkDnsLookupRaw", "dns.lookup"},
    {"_networkDnsLookupSyncRaw", "dns.lookup"},
    {"_networkDnsResolveRaw", "dns.resolve"},
    {"_processKill", "process.kill"},
    {"_processSignalState", "process.signal_state"},
    {"_ptySetRawMode", "__pty_set_raw_mode"},
    {"_resolveModule", "__resolve_module"},
    {"_resolveModuleSync", "__resolve_module"},
    {"_scheduleTimer", "__schedule_timer"},
    {"_tlsGetCiphersRaw", "tls.get_ciphers"},
    {"_fsReadFile", "fs.readFileSync"},
    {"_fsReadFileBinary", "fs.readFileSync"},
    {"_fsReadFileAsync", "fs.promises.readFile"},
    {"_fsReadFileBinaryAsync", "fs.promises.readFile"},
    {"_fsWriteFile", "fs.writeFileSync"},
    {"_fsWriteFileBinary", "fs.writeFileSync"},
    {"_fsWriteFileBinaryRaw", "fs.writeFileSync"},
    {"_fsWriteFileAsync", "fs.promises.writeFile"},
    {"_fsWriteFileBinaryAsync", "fs.promises.writeFile"},
    {"fs.readSync", "fs.readSync"},
    {"_fsReadRaw", "fs.readSync"},
    {"fs.writeSync", "fs.writeSync"},
    {"_fsWriteRaw", "fs.writeSync"},
    {"fs.openSync", "fs.openSync"},
    {"fs.closeSync", "fs.closeSync"},
    {"fs.fstatSync", "fs.fstatSync"},
    {"fs.futimesSync", "fs.futimesSync"},
};

// Run first, so that the threads race for the first parse.
TEST(BridgeContract, FirstUseFromManyThreadsYieldsOneSharedContract) {
  std::vector<const BridgeContract*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = &bridge_contract(); });
  for (std::thread& t : threads) t.join();
  for (const BridgeContract* c : seen) EXPECT_EQ(c, seen[0]);
  EXPECT_EQ(&bridge_contract(), seen[0]);
}

TEST(BridgeContract, VersionIsOneAndIsWhatAuthenticationSends) {
  EXPECT_EQ(bridge_contract().version, 1u);
  EXPECT_EQ(bridge_version(), 1u);
}

TEST(BridgeContract, BuiltInTextIsTabIndentedAndEndsInANewline) {
  const std::string_view text = detail::contract_text();
  ASSERT_TRUE(text.starts_with("{\n\t\"version\": 1,\n")) << text.substr(0, 40);
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_FALSE(text.ends_with("\n\n"));
  EXPECT_EQ(text.find('\0'), std::string_view::npos);
  EXPECT_EQ(text.find("\n "), std::string_view::npos) << "a line indented with spaces";
  EXPECT_EQ(text.find('\r'), std::string_view::npos);
}

TEST(BridgeContract, GroupsHaveTheirConventionsSignaturesAndNamesInOrder) {
  const BridgeContract& contract = bridge_contract();
  ASSERT_EQ(contract.groups.size(), std::size(kGroups));
  std::size_t total = 0;
  for (std::size_t i = 0; i < std::size(kGroups); ++i) {
    const BridgeContractGroup& got = contract.groups[i];
    const GroupCase& want = kGroups[i];
    EXPECT_EQ(got.convention, want.convention) << "group " << i + 1;
    EXPECT_EQ(got.argument_types, want.argument_types) << "group " << i + 1;
    EXPECT_EQ(got.return_type, want.return_type) << "group " << i + 1;
    EXPECT_EQ(got.names, words(want.names)) << "group " << i + 1;
    total += got.names.size();
  }
  EXPECT_EQ(total, 188u);
}

TEST(BridgeContract, NoNameIsInTwoGroups) {
  std::set<std::string> names;
  std::size_t total = 0;
  for (const BridgeContractGroup& g : bridge_contract().groups) {
    names.insert(g.names.begin(), g.names.end());
    total += g.names.size();
  }
  EXPECT_EQ(names.size(), total);
}

TEST(BridgeContract, EveryNameButTenHasADispatchEntry) {
  const BridgeContract& contract = bridge_contract();
  EXPECT_EQ(contract.dispatch.size(), 178u);
  std::set<std::string_view> without(std::begin(kWithoutDispatch), std::end(kWithoutDispatch));
  std::set<std::string_view> named;
  for (const BridgeContractGroup& g : contract.groups)
    for (const std::string& name : g.names) {
      named.insert(name);
      EXPECT_EQ(contract.dispatch.contains(name), !without.contains(name)) << name;
    }
  for (std::string_view name : kWithoutDispatch) EXPECT_TRUE(named.contains(name)) << name << " is in no group";
  for (const auto& [name, target] : contract.dispatch) EXPECT_TRUE(named.contains(name)) << name << " is in no group";
}

TEST(BridgeContract, DispatchMethodsAreTheFixedOnesAndOtherwiseDistinct) {
  const auto& dispatch = bridge_contract().dispatch;
  for (const auto& [name, method] : kFixedMethods) {
    auto it = dispatch.find(std::string(name));
    ASSERT_NE(it, dispatch.end()) << name;
    EXPECT_EQ(it->second.method, method) << name;
  }
  std::map<std::string, int> uses;
  for (const auto& [name, target] : dispatch) ++uses[target.method];
  EXPECT_EQ(uses.size(), 166u);
  // The only methods shared are among the fixed ones.
  std::set<std::string_view> fixed;
  for (const auto& [name, method] : kFixedMethods) fixed.insert(method);
  for (const auto& [method, count] : uses)
    if (count > 1) EXPECT_TRUE(fixed.contains(method)) << method << " is shared " << count << " times";
  // A method equal to its own name is one of the four fixed so.
  for (const auto& [name, target] : dispatch)
    if (name == target.method)
      EXPECT_TRUE(name == "fs.openSync" || name == "fs.closeSync" || name == "fs.fstatSync" || name == "fs.futimesSync" ||
                  name == "fs.readSync" || name == "fs.writeSync")
          << name;
}

TEST(BridgeContract, ExactlyFourEntriesTranslateTheirArguments) {
  std::vector<std::string> translated;
  for (const auto& [name, target] : bridge_contract().dispatch)
    if (target.translate_args) translated.push_back(name);
  std::vector<std::string> want(std::begin(kTranslated), std::end(kTranslated));
  std::ranges::sort(want);
  EXPECT_EQ(translated, want);
}

TEST(BridgeContract, MethodsBeginWithTheirModules) {
  const std::pair<std::string_view, std::size_t> kPrefixes[] = {
      {"fs.", 50},  {"net.", 47},    {"crypto.", 24}, {"sqlite.", 17}, {"dgram.", 8},
      {"child_process.", 6}, {"dns.", 3}, {"process.", 2}, {"tls.", 1}, {"__", 20}, {"__bench.", 3},
  };
  for (const auto& [prefix, want] : kPrefixes) {
    std::size_t got = 0;
    for (const auto& [name, target] : bridge_contract().dispatch) got += target.method.starts_with(prefix);
    EXPECT_EQ(got, want) << prefix;
  }
  // Nothing else: the module prefixes and "__" cover every entry once.
  std::size_t covered = 0;
  for (const auto& [name, target] : bridge_contract().dispatch) {
    std::string_view m = target.method;
    covered += m.starts_with("__") || m.starts_with("fs.") || m.starts_with("net.") || m.starts_with("crypto.") ||
               m.starts_with("sqlite.") || m.starts_with("dgram.") || m.starts_with("child_process.") ||
               m.starts_with("dns.") || m.starts_with("process.") || m.starts_with("tls.");
  }
  EXPECT_EQ(covered, 178u);
}

TEST(BridgeContract, DispatchIteratesInKeyOrderNotDocumentOrder) {
  const auto& dispatch = bridge_contract().dispatch;
  ASSERT_FALSE(dispatch.empty());
  EXPECT_EQ(dispatch.begin()->first, "_batchResolveModules");
  EXPECT_EQ(dispatch.rbegin()->first, "fs.writeSync");
  // The document lists "_log" first; in key order the underscored names all come before "fs.".
  EXPECT_NE(dispatch.begin()->first, "_log");
  bool past_underscores = false;
  for (const auto& [name, target] : dispatch) {
    if (!name.starts_with('_')) past_underscores = true;
    else EXPECT_FALSE(past_underscores) << name << " after a name without an underscore";
  }
}

// --- the reader ----------------------------------------------------------------------------------

constexpr std::string_view kSmall = R"({
  "version": 7, "extra": [1, 2],
  "groups": [{"convention": "syncPromise", "argumentTypes": ["a: string"], "returnType": "void",
              "names": ["_b", "_a"], "note": {}}],
  "dispatch": {"_b": {"method": "m.b", "translateArgs": true, "x": null},
               "_a": {"method": "m.a", "translateArgs": false}}
})";

TEST(BridgeContractReader, ReadsEveryFieldAndIgnoresUnknownKeys) {
  Result<BridgeContract> c = parse_bridge_contract(kSmall);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->version, 7u);
  ASSERT_EQ(c->groups.size(), 1u);
  EXPECT_EQ(c->groups[0].convention, C::SyncPromise);
  EXPECT_EQ(c->groups[0].argument_types, std::vector<std::string>{"a: string"});
  EXPECT_EQ(c->groups[0].return_type, "void");
  EXPECT_EQ(c->groups[0].names, (std::vector<std::string>{"_b", "_a"}));
  ASSERT_EQ(c->dispatch.size(), 2u);
  EXPECT_EQ(c->dispatch.begin()->first, "_a");
  EXPECT_EQ(c->dispatch.at("_a").method, "m.a");
  EXPECT_FALSE(c->dispatch.at("_a").translate_args);
  EXPECT_EQ(c->dispatch.at("_b").method, "m.b");
  EXPECT_TRUE(c->dispatch.at("_b").translate_args);
}

TEST(BridgeContractReader, ReadsEachConventionBySpelling) {
  const std::pair<std::string_view, C> kCases[] = {{"sync", C::Sync}, {"async", C::Async}, {"syncPromise", C::SyncPromise}};
  for (const auto& [spelling, want] : kCases) {
    std::string text = R"({"version": 1, "dispatch": {}, "groups": [{"convention": ")" + std::string(spelling) +
                       R"(", "argumentTypes": [], "returnType": "", "names": []}]})";
    Result<BridgeContract> c = parse_bridge_contract(text);
    ASSERT_TRUE(c) << spelling << ": " << c.error().text();
    EXPECT_EQ(c->groups.at(0).convention, want) << spelling;
  }
}

TEST(BridgeContractReader, RefusesInvalidDocuments) {
  const std::string group = R"({"convention": "sync", "argumentTypes": [], "returnType": "void", "names": []})";
  const std::string target = R"({"method": "m", "translateArgs": false})";
  const struct {
    std::string_view what;
    std::string text;
    std::string_view error;  // a part of the reader's description
  } kCases[] = {
      {"version twice", R"({"version": 1, "version": 1, "groups": [], "dispatch": {}})", "duplicate field `version`"},
      {"group key twice",
       R"({"version": 1, "dispatch": {}, "groups": [{"convention": "sync", "convention": "async", "argumentTypes": [], "returnType": "", "names": []}]})",
       "duplicate field `convention`"},
      {"version missing", R"({"groups": [], "dispatch": {}})", "missing field `version`"},
      {"groups missing", R"({"version": 1, "dispatch": {}})", "missing field `groups`"},
      {"dispatch missing", R"({"version": 1, "groups": []})", "missing field `dispatch`"},
      {"argumentTypes missing",
       R"({"version": 1, "dispatch": {}, "groups": [{"convention": "sync", "returnType": "", "names": []}]})",
       "missing field `argumentTypes`"},
      {"translateArgs missing", R"({"version": 1, "groups": [], "dispatch": {"_a": {"method": "m"}}})",
       "missing field `translateArgs`"},
      {"unknown convention",
       R"({"version": 1, "dispatch": {}, "groups": [{"convention": "promise", "argumentTypes": [], "returnType": "", "names": []}]})",
       "unknown variant `promise`"},
      {"convention in another case",
       R"({"version": 1, "dispatch": {}, "groups": [{"convention": "SyncPromise", "argumentTypes": [], "returnType": "", "names": []}]})",
       "unknown variant `SyncPromise`"},
      {"version beyond 32 bits", R"({"version": 4294967296, "groups": [], "dispatch": {}})", "u32"},
      {"negative version", R"({"version": -1, "groups": [], "dispatch": {}})", "u32"},
      {"version as a double", R"({"version": 1.0, "groups": [], "dispatch": {}})", "u32"},
      {"translateArgs as text", R"({"version": 1, "groups": [], "dispatch": {"_a": {"method": "m", "translateArgs": "false"}}})",
       "a boolean"},
      {"names not a list",
       R"({"version": 1, "dispatch": {}, "groups": [{"convention": "sync", "argumentTypes": [], "returnType": "", "names": "_a"}]})",
       "a sequence"},
      {"not an object", "[]", "struct BridgeContract"},
      {"trailing text", R"({"version": 1, "groups": [], "dispatch": {}} x)", "syntax error"},
      {"dispatch name twice",
       R"({"version": 1, "groups": [], "dispatch": {"_a": )" + target + R"(, "_b": )" + target + R"(, "_a": )" + target + "}}",
       "duplicate field `_a`"},
      {"dispatch name twice, the contract as an array of its fields",
       R"([1, [], {"_a": )" + target + R"(, "_a": )" + target + "}]", "duplicate field `_a`"},
  };
  // The same documents without their fault read, so each case fails for its own reason.
  ASSERT_TRUE(parse_bridge_contract(R"({"version": 4294967295, "groups": [)" + group + R"(], "dispatch": {"_a": )" + target + R"(, "_b": )" + target + "}}"));
  ASSERT_TRUE(parse_bridge_contract(R"([1, [], {"_a": )" + target + R"(, "_b": )" + target + "}]"));
  for (const auto& c : kCases) {
    Result<BridgeContract> got = parse_bridge_contract(c.text);
    ASSERT_FALSE(got) << c.what;
    EXPECT_NE(got.error().text().find(c.error), std::string::npos) << c.what << ": " << got.error().text();
  }
}

}  // namespace
}  // namespace velkor::bridge::test
