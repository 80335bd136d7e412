// `ziruzed serve` end to end: a compiled application behind a configuration with port 0, started as a
// child process, waited on through its ready file, asked over real sockets, stopped with SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bundle_fixture.h"
#include "support/process_runner.h"

namespace {

using namespace std::chrono_literals;

// Runs the real server as a child process and compares its answers, log and exit status with exact
// texts. SetUp writes this application and its configuration into a scratch directory, and start()
// forks the server and polls the ready file until it holds the address, from which the port is
// read. A test then sends requests through ask(), which reads until the server closes the
// connection, and calls terminate() before it checks the final log. pid_ ties these steps
// together: it is positive only while there is a child to signal and reap.
const char kApplication[] =
    "MODULE shop VERSION \"1.0.0\"\n"
    "EXPORT FUNCTION GetItem\nEXPORT FUNCTION SayHello\nEXPORT FUNCTION EarlyAnswer\nEXPORT FUNCTION "
    "NoContent\n"
    "EXPORT FUNCTION Broken\nEXPORT FUNCTION Slow\n"
    "FUNCTION GetItem(request)\n"
    "  RETURN {\"Status\": 201, \"Json\": {\"id\": request[\"Params\"][\"id\"], \"q\": "
    "request[\"Query\"][\"q\"]}}\n"
    "ENDFUNC\n"
    "FUNCTION SayHello()\n  RETURN \"hi\"\nENDFUNC\n"
    "FUNCTION EarlyAnswer(request)\n  RETURN {\"Status\": 101}\nENDFUNC\n"
    "FUNCTION NoContent(request)\n  RETURN {\"Status\": 204, \"Body\": \"gone\"}\nENDFUNC\n"
    "FUNCTION Broken(request)\n  RETURN 1 / request[\"Body\"]\nENDFUNC\n"
    "FUNCTION Slow(request)\n  LOCAL total, i\n  total = 0\n  ? \"slow request started\"\n"
    "  FOR i = 1 TO 400000\n    total = total + 1\n  NEXT\n  RETURN total\nENDFUNC\n";

// Port 0 lets the system pick a free port, which is why the tests learn it from the ready file.
// The trickling test relies on both the two workers and the 500 ms read time-out. SayHello takes
// no argument, so its route says parameters = 0.
const char kConfig[] =
    "[server]\nport = 0\nworkers = 2\nread_timeout_ms = 500\n"
    "[route show]\nmethod = GET\npath = /items/:id\nhandler = GetItem\n"
    "[route hello]\nmethod = GET\npath = /hello\nhandler = SayHello\nparameters = 0\n"
    "[route early]\nmethod = GET\npath = /early\nhandler = EarlyAnswer\n"
    "[route empty]\nmethod = GET\npath = /empty\nhandler = NoContent\n"
    "[route fails]\nmethod = POST\npath = /fails\nmodule = shop\nhandler = Broken\n"
    "[route slow]\nmethod = GET\npath = /slow\nhandler = Slow\n";

// A file that does not exist reads as an empty string. The polling loops depend on that, as does
// the check that the ready file is gone.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class BackendServe : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixture::scratch_directory();
    application_ = fixture::write_source_module(dir_ + "/shop.qbc", kApplication);
    // No --config is passed: the server finds this file because it lies beside the application.
    fixture::write_text_file(dir_ + "/server.conf", kConfig);
    ready_ = dir_ + "/ready";
    log_ = dir_ + "/log";
    start({application_, "--ready-file", ready_});
  }

  // Acts only when a test ended with the server still running. The waitpid after the kill keeps
  // the child from staying behind as a zombie.
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Leaves pid_, url_ and port_ set for a running server, or fails with the log as the message.
  // url_ must be empty on entry, because the wait below ends at once when it already holds an
  // address. The wait lasts at most 1000 rounds of 10 ms, about 10 seconds.
  void start(const std::vector<std::string>& arguments) {
    std::vector<std::string> words = {fixture::ziruzed_path(), "serve"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    const std::vector<std::string> environment = fixture::child_environment();
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      // Descriptor 2 goes to the log file, where the tests look for the server's messages. O_TRUNC
      // gives a second start a fresh log.
      const int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(log, 2);
      std::vector<char*> argv, envp;
      // These pointers borrow from `words` and `environment`, which stay alive until execve
      // replaces the process.
      for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
      for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
      argv.push_back(nullptr);
      envp.push_back(nullptr);
      if (chdir("/") != 0) _exit(126);  // the configuration is found beside the application
      execve(argv[0], argv.data(), envp.data());
      // Reached only when execve fails. _exit skips the exit handlers and stream buffers that the
      // child inherited from the test runner, which would otherwise run twice.
      _exit(127);
    }
    for (int i = 0; i < 1000 && url_.empty(); ++i) {
      const std::string line = read_file(ready_);
      // The newline marks a complete line. A file caught half written is ignored and read again in
      // the next round.
      if (!line.empty() && line.back() == '\n') url_ = line;
      if (!url_.empty()) break;
      int status = 0;
      // A server that has already exited will not write the file, so polling stops. This call has
      // reaped it, and setting pid_ to -1 keeps a later signal from reaching an unrelated process.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(url_.rfind("http://127.0.0.1:", 0), 0u) << read_file(log_);
    port_ = static_cast<uint16_t>(std::stoi(url_.substr(17)));
  }

  int connect_client() const {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A receive gives up after 5 seconds, so a server that never answers or closes fails the test
    // instead of hanging it.
    timeval limit{5, 0};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return socket;
  }

  // Takes the socket over and closes it. The server closes after its answer, so the end of the
  // stream is the end of the answer. An error or time-out also ends the loop, and the shortened
  // text then fails the comparison.
  static std::string read_all(int socket) {
    std::string all;
    char buffer[4096];
    for (int rounds = 0; rounds < 10000; ++rounds) {
      const ssize_t n = recv(socket, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      all.append(buffer, static_cast<size_t>(n));
    }
    close(socket);
    return all;
  }

  std::string ask(const std::string& request) const {
    const int socket = connect_client();
    // MSG_NOSIGNAL turns a connection that the server has closed into a failed send; SIGPIPE would
    // end the whole test program.
    EXPECT_EQ(send(socket, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    return read_all(socket);
  }

  // Stops the server with SIGTERM; its exit status.
  int terminate() {
    // A server that never started, or was already reaped, has no pid: kill(-1) would signal every
    // process of the user.
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = -1;
    // Polls for up to about 10 seconds rather than blocking in waitpid, so a server that ignores
    // the signal cannot hang the run.
    for (int i = 0; i < 1000; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // A death by signal is reported as 128 plus its number, as shells do: SIGKILL, number 9,
        // gives 137, which no check here mistakes for a clean 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    // pid_ stays set here, so TearDown still kills the child.
    return -1;
  }

  std::string dir_, application_, ready_, log_, url_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// Ends right after "Content-Length: " so that a caller can append the number and the remaining
// lines.
const char kHead[] = "HTTP/1.1 %s\r\nServer: Qarvi/0.29.0\r\nConnection: close\r\nContent-Length: ";

std::string head(const char* status) {
  char text[256];
  std::snprintf(text, sizeof text, kHead, status);
  return text;
}

// The answer a server error of `status` gets, with the request id written as "ID".
std::string error_answer(const char* status, const std::string& text) {
  // The length is computed with "ID" in place of the real id, which agrees with what without_id
  // makes of an answer.
  const std::string body = "{\"error\":\"" + text + "\",\"request_id\":\"ID\"}";
  return head(status) + std::to_string(body.size()) +
         "\r\nContent-Type: application/json; charset=utf-8\r\n\r\n" + body;
}

// The answer with the request id, which holds the clock, replaced by "ID", and its Content-Length by
// the length that body has with "ID" (a HEAD answer keeps the length of the id "1-read").
std::string without_id(std::string answer) {
  const std::string marker = "\"request_id\":\"";
  const size_t start = answer.find(marker);
  // 16 is the length of "Content-Length: ", so this is the position of the first digit.
  const size_t length_at = answer.find("Content-Length: ") + 16;
  const size_t length_end = answer.find("\r\n", length_at);
  // An answer without an id in its body, such as one to HEAD, cannot have its length recomputed,
  // so the number becomes "N".
  if (start == std::string::npos) return answer.replace(length_at, length_end - length_at, "N");
  const size_t end = answer.find('"', start + marker.size());
  // The id is replaced first. It lies behind the length field, so length_at and length_end remain
  // valid, and the body can then be measured in its final form. With the 15-character id
  // "1767000000123-7", a not_found body shrinks from 52 bytes to 39.
  answer.replace(start + marker.size(), end - start - marker.size(), "ID");
  const size_t body = answer.find("\r\n\r\n") + 4;
  return answer.replace(length_at, length_end - length_at, std::to_string(answer.size() - body));
}

// The order of the requests matters: the health answer reports how many were completed before it,
// and the summary at the end counts the whole test.
TEST_F(BackendServe, AnswersRoutesHealthAndErrorsWithTheirBytes) {
  const std::string json = "Content-Type: application/json; charset=utf-8\r\n\r\n";
  EXPECT_EQ(ask("GET /hello HTTP/1.0\r\n\r\n"),
            head("200 OK") + "2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhi");
  EXPECT_EQ(ask("GET /items/a%20b?q=x+y HTTP/1.1\r\nHost: h\r\n\r\n"),
            head("201 Created") + "22\r\n" + json + "{\"id\":\"a b\",\"q\":\"x y\"}");
  // HEAD runs the GET route and gives the length of the body it leaves out. That body would be
  // {"id":"7","q":null}, 19 bytes, since a missing query key reads as null.
  EXPECT_EQ(ask("HEAD /items/7 HTTP/1.1\r\nHost: h\r\n\r\n"), head("201 Created") + "19\r\n" + json);
  // The handler returned the body "gone". A 204 carries no content, so the length is 0 and the
  // text is dropped, while its type remains.
  EXPECT_EQ(ask("GET /empty HTTP/1.0\r\n\r\n"),
            head("204 No Content") + "0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n");
  const std::string health = without_id(ask("GET /__qarvi/health HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(health.substr(0, health.find("\r\n\r\n") + 4).find(head("200 OK")), 0u);
  // Four requests came before this one; the health request does not count itself.
  EXPECT_NE(health.find("{\"status\":\"ok\",\"workers\":2,\"completed\":4,\"request_id\":\"ID\"}"),
            std::string::npos)
      << health;
  // The handler runs without an error but returns status 101, which the conversion refuses. The
  // client sees only a general code, and the reason goes to the log checked below.
  EXPECT_EQ(without_id(ask("GET /early HTTP/1.0\r\n\r\n")),
            error_answer("500 Internal Server Error", "invalid_handler_response"));
  // Dividing 1 by the text "x" fails inside the handler, which gets a different code from a bad
  // return value.
  EXPECT_EQ(without_id(ask("POST /fails HTTP/1.0\r\nContent-Length: 1\r\n\r\nx")),
            error_answer("500 Internal Server Error", "internal_server_error"));
  EXPECT_EQ(without_id(ask("DELETE /hello HTTP/1.0\r\n\r\n")),
            error_answer("405 Method Not Allowed", "method_not_allowed"));
  EXPECT_EQ(without_id(ask("GET /nowhere HTTP/1.0\r\n\r\n")), error_answer("404 Not Found", "not_found"));
  // The byte 0x01 is not allowed in a header value. The "z" after it also ends the hexadecimal
  // escape in the C++ literal.
  EXPECT_EQ(without_id(ask("GET / HTTP/1.0\r\nX: a\x01z\r\n\r\n")),
            error_answer("400 Bad Request", "bad_request"));
  // HTTP/1.1 requires a Host header, so this request is malformed.
  EXPECT_EQ(without_id(ask("HEAD / HTTP/1.1\r\n\r\n")), head("400 Bad Request") + "N\r\n" + json);

  // The server has to be stopped before the log is read, because its last lines are written during
  // shutdown.
  EXPECT_EQ(terminate(), 0);
  const std::string log = read_file(log_);
  EXPECT_NE(log.find("Qarvi backend listening on http://127.0.0.1:" + std::to_string(port_) +
                     " with 2 workers and queue capacity 128\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("invalid handler response: response Status must be an INTEGER from 200 through 599\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Qarvi backend stopped\n"), std::string::npos);
  // Eleven requests were sent. Nine completed, the number left without the two malformed ones. The
  // client errors are the 405, the 404 and two 400s; the server errors are the two 500s.
  EXPECT_NE(
      log.find("Qarvi backend summary: accepted=11 completed=9 rejected=0 client_errors=4 server_errors=2\n"),
      std::string::npos)
      << log;
  EXPECT_EQ(read_file(ready_), "") << "the ready file is removed";
}

// A peer that trickles its request keeps no worker past the read time-out, and others are served.
TEST_F(BackendServe, TricklingClientsDoNotHoldWorkers) {
  std::vector<int> slow;
  // As many slow clients as there are workers: if each could hold one, nobody would be left to
  // answer the request below.
  for (int i = 0; i < 2; ++i) {
    slow.push_back(connect_client());
    send(slow.back(), "G", 1, MSG_NOSIGNAL);
  }
  const auto start = std::chrono::steady_clock::now();
  // Ten rounds of 100 ms make one second, twice the read time-out, yet the gap between two bytes
  // stays well under 500 ms. A limit that restarted with each byte would therefore not expire.
  for (int i = 0; i < 10; ++i) {
    // The result is ignored on purpose, as the server may have closed the connection by the later
    // rounds.
    for (int socket : slow) send(socket, "E", 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(ask("GET /hello HTTP/1.0\r\n\r\n"),
            head("200 OK") + "2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhi");
  for (int socket : slow) {
    EXPECT_NE(read_all(socket).find(head("408 Request Timeout")), std::string::npos);
  }
  // Bounds the whole exchange, so a server that frees its workers too slowly fails even if its
  // answers are right.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(terminate(), 0);
}

// SIGTERM while a handler runs lets it finish: the client gets its whole answer and the summary counts it.
TEST_F(BackendServe, TerminationCompletesTheRequestInProgress) {
  const int socket = connect_client();
  const std::string request = "GET /slow HTTP/1.0\r\n\r\n";
  ASSERT_EQ(send(socket, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // Waits up to about 5 seconds for the line that the handler itself prints. A signal sent earlier
  // could reach the server before the request was in progress, and the test would prove nothing.
  for (int i = 0; i < 500 && read_file(log_).find("slow request started\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(read_file(log_).find("slow request started\n"), std::string::npos) << read_file(log_);
  ASSERT_GT(pid_, 0);
  // Sent directly because terminate() would also wait for the exit, and the answer has to be read
  // first.
  kill(pid_, SIGTERM);
  // The handler adds 1 in 400000 rounds, so the JSON number has 6 characters.
  EXPECT_EQ(read_all(socket),
            head("200 OK") + "6\r\nContent-Type: application/json; charset=utf-8\r\n\r\n400000");
  // Sends a second SIGTERM to a server that is stopping or has just ended, and the exit status
  // must still be 0. The child has not been reaped yet, so its pid cannot belong to another
  // process.
  EXPECT_EQ(terminate(), 0);
  EXPECT_NE(read_file(log_).find("accepted=1 completed=1 rejected=0 client_errors=0 server_errors=0\n"),
            std::string::npos)
      << read_file(log_);
}

// A bundle serves the same routes; its manifest names the primary module, and server.conf beside it is
// the configuration.
TEST_F(BackendServe, ServesABundle) {
  // SetUp has already started a server for the plain module. It must be gone before start()
  // overwrites pid_, and stopping it also removes the ready file, which would otherwise offer the
  // old address.
  ASSERT_EQ(terminate(), 0);
  fixture::BundleOptions options("shop", "1.0.0", "shop");
  options.module(application_);
  ASSERT_EQ(fixture::create_bundle(options, dir_ + "/shop.qapp"), "");
  // Without this, start() would skip its wait and keep using the old port.
  url_.clear();
  // Uses the form with an equals sign, where SetUp passes the option and its value as two words.
  start({dir_ + "/shop.qapp", "--ready-file=" + ready_});
  EXPECT_EQ(ask("GET /hello HTTP/1.0\r\n\r\n"),
            head("200 OK") + "2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhi");
  EXPECT_EQ(terminate(), 0);
}

// A bundle that declares a database: each worker's session holds a connection of its own to the file that
// db_env.conf beside the bundle names.
const char kOrdersApplication[] =
    "MODULE orders VERSION \"1.0.0\"\n"
    "PUBLIC store AS DATABASE\n"
    "EXPORT FUNCTION Prepare\nEXPORT FUNCTION Add\n"
    "FUNCTION Prepare()\n  store.Execute(\"CREATE TABLE IF NOT EXISTS o(item TEXT)\")\n  RETURN 0\nENDFUNC\n"
    "FUNCTION Add(request)\n"
    "  store.Execute(\"INSERT INTO o VALUES (?)\", [request[\"Params\"][\"item\"]])\n"
    "  RETURN {\"Status\": 200, \"Json\": {\"provider\": store.Provider, \"changes\": store.Changes}}\n"
    "ENDFUNC\n";

// The declaration and the location are kept apart: components.conf inside the bundle names the
// provider, and db_env.conf outside it names the file. The server is started once without the
// second file and once with it.
TEST_F(BackendServe, WorkersOfABundleGetItsDeclaredDatabases) {
  ASSERT_EQ(terminate(), 0);
  // A directory of its own, because the configuration is looked up beside the bundle and dir_
  // already holds the one for the shop module.
  const std::string app_dir = dir_ + "/orders";
  ASSERT_EQ(mkdir(app_dir.c_str(), 0700), 0);
  fixture::BundleOptions options("orders", "1.0.0", "orders");
  options.module(fixture::write_source_module(dir_ + "/orders.qbc", kOrdersApplication));
  options.resource(fixture::write_text_file(dir_ + "/components.conf",
                                            "format=1\n\n[database:store]\nprovider=sqlite\nmodule=orders\n"),
                   "database/components.conf");
  const std::string bundle = app_dir + "/orders.qapp";
  ASSERT_EQ(fixture::create_bundle(options, bundle), "");
  // Prepare creates the table at startup, before a request can insert into it. Its IF NOT EXISTS
  // lets it run more than once without harm.
  fixture::write_text_file(app_dir + "/server.conf",
                           "[server]\nport = 0\nworkers = 2\nstartup_handler = Prepare\n"
                           "[route add]\nmethod = POST\npath = /orders/:item\nhandler = Add\n");

  // Without the environment file no worker starts.
  const fixture::ProcessResult refused =
      fixture::run_process(fixture::ziruzed_path(), {"serve", bundle}, {"QARVI_DB_ENV", "YLANG_DB_ENV"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("cannot initialize worker databases [QDB4002]: I/O error; check QARVI_DB_ENV or "
                             "db_env.conf beside the application"),
            std::string::npos)
      << refused.err;

  // Written only after the refused run. ${APP_DIR} stands for the bundle's directory, which is
  // where the query at the end finds orders.db.
  fixture::write_text_file(app_dir + "/db_env.conf",
                           "[database:store]\nmodule=orders\nfile=${APP_DIR}/orders.db\n");
  url_.clear();
  start({bundle, "--ready-file=" + ready_});
  const std::string json = "Content-Type: application/json; charset=utf-8\r\n\r\n";
  for (const char* item : {"tea", "milk", "bread"}) {
    // The body {"provider":"sqlite","changes":1} is 33 bytes long, and each insert changes one
    // row.
    EXPECT_EQ(ask(std::string("POST /orders/") + item + " HTTP/1.0\r\nContent-Length: 0\r\n\r\n"),
              head("200 OK") + "33\r\n" + json + "{\"provider\":\"sqlite\",\"changes\":1}");
  }
  EXPECT_EQ(terminate(), 0);
  // Reads the file with a separate program once the server has stopped, which shows that the rows
  // reached the disk. Sorting makes the expected text independent of the order of insertion.
  const fixture::ProcessResult rows =
      fixture::run_process("/usr/bin/sqlite3", {app_dir + "/orders.db", "SELECT item FROM o ORDER BY item;"});
  EXPECT_EQ(rows.out, "bread\nmilk\ntea\n") << rows.err;
}

// Exit status 2 stands for a wrong command line, which also prints the usage, and 1 for a
// configuration that cannot be used. A trailing "--config" without a value counts as an unknown
// option. The last case names a missing application and a bad configuration, and the configuration
// is what gets reported, so it is checked first.
TEST(BackendServeCommand, RefusesBadCommandLinesAndConfigurations) {
  const std::string dir = fixture::scratch_directory();
  const std::string application = fixture::write_source_module(dir + "/shop.qbc", kApplication);
  fixture::write_text_file(dir + "/bad.conf", "[server]\nworkers = 0\n");
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string err;
  } cases[] = {
      {{"serve", application, "--bogus"}, 2, "ziruzed serve: unknown option '--bogus'\nUsage:\n"},
      {{"serve", application, "--config"}, 2, "ziruzed serve: unknown option '--config'\nUsage:\n"},
      {{"serve", application, "--config=" + dir + "/bad.conf"},
       1,
       "qarvi backend: line 2: invalid value '0' for [server] setting 'workers' [QBE1503]\n"},
      {{"serve", application, "--config", dir + "/absent.conf"},
       1,
       "qarvi backend: cannot open backend configuration '" + dir +
           "/absent.conf': No such file or directory [QBE1501] (native 2)\n"},
      {{"serve", dir + "/missing.qbc", "--config=" + dir + "/bad.conf"},
       1,
       "qarvi backend: line 2: invalid value '0' for [server] setting 'workers' [QBE1503]\n"},
  };
  for (const auto& c : cases) {
    const fixture::ProcessResult r = fixture::run_process(fixture::ziruzed_path(), c.arguments);
    EXPECT_EQ(r.status, c.status) << c.arguments.back();
    // Only the beginning is compared, because the usage text goes on after the expected part.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.arguments.back();
  }
  const fixture::ProcessResult help = fixture::run_process(fixture::ziruzed_path(), {"serve", "--help"});
  // Help that was asked for is a success and goes to standard output; leaving out the application,
  // as in the last check, is an error with status 2.
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage:\n  ziruzed serve <application.qbc|application.qapp> [options]\n", 0), 0u);
  EXPECT_EQ(fixture::run_process(fixture::ziruzed_path(), {"serve"}).status, 2);
}

}  // namespace
