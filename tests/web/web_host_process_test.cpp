// The web host as a process of its own (the probe program): curl with --path-as-is and raw sockets get
// the exact answers, a python websockets page gets the host's messages and closes, SIGINT and SIGTERM
// end the run cleanly with the caller's handlers back, and the browser opener started from PATH is
// handed the launch URL and reaped.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/bundle_fixture.h"
#include "support/process_runner.h"
#include "web/support/probe_process.h"
#include "web/support/web_host_runner.h"

namespace {

using web_fixture::ProbeProcess;

// Standard output expected from a probe whose run ended cleanly. It is compared as a whole, so an
// additional line on stdout fails the test just as a missing one does.
const std::string kRestored = "signal handlers restored\nrun status 0\n";

// Builds the small asset tree that the curl test serves. The upper-case extension in app.JS is
// deliberate: the test expects it to be typed as JavaScript all the same.
std::string asset_directory() {
  const std::string dir = fixture::scratch_directory() + "/assets";
  mkdir(dir.c_str(), 0755);
  fixture::write_text_file(dir + "/index.html", "<!doctype html><title>probe</title>\n");
  fixture::write_text_file(dir + "/app.JS", "console.log('probe');\n");
  return dir;
}

// A file that does not exist reads as "", because a stream that failed to open inserts nothing.
// The opener test relies on this when it polls for files that have not been written yet.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The status line and the body of one curl exchange ("" for both when no answer came).
struct CurlAnswer {
  int exit_status;
  // Held without its CRLF.
  std::string status_line;
  // Begins with the status line and keeps the CRLF after the last header, so a search for
  // "\r\nName: value\r\n" can match a header in any position.
  std::string headers;
  std::string body;
};

// The caller's words go after the fixed ones. Cases put the URL last, which is why it can serve as
// the failure label.
CurlAnswer curl(const std::vector<std::string>& arguments) {
  // Without --path-as-is curl would resolve "/../" itself and the host would never see it.
  // --include puts the response head on stdout ahead of the body, and --max-time limits a stuck
  // exchange to ten seconds.
  std::vector<std::string> words{"--path-as-is", "--silent", "--include", "--max-time", "10"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  const fixture::ProcessResult result = fixture::run_process("/usr/bin/curl", words);
  CurlAnswer answer{result.status, "", "", ""};
  const size_t line_end = result.out.find("\r\n");
  const size_t head_end = result.out.find("\r\n\r\n");
  // With no complete head all three texts stay empty, and only the exit status tells what
  // happened.
  if (line_end == std::string::npos || head_end == std::string::npos) return answer;
  answer.status_line = result.out.substr(0, line_end);
  // For "HTTP/1.1 200 OK\r\nA: b\r\n\r\nhi" the status line ends at 15 and the head at 21. The
  // headers are then the first 23 bytes, including the CRLF after "A: b", and the body starts at
  // 25.
  answer.headers = result.out.substr(0, head_end + 2);
  answer.body = result.out.substr(head_end + 4);
  return answer;
}

TEST(WebHostProcess, CurlGetsTheExactAnswers) {
  ProbeProcess probe({"--assets", asset_directory(), "--keep-running"});
  ASSERT_FALSE(probe.url().empty());
  const std::string base = "http://127.0.0.1:" + std::to_string(probe.port());
  const std::string t = "/" + probe.token();
  // Two different 404 bodies are told apart here. An unknown name under the token prefix gives
  // "Asset not found"; a path without that prefix gives "Not found", and the token without its
  // final slash counts as such. That is also why "/../../etc/passwd" gets a 404 while the same
  // trick behind the token gets a 400.
  const struct {
    std::vector<std::string> arguments;
    std::string status_line;
    std::string body;
  } cases[] = {
      {{probe.url()}, "HTTP/1.1 200 OK", "<!doctype html><title>probe</title>\n"},
      {{base + t + "/?from=curl"}, "HTTP/1.1 200 OK", "<!doctype html><title>probe</title>\n"},
      {{base + t + "/app.JS"}, "HTTP/1.1 200 OK", "console.log('probe');\n"},
      {{base + t + "/__qarvi/health"}, "HTTP/1.1 200 OK", "{\"status\":\"ok\",\"bridge\":\"1.0\"}\n"},
      {{base + t + "/missing.css"}, "HTTP/1.1 404 Not Found", "Asset not found\n"},
      {{base + t + "/a/../index.html"}, "HTTP/1.1 400 Bad Request", "Invalid asset path\n"},
      {{base + t + "/../" + probe.token() + "/index.html"},
       "HTTP/1.1 400 Bad Request",
       "Invalid asset path\n"},
      {{base + t + "/%2e%2e/etc/passwd"}, "HTTP/1.1 400 Bad Request", "Invalid asset path\n"},
      {{base + t + "/a//index.html"}, "HTTP/1.1 400 Bad Request", "Invalid asset path\n"},
      {{base + t + "/a\\b"}, "HTTP/1.1 400 Bad Request", "Invalid asset path\n"},
      {{base + t}, "HTTP/1.1 404 Not Found", "Not found\n"},
      {{base + "/" + std::string(64, '0') + "/"}, "HTTP/1.1 404 Not Found", "Not found\n"},
      {{base + "/../../etc/passwd"}, "HTTP/1.1 404 Not Found", "Not found\n"},
      {{"-H", "Host: evil.example", probe.url()}, "HTTP/1.1 403 Forbidden", "Host header rejected\n"},
      {{"-H", "Host: localhost:1", probe.url()}, "HTTP/1.1 403 Forbidden", "Host header rejected\n"},
      {{"-X", "POST", probe.url()}, "HTTP/1.1 405 Method Not Allowed", "Only GET is supported\n"},
      {{"--head", probe.url()}, "HTTP/1.1 405 Method Not Allowed", ""},
  };
  for (const auto& c : cases) {
    const CurlAnswer answer = curl(c.arguments);
    EXPECT_EQ(answer.status_line, c.status_line) << c.arguments.back();
    EXPECT_EQ(answer.body, c.body) << c.arguments.back();
  }
  const CurlAnswer script = curl({base + t + "/app.JS"});
  // The leading CRLF in the pattern ties the match to the start of a header line.
  EXPECT_NE(script.headers.find("\r\nContent-Type: text/javascript; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(script.headers.find("\r\nContent-Security-Policy: default-src 'self'; "), std::string::npos);
  EXPECT_NE(script.headers.find("\r\nCache-Control: no-store\r\n"), std::string::npos);
  // A 4 KiB target is closed without an answer: curl reports an empty reply.
  const CurlAnswer long_target = curl({probe.url() + std::string(4096, 'a')});
  EXPECT_EQ(long_target.exit_status, 52);
  EXPECT_EQ(long_target.status_line, "");

  // Raw sockets: a peer on 127.0.0.2 is closed at once; the request line of exactly 4 KiB is still read.
  const int foreign = web_fixture::connect_client(probe.port(), "127.0.0.2");
  ASSERT_GE(foreign, 0);
  // The request is valid in its token and Host header, so the peer address is the only reason left
  // for the empty answer.
  web_fixture::send_bytes(
      foreign, "GET " + t + "/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(probe.port()) + "\r\n\r\n");
  EXPECT_EQ(web_fixture::read_to_end(foreign), "");
  close(foreign);
  // The output is compared after finish, since the restored line belongs to the end of the run.
  EXPECT_EQ(probe.finish(SIGTERM), 0);
  EXPECT_EQ(probe.out(), kRestored);
}

// Runs the page script to its end with the port, the token and then the actions in order. Each
// call is a new process and so a new connection to the same host.
fixture::ProcessResult page(const ProbeProcess& probe, const std::vector<std::string>& actions) {
  std::vector<std::string> words{std::string(QARVI_SOURCE_DIR) + "/tests/web/ws_page.py",
                                 std::to_string(probe.port()), probe.token()};
  words.insert(words.end(), actions.begin(), actions.end());
  return fixture::run_process("/usr/bin/python3", words);
}

TEST(WebHostProcess, WebsocketsPageTalksAndShutsTheHostDown) {
  // Four pages connect one after another, so the host has to outlive the first three of them.
  ProbeProcess probe({"--echo", "--trace", "--keep-running"});
  ASSERT_FALSE(probe.url().empty());
  // An accepted page prints this before the answers to its own messages. A page refused at the
  // handshake never gets that far.
  const std::string ready = "{\"type\":\"ready\",\"bridge\":\"1.0\",\"application\":\"Probe\"}\n";
  EXPECT_EQ(page(probe, {"--origin", "http://evil.example"}).out, "refused 403\n");
  EXPECT_EQ(page(probe, {"--origin", "http://localhost:" + std::to_string(probe.port()), "hi"}).out,
            ready + "echo:hi\n");
  // 1006 is the WebSocket code a client reports when the connection ended without a close frame.
  // The message sent before the oversized one is still answered.
  EXPECT_EQ(page(probe, {"first", "oversized"}).out, ready + "echo:first\nclosed 1006\n");
  // The hello object comes back as an echo like other text, while the shutdown message gets an
  // acknowledgement of its own.
  const fixture::ProcessResult last = page(probe, {"{\"type\":\"hello\"}", "shutdown"});
  EXPECT_EQ(last.out, ready + "echo:{\"type\":\"hello\"}\n{\"type\":\"shutdown-ack\"}\n") << last.err;
  // The shutdown message ends the run by itself.
  EXPECT_EQ(probe.finish(0), 0);
  EXPECT_EQ(probe.out(), kRestored);
  // Searched for rather than compared whole, because --trace may put other lines around it.
  EXPECT_NE(probe.err().find("client rejected (YLW8006): invalid or oversized WebSocket frame\n"),
            std::string::npos);
  EXPECT_NE(probe.err().find("HTTP client rejected (YLW8005): WebSocket origin or key is invalid\n"),
            std::string::npos);
}

TEST(WebHostProcess, SignalsEndTheRunAndRestoreTheCallersHandlers) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    // A signal ends the run, so each one needs a fresh probe.
    ProbeProcess probe({"--keep-running"});
    ASSERT_FALSE(probe.url().empty());
    EXPECT_EQ(probe.finish(signal_number), 0) << signal_number;
    EXPECT_EQ(probe.out(), kRestored) << signal_number;
    // Without --trace a clean run leaves stderr empty.
    EXPECT_EQ(probe.err(), "") << signal_number;
  }
}

TEST(WebHostProcess, BrowserOpenerFromPathGetsTheLaunchUrlAndIsReaped) {
  const std::string bin = fixture::scratch_directory() + "/bin";
  mkdir(bin.c_str(), 0755);
  const std::string opener = bin + "/xdg-open";
  // The script writes its process id first, then the URL under a temporary name that it renames. A
  // rename within one directory is atomic, so a reader sees either no url file or a finished one.
  // Exit status 3 is there to be recognised in the trace at the end.
  fixture::write_text_file(opener,
                           "#!/bin/sh\n"
                           "echo $$ > \"$(dirname \"$0\")/pid\"\n"
                           "printf '%s\\n' \"$*\" > \"$(dirname \"$0\")/url.tmp\"\n"
                           "mv \"$(dirname \"$0\")/url.tmp\" \"$(dirname \"$0\")/url\"\n"
                           "exit 3\n");
  chmod(opener.c_str(), 0755);
  const char* path = std::getenv("PATH");
  // The directory goes in front of the inherited PATH, so this xdg-open is found before an
  // installed one while the script still finds dirname and mv. Only the probe's environment
  // changes.
  ProbeProcess probe({"--browser", "--trace", "--keep-running"},
                     {"PATH=" + bin + ":" + (path != nullptr ? path : "/usr/bin:/bin")});
  ASSERT_FALSE(probe.url().empty());
  // Bounded wait for the opener to have run and been reaped by the host.
  bool reaped = false;
  // At most 1000 passes with 10 ms pauses, about ten seconds.
  for (int i = 0; i < 1000 && !reaped; ++i) {
    const std::string pid = read_file(bin + "/pid");
    // Signal 0 only asks whether the process exists. A child that exited but was not waited for
    // still exists, so ESRCH means it has been reaped. The test for an empty pid must stay ahead
    // of std::stoi, which throws on an empty string.
    reaped =
        !read_file(bin + "/url").empty() && !pid.empty() && kill(std::stoi(pid), 0) != 0 && errno == ESRCH;
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(reaped);
  // The script joins all its arguments with "$*", so equality also shows that the URL was the only
  // one.
  EXPECT_EQ(read_file(bin + "/url"), probe.url() + "\n");
  EXPECT_EQ(probe.finish(SIGTERM), 0);
  EXPECT_EQ(probe.out(), kRestored);
  // The whole trace is compared, so the order counts too: started, opened, then the exit status
  // collected when the opener was reaped.
  EXPECT_EQ(probe.err(), "web host started: " + probe.url() +
                             "\ndefault browser opened using the platform launcher\n"
                             "default browser launcher exited with status 3\n");
}

}  // namespace
