// `ziruzed serve` under real clients: curl (HTTP/1.0 and 1.1, HEAD, large bodies, several URLs on one
// command line), a strict HTTP/1.1 client (python3's h11) over a table of good and malformed requests,
// openssl s_client for the TLS versions and renegotiation, certificates out of their validity dates,
// wrk under load (the summary counts what wrk counted), slowhttptest's slowloris clients beside a
// client that must still be served, and nginx balancing one wrk run over two serve processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "net/support/local_tools.h"
#include "net/support/server_process.h"
#include "support/bundle_fixture.h"
#include "support/process_runner.h"

namespace {

using net_fixture::BackendSummary;
using net_fixture::read_text;
using net_fixture::ServeProcess;

const std::string kPrograms = std::string(QARVI_SOURCE_DIR) + "/tests/net/programs/";

class BackendTools : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixture::scratch_directory();
    application_ =
        fixture::write_source_module(dir_ + "/shop.qbc", read_text(kPrograms + "backend_shop.qarvi"));
  }

  // A configuration file `name` holding a [server] section with `settings`, then the shop's routes.
  std::string config(const std::string& name, const std::string& settings) const {
    return fixture::write_text_file(
        dir_ + "/" + name, "[server]\nport = 0\n" + settings + read_text(kPrograms + "backend_shop.conf"));
  }

  static fixture::ProcessResult curl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"-sS", "--max-time", "10"});
    return fixture::run_process("/usr/bin/curl", arguments);
  }

  std::string dir_, application_;
};

const char kItem[] = R"({"id":"7","q":"a b","tags":["new","sale"],"price":12.5})";

TEST_F(BackendTools, CurlGetsEveryVersionMethodAndSize) {
  ServeProcess server(dir_, application_, config("server.conf", "workers = 2\n"));
  ASSERT_NE(server.port(), 0);
  const std::string url = server.url();
  fixture::write_text_file(dir_ + "/accepted.bin", std::string(786432, 'b'));  // max_body_bytes
  fixture::write_text_file(dir_ + "/refused.bin", std::string(786433, 'b'));
  const std::string code = " %{http_code}";
  const struct {
    std::vector<std::string> arguments;
    std::string out;
  } cases[] = {
      {{"--http1.0", url + "/hello", "-w", code}, "hi 200"},
      {{"--http1.1", url + "/items/7?q=a+b", "-w", code}, std::string(kItem) + " 200"},
      {{"-I", url + "/items/7?q=a+b", "-w", "%{size_download}"},
       "HTTP/1.1 200 OK\r\nServer: Qarvi/0.29.0\r\nConnection: close\r\nContent-Length: " +
           std::to_string(sizeof kItem - 1) + "\r\nContent-Type: application/json; charset=utf-8\r\n\r\n0"},
      // Every answer closes its connection, so curl opens one for each of the three.
      {{url + "/hello", url + "/hello", url + "/hello", "-w", " %{num_connects}"}, "hi 1hi 1hi 1"},
      {{"-i", url + "/empty", "-w", "%{size_download}"},
       "HTTP/1.1 204 No Content\r\nServer: Qarvi/0.29.0\r\nConnection: close\r\nContent-Length: 0\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\n0"},
      {{"-o", dir_ + "/download", url + "/download", "-w", "%{size_download}" + code}, "1048576 200"},
      {{"-H", "Expect:", "--data-binary", "@" + dir_ + "/accepted.bin", url + "/count", "-w", code},
       R"({"bytes":786432,"json":null} 201)"},
      {{"-H", "Content-Type: application/json", "--data", R"({"k":[1,2]})", url + "/count", "-w", code},
       R"({"bytes":11,"json":{"k":[1,2]}} 201)"},
      // curl waits for "100 Continue" before a large body; the answer comes at once.
      {{"--data-binary", "@" + dir_ + "/refused.bin", url + "/count", "-w", code},
       R"({"error":"payload_too_large","request_id":"ID"} 413)"},
      {{"-H", "Host:", url + "/hello", "-w", code}, R"({"error":"bad_request","request_id":"ID"} 400)"},
      {{"--http1.0", "-H", "Host:", url + "/hello", "-w", code}, "hi 200"},
      {{"-X", "DELETE", url + "/hello", "-w", code},
       R"({"error":"method_not_allowed","request_id":"ID"} 405)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    const fixture::ProcessResult r = curl(c.arguments);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string out = r.out;
    const size_t id = out.find("\"request_id\":\"");
    if (id != std::string::npos) out.replace(id + 14, out.find('"', id + 14) - id - 14, "ID");
    EXPECT_EQ(out, c.out);
  }
  const std::string download = read_text(dir_ + "/download");
  std::string expected;
  while (expected.size() < 1048576) expected += "0123456789abcdef";
  EXPECT_TRUE(download == expected) << "the download differs from the handler's text";
  EXPECT_EQ(server.terminate(), 0);
}

// A case of the strict client: the request's bytes and the answer as the client prints it.
struct Exchange {
  const char* method;
  std::string raw;
  std::string answer;  // [status, error text or body]
  bool half_close = false;
};

std::string hex(const std::string& bytes) {
  std::string text;
  char two[3];
  for (unsigned char byte : bytes) {
    std::snprintf(two, sizeof two, "%02x", byte);
    text += two;
  }
  return text;
}

std::string headers(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "X-" + std::to_string(i) + ": v\r\n";
  return text;
}

TEST_F(BackendTools, StrictClientFindsEveryAnswerWellFramed) {
  ServeProcess server(dir_, application_, config("server.conf", "workers = 4\nread_timeout_ms = 300\n"));
  ASSERT_NE(server.port(), 0);
  const std::string host = "Host: h\r\n";
  const std::string get = "GET /hello HTTP/1.1\r\n";
  const std::string post = "POST /count HTTP/1.1\r\n" + host;
  const std::vector<Exchange> cases = {
      {"GET", get + host + "\r\n", R"([200, "hi"])"},
      {"GET", "GET /hello HTTP/1.0\r\n\r\n", R"([200, "hi"])"},
      {"HEAD", "HEAD /hello HTTP/1.1\r\n" + host + "\r\n", R"([200, ""])"},
      {"HEAD", "HEAD /nowhere HTTP/1.1\r\n" + host + "\r\n", R"([404, ""])"},
      {"GET", "GET /empty HTTP/1.1\r\n" + host + "\r\n", R"([204, ""])"},
      {"GET", "GET //items///7/?q=a+b HTTP/1.1\r\n" + host + "\r\n",
       "[200, \"" +
           std::string(R"({\"id\":\"7\",\"q\":\"a b\",\"tags\":[\"new\",\"sale\"],\"price\":12.5})") + "\"]"},
      {"POST", post + "Content-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}",
       R"([201, "{\"bytes\":7,\"json\":{\"a\":1}}"])"},
      {"POST", post + "Content-Length: 5\r\nContent-Length: 5\r\n\r\n12345",
       R"([201, "{\"bytes\":5,\"json\":null}"])"},
      {"POST", "POST /broken HTTP/1.1\r\n" + host + "Content-Length: 1\r\n\r\nx",
       R"([500, "internal_server_error"])"},
      {"GET", "GET /nowhere HTTP/1.1\r\n" + host + "\r\n", R"([404, "not_found"])"},
      {"GET", "GET /items/%00 HTTP/1.1\r\n" + host + "\r\n", R"([404, "not_found"])"},
      {"GET", "GET /" + std::string(8191, 'a') + " HTTP/1.1\r\n" + host + "\r\n", R"([404, "not_found"])"},
      {"DELETE", "DELETE /hello HTTP/1.1\r\n" + host + "\r\n", R"([405, "method_not_allowed"])"},
      {"GET", "get /hello HTTP/1.1\r\n" + host + "\r\n", R"([400, "bad_request"])"},
      {"GET", "GET * HTTP/1.1\r\n" + host + "\r\n", R"([400, "bad_request"])"},
      {"GET", "GET http://h/hello HTTP/1.1\r\n" + host + "\r\n", R"([400, "bad_request"])"},
      {"GET", "GET /hello#top HTTP/1.1\r\n" + host + "\r\n", R"([400, "bad_request"])"},
      {"GET", "GET /" + std::string(8192, 'a') + " HTTP/1.1\r\n" + host + "\r\n", R"([400, "bad_request"])"},
      {"GET", "GET /hello HTTP/1.2\r\n" + host + "\r\n", R"([400, "bad_request"])"},
      {"GET", get + "\r\n", R"([400, "bad_request"])"},
      {"GET", get + host + host + "\r\n", R"([400, "bad_request"])"},
      {"GET", get + "Host:\r\n\r\n", R"([400, "bad_request"])"},
      {"GET", get + host + "NoColon\r\n\r\n", R"([400, "bad_request"])"},
      {"GET", get + host + "X: a\r\n folded\r\n\r\n", R"([400, "bad_request"])"},
      {"GET", get + host + std::string("X: a\0b\r\n\r\n", 10), R"([400, "bad_request"])"},
      {"GET", get + host + "X: a\x01z\r\n\r\n", R"([400, "bad_request"])"},
      {"GET", get + host + "X: a\x7fz\r\n\r\n", R"([400, "bad_request"])"},
      {"POST", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n123456", R"([400, "bad_request"])"},
      {"POST", post + "Content-Length: 5x\r\n\r\n12345", R"([400, "bad_request"])"},
      {"POST", post + "Content-Length: 67108865\r\n\r\n", R"([400, "bad_request"])"},
      {"POST", post + "Content-Length: 786433\r\n\r\n", R"([413, "payload_too_large"])"},
      {"GET", get + host + "X: " + std::string(140000, 'v') + "\r\n\r\n", R"([413, "payload_too_large"])"},
      {"POST", post + "Content-Type: application/json\r\nContent-Length: 1\r\n\r\n{",
       R"([400, "invalid_json"])"},
      {"POST", post + "Transfer-Encoding: identity\r\n\r\n", R"([501, "unsupported_transfer_encoding"])"},
      {"GET", get + host + headers(127) + "\r\n", R"([200, "hi"])"},  // 128 header lines are stored
      {"GET", get + host + headers(128) + "\r\n", R"([500, "internal_server_error"])"},
      {"GET", "GET /items/7?a=%00 HTTP/1.1\r\n" + host + "\r\n", R"([500, "internal_server_error"])"},
      {"GET", get + host, R"([400, "bad_request"])", true},  // the peer ends before the empty line
      {"GET", get + host, R"([408, "request_timeout"])"},
  };
  std::string file = "[";
  for (const Exchange& c : cases) {
    file += std::string(file.size() > 1 ? "," : "") + "{\"method\":\"" + c.method + "\",\"hex\":\"" +
            hex(c.raw) + "\",\"half_close\":" + (c.half_close ? "true" : "false") + "}";
  }
  fixture::write_text_file(dir_ + "/cases.json", file + "]");
  const fixture::ProcessResult r = fixture::run_process(
      "/usr/bin/python3",
      {QARVI_SOURCE_DIR "/tests/net/h11_client.py", std::to_string(server.port()), dir_ + "/cases.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  size_t line_start = 0;
  for (const Exchange& c : cases) {
    const size_t line_end = r.out.find('\n', line_start);
    ASSERT_NE(line_end, std::string::npos) << "no answer for " << c.raw.substr(0, 80);
    EXPECT_EQ(r.out.substr(line_start, line_end - line_start), c.answer) << c.raw.substr(0, 120);
    line_start = line_end + 1;
  }
  EXPECT_EQ(server.terminate(), 0);
}

// openssl s_client with `arguments` against the server, its standard input `input` (a pipe held open
// until the client ends by itself, at most ten seconds). The output, or "<not ended>".
std::string s_client(const std::string& dir, uint16_t port, std::vector<std::string> arguments,
                     const std::string& input) {
  static int count = 0;
  const std::string log = dir + "/s_client." + std::to_string(++count);
  arguments.insert(arguments.begin(),
                   {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port)});
  net_fixture::ChildProcess client;
  int writer = -1;
  if (!client.start(arguments, log, dir, &writer)) return "<not started>";
  const bool written = write(writer, input.data(), input.size()) == static_cast<ssize_t>(input.size());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (client.running() && std::chrono::steady_clock::now() < deadline) {
    const timespec pause{0, 5 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  close(writer);
  const bool ended = !client.running();
  client.stop(SIGKILL, 5000);
  return written && ended ? read_text(log) : "<not ended>";
}

TEST_F(BackendTools, TlsTakesVersionsFromOnePointTwoAndRefusesRenegotiation) {
  const std::string& certificates = net_fixture::certificate_directory();
  ASSERT_FALSE(certificates.empty());
  ServeProcess server(
      dir_, application_,
      config("tls.conf", "workers = 2\ntls_certificate_file = " + certificates +
                             "/server.pem\ntls_private_key_file = " + certificates + "/server.key\n"));
  ASSERT_NE(server.port(), 0);
  const std::vector<std::string> verify = {
      "-CAfile", certificates + "/ca.pem", "-verify_return_error", "-servername", "localhost", "-ign_eof"};
  const std::string request = "GET /hello HTTP/1.0\r\n\r\n";
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    std::vector<std::string> arguments = verify;
    arguments.push_back(version);
    const std::string out = s_client(dir_, server.port(), arguments, request);
    EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("Protocol  : TLSv1.") + version[6]), std::string::npos) << out;
    EXPECT_NE(out.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4, 2), "hi") << out;
  }
  // The client's own default would refuse TLS 1.1 before the server could.
  const std::string old =
      s_client(dir_, server.port(), {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0", "-ign_eof"}, request);
  EXPECT_NE(old.find("alert protocol version"), std::string::npos) << old;
  EXPECT_EQ(old.find("HTTP/1.1"), std::string::npos) << old;
  // "R" on its own line asks s_client to renegotiate; the server refuses and the client gives up.
  const std::string renegotiated = s_client(dir_, server.port(), {"-tls1_2"}, "R\n");
  EXPECT_NE(renegotiated.find("RENEGOTIATING"), std::string::npos) << renegotiated;
  EXPECT_NE(renegotiated.find("no renegotiation"), std::string::npos) << renegotiated;

  const fixture::ProcessResult r =
      curl({"--cacert", certificates + "/ca.pem", server.url() + "/items/7?q=a+b"});
  EXPECT_EQ(r.out, kItem) << r.err;
  EXPECT_EQ(server.terminate(), 0);
  const BackendSummary summary = server.summary();
  EXPECT_TRUE(summary.found) << server.log();
  // The TLS 1.1 client and the renegotiating one are client errors; the second's request was cut off
  // on a failed TLS session, so its error answer cannot be written either.
  EXPECT_EQ(summary.completed, 3u) << server.log();
  EXPECT_EQ(summary.client_errors, 2u);
  EXPECT_EQ(summary.server_errors, 1u);
}

TEST_F(BackendTools, CertificatesOutsideTheirDatesStopTheStart) {
  const struct {
    const char* name;
    const char* not_before;
    const char* not_after;
  } cases[] = {
      {"expired", "20200101000000Z", "20200102000000Z"},
      {"future", "20990101000000Z", "20990102000000Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(net_fixture::make_dated_certificate(dir_, c.name, c.not_before, c.not_after));
    const std::string file = config(std::string(c.name) + ".conf",
                                    "tls_certificate_file = " + dir_ + "/" + c.name +
                                        ".pem\ntls_private_key_file = " + dir_ + "/" + c.name + ".key\n");
    const fixture::ProcessResult r = fixture::run_process(
        fixture::ziruzed_path(), {"serve", application_, "--config", file, "--ready-file", dir_ + "/ready"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.err,
        "qarvi backend: TLS certificate is expired, not yet valid, or has invalid validity dates; renew "
        "it before starting [QBE1512]\n");
    EXPECT_FALSE(std::ifstream(dir_ + "/ready").good()) << "no ready file without a server";
  }
}

// Under load nothing is lost: the server completed exactly the requests wrk counted, every one a
// success, and every connection it accepted is accounted for.
TEST_F(BackendTools, SummaryCountsWhatWrkCounted) {
  constexpr int kConnections = 4, kEach = 100;
  // More workers than connections: the connection each stopped wrk thread leaves open holds a worker
  // until wrk ends, and must not delay the others.
  ServeProcess server(dir_, application_, config("load.conf", "workers = 8\n"));
  ASSERT_NE(server.port(), 0);
  uint64_t counted = 0;
  for (const char* path : {"/hello", "/items/7?q=a+b"}) {
    const net_fixture::WrkTotals wrk = net_fixture::run_wrk(dir_, server.url() + path, kConnections, kEach);
    ASSERT_TRUE(wrk.ran) << wrk.output;
    EXPECT_EQ(wrk.requests, uint64_t{kConnections} * kEach) << wrk.output;
    EXPECT_EQ(wrk.non_success, 0u) << wrk.output;
    EXPECT_EQ(wrk.socket_errors, 0u) << wrk.output;
    counted += wrk.requests;
  }
  ASSERT_EQ(server.terminate(), 0);
  const BackendSummary summary = server.summary();
  ASSERT_TRUE(summary.found) << server.log();
  EXPECT_EQ(summary.completed, counted);
  EXPECT_EQ(summary.rejected, 0u);
  EXPECT_EQ(summary.accepted, summary.completed + summary.client_errors);
  // The client errors are the connections wrk opened without a request: one per run to try the
  // address and one per stopped thread.
  EXPECT_LE(summary.client_errors, 2u * (kConnections + 1)) << server.log();
}

TEST_F(BackendTools, SlowlorisClientsDoNotStopOthers) {
  ServeProcess server(dir_, application_, config("slow.conf", "workers = 8\nread_timeout_ms = 250\n"));
  ASSERT_NE(server.port(), 0);
  // 100 connections opened at 25 a second, each sending a header line every second and never ending
  // its head, for five seconds.
  net_fixture::ChildProcess attack;
  ASSERT_TRUE(attack.start({"slowhttptest", "-H", "-c", "100", "-r", "25", "-i", "1", "-l", "5", "-p", "2",
                            "-u", server.url() + "/hello"},
                           dir_ + "/slowhttptest.log", dir_));
  // Another client asks again and again while the attack lasts; each of its requests is answered.
  int probes = 0, served = 0;
  for (; probes < 2000 && attack.running(); ++probes) {
    const fixture::ProcessResult r = curl({"--max-time", "5", server.url() + "/hello"});
    if (r.status == 0 && r.out == "hi") ++served;
  }
  EXPECT_FALSE(attack.running()) << "slowhttptest ran past its five seconds";
  EXPECT_EQ(attack.stop(SIGTERM, 10000), 0) << read_text(dir_ + "/slowhttptest.log");
  EXPECT_GT(probes, 0);
  EXPECT_EQ(served, probes);
  ASSERT_EQ(server.terminate(), 0);
  const BackendSummary summary = server.summary();
  ASSERT_TRUE(summary.found);
  EXPECT_GE(summary.completed, static_cast<uint64_t>(served));  // slowhttptest's own probes complete too
  EXPECT_GE(summary.client_errors, 50u) << "the slow clients were cut off: " << server.log();
}

TEST_F(BackendTools, NginxBalancesOneWrkRunOverTwoServeProcesses) {
  constexpr int kConnections = 8, kEach = 100;
  ServeProcess first(dir_, application_, config("first.conf", "workers = 4\n"));
  ServeProcess second(dir_, application_, config("second.conf", "workers = 4\n"));
  ASSERT_NE(first.port(), 0);
  ASSERT_NE(second.port(), 0);
  net_fixture::NginxProcess nginx(
      dir_, "  upstream qarvi_app {\n    server 127.0.0.1:" + std::to_string(first.port()) +
                ";\n    server 127.0.0.1:" + std::to_string(second.port()) +
                ";\n  }\n  server {\n    listen 127.0.0.1:{port};\n    location / {\n"
                "      proxy_pass http://qarvi_app;\n      proxy_http_version 1.1;\n"
                "      proxy_set_header Host $host;\n    }\n  }\n");
  ASSERT_NE(nginx.port(), 0);
  const net_fixture::WrkTotals wrk = net_fixture::run_wrk(
      dir_, "http://127.0.0.1:" + std::to_string(nginx.port()) + "/items/7?q=a+b", kConnections, kEach);
  ASSERT_TRUE(wrk.ran) << wrk.output;
  ASSERT_EQ(first.terminate(), 0);
  ASSERT_EQ(second.terminate(), 0);
  const BackendSummary a = first.summary(), b = second.summary();
  ASSERT_TRUE(a.found && b.found);
  EXPECT_EQ(wrk.requests, uint64_t{kConnections} * kEach) << wrk.output;
  EXPECT_EQ(wrk.non_success, 0u) << wrk.output << nginx.error_log();
  EXPECT_EQ(wrk.socket_errors, 0u) << wrk.output;
  EXPECT_EQ(a.completed + b.completed, wrk.requests);
  EXPECT_GT(a.completed, 0u);
  EXPECT_GT(b.completed, 0u);
  for (const BackendSummary& s : {a, b}) {
    EXPECT_EQ(s.accepted, s.completed);
    EXPECT_EQ(s.client_errors + s.server_errors + s.rejected, 0u);
  }
}

}  // namespace
