#include "fakes/recording_host.h"
#include "shell/dispatch.h"
#include "support/invoke.h"
#include "support/loopback_server.h"
#include "support/process.h"
#include "support/service_standin.h"
#include "support/temp_dir.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>

namespace quarvane {
namespace {

using testing::http_reply;
using testing::LoopbackConnection;
using testing::LoopbackServer;
using testing::ReceivedRequest;
using testing::RefusedPort;
using testing::ServiceStandin;
using testing::TempDir;

// Dispatches one call as the page makes it and waits for its answer: "ok JSON" or "error TEXT".
std::string call_command(std::string const& name, nlohmann::json args) {
    testing::AnswerSlot slot;
    // A truthy result means the call was handed back unanswered, so there is nothing to wait for.
    if (dispatch_command(testing::make_call(name, std::move(args), slot)))
        return "(declined)";
    return testing::answer_line(slot.wait());
}

nlohmann::json groups_args(std::string const& base_url, std::string const& token) {
    return {{"baseUrl", base_url}, {"token", token}};
}

nlohmann::json preview_args(std::string const& base_url, std::string const& token, std::string const& path) {
    return {{"baseUrl", base_url}, {"token", token}, {"path", path}};
}

// A small raid night: two pulls in one zone, a kill and a wipe, with CRLF line ends.
std::string raid_log() {
    std::string const lines[] = {
        "3/14/2025 19:58:01.112-4  "
        "COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.1.0,PROJECT_ID,1",
        "3/14/2025 19:58:01.112-4  ZONE_CHANGE,2769,\"Liberation of Undermine\",16",
        "3/14/2025 19:58:01.112-4  MAP_CHANGE,2406,\"Liberation of Undermine\",-1.0,1.0,-1.0,1.0",
        "3/14/2025 20:05:10.500-4  ENCOUNTER_START,3009,\"Vexie and the Geargrinders\",16,20,2769",
        "3/14/2025 20:05:11.020-4  SPELL_DAMAGE,Player-1403-0A5B6C7D,\"Olìve-Nordrassil\",0x511,0x0,"
        "Creature-0-3133-2769-24865-225821-000217417B,\"Geargrinder Biker\",0x10a48,0x0,1464,\"Shadow "
        "Bolt\",0x20,Creature-0-3133-2769-24865-225821-000217417B,0000000000000000,93,100,0,0,0,-1,0,0,0,1.0,"
        "2.0,2406,3.1,80,48213,37102,-1,32,0,0,0,nil,nil,nil",
        "3/14/2025 20:09:10.500-4  ENCOUNTER_END,3009,\"Vexie and the Geargrinders\",16,20,1,240000",
        "3/14/2025 20:15:00.250-4  ENCOUNTER_START,3010,\"Cauldron of Carnage\",16,20,2769",
        "3/14/2025 20:19:00.000-4  ENCOUNTER_END,3010,\"Cauldron of Carnage\",16,20,0,239750",
    };
    // Every line, the last included, ends in CRLF, so the file the commands read and upload keeps
    // those line ends.
    std::string text;
    for (auto const& line : lines)
        text += line + "\r\n";
    return text;
}

// 2025-03-15 00:05:10.500 and 00:15:00.250 UTC, the log's times at offset -4.
constexpr char const* RaidPreview =
    R"({"fights":[{"kill":true,"name":"Vexie and the Geargrinders","startTime":1741997110500},)"
    R"({"kill":false,"name":"Cauldron of Carnage","startTime":1741997700250}],"ok":true,)"
    R"("zones":[{"startTimes":[1741997110500,1741997700250],"zone":"Liberation of Undermine"}]})";

TEST(ServiceCommands, AreServedAsTasksThatAnswerArgumentErrorsThemselves) {
    struct Row {
        char const* name;
        char const* args;
        char const* want;
    };
    // Known commands are always run as tasks, so bad arguments come back as the task's own answer
    // naming the key at fault; a JSON array counts as missing every key, and a null is a type
    // error rather than a missing key.
    constexpr Row rows[] = {
        {"list_groups", "{}",
         "error invalid args `baseUrl` for command `list_groups`: command list_groups missing required key "
         "baseUrl"},
        {"list_groups", R"({"baseUrl":"http://127.0.0.1:1","token":null})",
         "error invalid args `token` for command `list_groups`: invalid type: null, expected a string"},
        {"list_groups", R"([1])",
         "error invalid args `baseUrl` for command `list_groups`: command list_groups missing required key "
         "baseUrl"},
        {"preview_log", R"({"token":"t","path":"/x","baseUrl":5})",
         "error invalid args `baseUrl` for command `preview_log`: invalid type: integer `5`, expected a "
         "string"},
        {"preview_log", R"({"baseUrl":"http://127.0.0.1:1","token":"t"})",
         "error invalid args `path` for command `preview_log`: command preview_log missing required key "
         "path"},
        {"preview_log", R"({"baseUrl":"http://127.0.0.1:1","path":"/x"})",
         "error invalid args `token` for command `preview_log`: command preview_log missing required key "
         "token"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string{row.name} + " " + row.args);
        EXPECT_EQ(call_command(row.name, nlohmann::json::parse(row.args)), row.want);
    }
    // Command names must match exactly, case included, or dispatch declines the call.
    EXPECT_EQ(call_command("list_groupz", {}), "(declined)");
    EXPECT_EQ(call_command("preview_loG", {}), "(declined)");
}

TEST(ListGroups, GetsTheGroupsAddressWithTheBearerToken) {
    // The server gives every request the same reply and records each one it receives.
    LoopbackServer server{LoopbackServer::replying(
        [](ReceivedRequest const&) { return http_reply(200, R"({"ok":true,"groups":[]})"); })};
    struct Row {
        std::string base_url, token, authorization_line;
    };
    // Trailing slashes on the base URL collapse into the single slash of the target, and the token
    // is copied verbatim into the header, whether empty or wrapped in spaces with a tab inside.
    std::vector<Row> const rows = {
        {server.base_url(), "tok", "\r\nAuthorization: Bearer tok\r\n"},
        {server.base_url() + "///", "tok", "\r\nAuthorization: Bearer tok\r\n"},
        {server.base_url() + "/", "", "\r\nAuthorization: Bearer \r\n"},
        {server.base_url(), " a\tb ", "\r\nAuthorization: Bearer  a\tb \r\n"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].base_url + " [" + rows[i].token + "]");
        EXPECT_EQ(call_command("list_groups", groups_args(rows[i].base_url, rows[i].token)),
                  R"(ok {"groups":[],"ok":true})");
        auto const requests = server.requests();
        // requests() keeps every request made so far, so row i's request sits at index i.
        ASSERT_EQ(requests.size(), i + 1);
        EXPECT_EQ(requests[i].method, "GET");
        EXPECT_EQ(requests[i].target, "/api/uploader/groups");
        EXPECT_NE(requests[i].head.find(rows[i].authorization_line), std::string::npos) << requests[i].head;
        EXPECT_TRUE(requests[i].body.empty());
    }
}

TEST(PreviewLog, PostsTheWholeLogGzippedWithTheBearerToken) {
    LoopbackServer server{LoopbackServer::replying(
        [](ReceivedRequest const&) { return http_reply(200, R"({"ok":true,"fights":[]})"); })};
    TempDir dir;
    std::string const log = raid_log();
    auto const path = dir.write("WoWCombatLog-031425_195801.txt", log);
    // A base URL ending in two slashes still posts to the plain preview target.
    EXPECT_EQ(call_command("preview_log", preview_args(server.base_url() + "//", "tok", path)),
              R"(ok {"fights":[],"ok":true})");
    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto const& received = requests[0];
    EXPECT_EQ(received.method, "POST");
    EXPECT_EQ(received.target, "/api/uploader/preview");
    // The body goes with a Content-Length that matches its size and without chunked transfer
    // encoding.
    EXPECT_EQ(received.header("Content-Length"), std::to_string(received.body.size()));
    EXPECT_FALSE(received.header("Transfer-Encoding"));
    auto const authorization = received.head.find("\r\nAuthorization: Bearer tok\r\n");
    auto const content_type = received.head.find("\r\nContent-Type: application/gzip\r\n");
    ASSERT_NE(authorization, std::string::npos) << received.head;
    ASSERT_NE(content_type, std::string::npos) << received.head;
    // The bearer header must come before the content type in the request head.
    EXPECT_LT(authorization, content_type);
    ASSERT_GE(received.body.size(), 18u);
    // The body must be at least 18 bytes long and start with this exact ten-byte header.
    EXPECT_EQ(received.body.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
    // gzip -dc unpacks the body from standard input; the result must equal the log byte for byte,
    // CRLFs included, so the whole file was sent.
    auto const unpacked = testing::run_process({"gzip", "-dc"}, received.body);
    EXPECT_EQ(unpacked.exit_code, 0) << unpacked.err;
    EXPECT_TRUE(unpacked.out == log);
}

// The HTTP status and content type never decide the answer: a body that parses as JSON is answered
// ok and re-serialised, and anything else gives a decoding error.
TEST(ServiceCommands, AnswerTheReplysJsonWhateverTheStatus) {
    struct Row {
        int status;
        std::string content_type, body, want;
    };
    // A repeated key keeps its last value and keys come out sorted, so {"z":1,"a":2,"z":3} becomes
    // {"a":2,"z":3}; 2.50 loses its trailing zero, and a number past the unsigned 64-bit range
    // becomes a double; a trailing newline is accepted but trailing text is not.
    std::vector<Row> const rows = {
        {401, "application/json", R"({"ok":false,"message":"Your sign-in has expired."})",
         R"(ok {"message":"Your sign-in has expired.","ok":false})"},
        {500, "text/html", "<!doctype html><html><body>Internal Server Error</body></html>",
         "error error decoding response body"},
        {200, "application/json", "null", "ok null"},
        {200, "application/json", "", "error error decoding response body"},
        {200, "application/json", "{\"ok\":true,\"groups\":[{\"id\":1,\"name\":\"A\"}]}\n",
         R"(ok {"groups":[{"id":1,"name":"A"}],"ok":true})"},
        {404, "application/json", R"({"z":1,"a":2,"z":3})", R"(ok {"a":2,"z":3})"},
        {200, "text/plain", "[1, 2.50, 18446744073709551616]", "ok [1,2.5,1.8446744073709552e+19]"},
        {200, "application/json", "{\"ok\":true} trailing", "error error decoding response body"},
        {502, "application/json", "\"Bad gateway\"", "ok \"Bad gateway\""},
    };
    TempDir dir;
    auto const path = dir.write("WoWCombatLog.txt", raid_log());
    for (auto const& row : rows) {
        SCOPED_TRACE(std::to_string(row.status) + " " + row.body);
        // A new server per row, so its request count covers only this row's two calls.
        LoopbackServer server{LoopbackServer::replying(
            [&](ReceivedRequest const&) { return http_reply(row.status, row.body, row.content_type); })};
        EXPECT_EQ(call_command("list_groups", groups_args(server.base_url(), "tok")), row.want);
        EXPECT_EQ(call_command("preview_log", preview_args(server.base_url(), "tok", path)), row.want);
        EXPECT_EQ(server.requests().size(), 2u);
    }
}

// Every row must fail before connecting, since the server may see no connection at all.
TEST(ServiceCommands, SendNothingWhenTheRequestCannotBeFormed) {
    LoopbackServer server{
        LoopbackServer::replying([](ReceivedRequest const&) { return http_reply(200, "{}"); })};
    TempDir dir;
    auto const path = dir.write("WoWCombatLog.txt", raid_log());
    struct Row {
        std::string base_url, token, path, want;
    };
    // Base URLs without a scheme or host and tokens holding a line break, CR LF or DEL cannot form
    // a request; a missing file or a directory fails when preview_log reads it, with the OS error
    // text and number.
    std::vector<Row> const rows = {
        {"/", "tok", path, "error builder error"},
        {"///", "tok", path, "error builder error"},
        {"", "tok", path, "error builder error"},
        {"127.0.0.1:" + std::to_string(server.port()), "tok", path, "error builder error"},
        {server.base_url(), "tok\n", path, "error builder error"},
        {server.base_url(), "a\r\nX-Injected: 1", path, "error builder error"},
        {server.base_url(), "tok\x7f", path, "error builder error"},
        {server.base_url(), "tok", (dir.path() / "missing.txt").string(),
         "error No such file or directory (os error 2)"},
        {server.base_url(), "tok", dir.str(), "error Is a directory (os error 21)"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.base_url + " [" + row.token + "] " + row.path);
        // list_groups reads no file, so the file rows apply only to preview_log.
        bool const reads_the_file = row.want.find("os error") != std::string::npos;
        if (!reads_the_file) {
            EXPECT_EQ(call_command("list_groups", groups_args(row.base_url, row.token)), row.want);
        }
        EXPECT_EQ(call_command("preview_log", preview_args(row.base_url, row.token, row.path)), row.want);
    }
    EXPECT_EQ(server.connections(), 0u);
}

TEST(ServiceCommands, NameTheAddressWhenTheServiceCannotBeReached) {
    RefusedPort refused;
    TempDir dir;
    auto const path = dir.write("WoWCombatLog.txt", raid_log());
    // The error quotes the full request URL; a trailing slash on the base still yields a single
    // one.
    EXPECT_EQ(call_command("list_groups", groups_args(refused.base_url() + "/", "tok")),
              "error error sending request for url (" + refused.base_url() + "/api/uploader/groups)");
    EXPECT_EQ(call_command("preview_log", preview_args(refused.base_url(), "tok", path)),
              "error error sending request for url (" + refused.base_url() + "/api/uploader/preview)");
    // A .invalid host never resolves, so this also fails at sending.
    EXPECT_EQ(call_command("list_groups", groups_args("http://unreachable.invalid", "tok")),
              "error error sending request for url (http://unreachable.invalid/api/uploader/groups)");

    // Redirecting each request to its own target makes an endless loop, which the client ends with
    // a redirect error naming the command's URL.
    LoopbackServer looping{LoopbackServer::replying([](ReceivedRequest const& request) {
        return http_reply(302, "", "", {"Location: " + request.target});
    })};
    EXPECT_EQ(call_command("list_groups", groups_args(looping.base_url(), "tok")),
              "error error following redirect for url (" + looping.base_url() + "/api/uploader/groups)");
    EXPECT_EQ(call_command("preview_log", preview_args(looping.base_url(), "tok", path)),
              "error error following redirect for url (" + looping.base_url() + "/api/uploader/preview)");
}

TEST(ServiceCommands, RunTogetherWithoutWaitingForEachOther) {
    // Each reply echoes the request target, so every slot can be matched to its own command.
    LoopbackServer server{LoopbackServer::replying_together(3, [](ReceivedRequest const& request) {
        return http_reply(200, "{\"path\":\"" + request.target + "\"}");
    })};
    TempDir dir;
    auto const path = dir.write("WoWCombatLog.txt", raid_log());
    testing::AnswerSlot slots[3];
    // All three calls are dispatched, each taken as a task, before any answer is awaited.
    ASSERT_FALSE(dispatch_command(
        testing::make_call("preview_log", preview_args(server.base_url(), "a", path), slots[0])));
    ASSERT_FALSE(
        dispatch_command(testing::make_call("list_groups", groups_args(server.base_url(), "b"), slots[1])));
    ASSERT_FALSE(
        dispatch_command(testing::make_call("list_groups", groups_args(server.base_url(), "c"), slots[2])));
    EXPECT_EQ(testing::answer_line(slots[0].wait()), R"(ok {"path":"/api/uploader/preview"})");
    EXPECT_EQ(testing::answer_line(slots[1].wait()), R"(ok {"path":"/api/uploader/groups"})");
    EXPECT_EQ(testing::answer_line(slots[2].wait()), R"(ok {"path":"/api/uploader/groups"})");
    // Three connections, one per call, and one delivery per slot.
    EXPECT_EQ(server.connections(), 3u);
    for (auto& slot : slots)
        EXPECT_EQ(slot.deliveries(), 1);
}

TEST(ServiceCommands, AnswerTheStandinThroughInvoke) {
    ServiceStandin standin{{"--token", "standin-token"}};
    TempDir dir;
    auto const path = dir.write("WoWCombatLog-031425_195801.txt", raid_log());
    using Lines = std::vector<std::string>;
    // invoke_lines runs the invoke program as a separate process and returns its output lines;
    // exactly one line is expected per command.
    EXPECT_EQ(
        testing::invoke_lines("preview_log", preview_args(standin.base_url(), "standin-token", path).dump()),
        Lines{std::string{"ok "} + RaidPreview});
    EXPECT_EQ(
        testing::invoke_lines("list_groups", groups_args(standin.base_url() + "/", "standin-token").dump()),
        Lines{R"(ok {"groups":[{"guildName":"Stand-in Guild","id":1,"isDefault":true,"name":"Main raid"},)"
              R"({"guildName":"","id":2,"isDefault":false,"name":"Alt night"}],"ok":true})"});
    // A wrong or empty token gets a JSON refusal, which the command passes on as an ok answer.
    Lines const expired{R"(ok {"message":"Your sign-in has expired. Please sign in again.","ok":false})"};
    EXPECT_EQ(testing::invoke_lines("list_groups", groups_args(standin.base_url(), "other").dump()), expired);
    EXPECT_EQ(testing::invoke_lines("list_groups", groups_args(standin.base_url(), "").dump()), expired);
    EXPECT_EQ(testing::invoke_lines("preview_log", preview_args(standin.base_url(), "other", path).dump()),
              expired);
}

TEST(ServiceCommands, AnswerTheStandinsFailureSwitches) {
    ServiceStandin standin;
    TempDir dir;
    auto const path = dir.write("WoWCombatLog.txt", raid_log());
    std::string const groups_url = standin.base_url() + "/api/uploader/groups";
    struct Row {
        char const* fault;
        std::string groups, preview;
    };
    // Non-JSON replies give a decoding error and a closed connection a sending error; the slow
    // switch still lets both commands succeed, and a status switch limited to the preview path
    // leaves list_groups working.
    std::vector<Row> const rows = {
        {"status:500", "error error decoding response body", "error error decoding response body"},
        {"status:401", "error error decoding response body", "error error decoding response body"},
        {"empty", "error error decoding response body", "error error decoding response body"},
        {"short", "error error decoding response body", "error error decoding response body"},
        {"close", "error error sending request for url (" + groups_url + ")",
         "error error sending request for url (" + standin.base_url() + "/api/uploader/preview)"},
        {"slow:0.2", "ok", std::string{"ok "} + RaidPreview},
        {"status:503@/api/uploader/preview", "ok", "error error decoding response body"},
        {"none", "ok", std::string{"ok "} + RaidPreview},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.fault);
        standin.set_fault(row.fault);
        auto const groups = call_command("list_groups", groups_args(standin.base_url(), "standin-token"));
        // Where the row expects ok, the groups answer is checked only for its ok prefix.
        EXPECT_EQ(row.groups == "ok" ? groups.substr(0, 2) : groups, row.groups);
        EXPECT_EQ(call_command("preview_log", preview_args(standin.base_url(), "standin-token", path)),
                  row.preview);
    }
}

TEST(ServiceCommands, GoThroughTheProxyOfTheEnvironment) {
    LoopbackServer proxy{LoopbackServer::replying(
        [](ReceivedRequest const&) { return http_reply(200, R"({"via":"proxy"})"); })};
    // With http_proxy set to the loopback server, the request for the .invalid host reaches the
    // proxy instead of failing to resolve.
    auto const lines = testing::invoke_lines(
        "list_groups", groups_args("http://service.invalid", "tok").dump(),
        {"http_proxy=" + proxy.base_url(), "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"});
    EXPECT_EQ(lines, std::vector<std::string>{R"(ok {"via":"proxy"})"});
    auto const requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Through a plain HTTP proxy the request target is the absolute URL, and the bearer header
    // still goes with it.
    EXPECT_EQ(requests[0].target, "http://service.invalid/api/uploader/groups");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
}

// The trust for TLS comes from the system's store, or from SSL_CERT_FILE or SSL_CERT_DIR.
TEST(ServiceCommands, VerifyTheServicesCertificate) {
    TempDir dir;
    auto const openssl = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "openssl");
        auto const output = testing::run_process(args);
        ASSERT_EQ(output.exit_code, 0) << output.err;
    };
    std::string const ca_key = dir.str() + "/ca.key", ca_cert = dir.str() + "/ca.pem";
    std::string const key = dir.str() + "/service.key", request = dir.str() + "/service.csr";
    std::string const cert = dir.str() + "/service.pem", extensions = dir.str() + "/service.ext";
    dir.write("service.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                             "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_cert, "-days",
             "2", "-subj", "/CN=Quarvane Test CA"});
    // A CA of the same name that signed nothing here.
    std::string const other_ca = dir.str() + "/other-ca.pem";
    openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.str() + "/other-ca.key", "-out",
             other_ca, "-days", "2", "-subj", "/CN=Quarvane Test CA"});
    openssl(
        {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", request, "-subj", "/CN=127.0.0.1"});
    openssl({"x509", "-req", "-in", request, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial", "-out",
             cert, "-days", "2", "-extfile", extensions});
    std::filesystem::create_directories(dir.path() / "trusted");
    std::filesystem::copy_file(ca_cert, dir.path() / "trusted" / "ca.pem");
    // openssl rehash adds the hash-named links that let the folder serve as SSL_CERT_DIR.
    openssl({"rehash", (dir.path() / "trusted").string()});

    ServiceStandin standin{{"--tls-cert", cert, "--tls-key", key}};
    ASSERT_TRUE(standin.base_url().starts_with("https://127.0.0.1:"));
    std::string const args = groups_args(standin.base_url(), "standin-token").dump();
    // An untrusted certificate surfaces as the same sending error as a refused connection.
    std::string const refused =
        "error error sending request for url (" + standin.base_url() + "/api/uploader/groups)";
    struct Row {
        char const* label;
        std::vector<std::string> environment;
        bool trusted;
    };
    // Trust comes only from pointing SSL_CERT_FILE or SSL_CERT_DIR at the signing CA; the system
    // store, empty settings and the same-named CA that signed nothing all fail.
    std::vector<Row> const rows = {
        {"file", {"SSL_CERT_FILE=" + ca_cert, "SSL_CERT_DIR"}, true},
        {"folder", {"SSL_CERT_FILE", "SSL_CERT_DIR=" + (dir.path() / "trusted").string()}, true},
        {"system store", {"SSL_CERT_FILE", "SSL_CERT_DIR"}, false},
        {"empty settings", {"SSL_CERT_FILE=", "SSL_CERT_DIR="}, false},
        {"another store", {"SSL_CERT_FILE=" + other_ca, "SSL_CERT_DIR"}, false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.label);
        auto environment = row.environment;
        for (char const* proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            environment.emplace_back(proxy);
        auto const lines = testing::invoke_lines("list_groups", args, environment);
        ASSERT_EQ(lines.size(), 1u);
        if (row.trusted)
            EXPECT_TRUE(lines[0].starts_with(R"(ok {"groups":[{"guildName":"Stand-in Guild")")) << lines[0];
        else
            EXPECT_EQ(lines[0], refused);
    }
}

} // namespace
} // namespace quarvane
