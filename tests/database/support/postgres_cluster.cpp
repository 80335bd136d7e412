/*
 * Gives the tests one PostgreSQL cluster per process. It takes the cluster described by the build
 * tree's info file if that one is still running, and otherwise runs the script to start its own
 * and reads the info file named to it. Both ways go through cluster_of, which checks the process
 * id before it trusts a description. The results sit in function statics, so a failed start is
 * remembered and not tried again, and the own cluster is stopped by its static destructor.
 */
#include "database/support/postgres_cluster.h"

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <memory>

#include "support/process_runner.h"

namespace fixture {
namespace {

const std::string kScript = std::string(QARVI_SOURCE_DIR) + "/tests/database/postgres_cluster.sh";
// Where the test run's fixture (tests/database/extra.cmake) leaves the cluster it started.
const std::string kSharedInfo = std::string(QARVI_BINARY_DIR) + "/tests/postgres_cluster.info";
constexpr int kNoPostgres = 77;

// Splits at the first '=', so "password=a=b" gives "a=b". Lines without '=' are dropped, the last
// of two equal keys wins, and a missing file gives an empty map.
std::map<std::string, std::string> read_info(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

bool alive(const std::string& pid_text) {
  const long pid = std::strtol(pid_text.c_str(), nullptr, 10);
  // Signal 0 tests for existence without sending anything; EPERM means the process exists under
  // another user. Empty text parses to 0, which kill would take as the caller's own process group,
  // hence pid > 0.
  return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

std::unique_ptr<PostgresCluster> cluster_of(const std::string& info_path) {
  std::map<std::string, std::string> values = read_info(info_path);
  // A missing key reads as "", so an absent file ends here, as does one left behind by a cluster
  // that has since died.
  if (values["port"].empty() || !alive(values["pid"])) return nullptr;
  auto cluster = std::make_unique<PostgresCluster>();
  cluster->directory = values["dir"];
  cluster->port = static_cast<uint16_t>(std::stoi(values["port"]));
  cluster->user = values["user"];
  cluster->password = values["password"];
  cluster->database = values["database"];
  cluster->cert_user = values["cert_user"];
  cluster->ca = cluster->directory + "/tls/ca.crt";
  cluster->other_ca = cluster->directory + "/tls/other-ca.crt";
  cluster->client_cert = cluster->directory + "/tls/client.crt";
  cluster->client_key = cluster->directory + "/tls/client.key";
  return cluster;
}

// A cluster this process started; stopped when the process ends.
class OwnCluster {
 public:
  OwnCluster() : info_(scratch_directory() + "/postgres_cluster.info") {
    result_ = run_process(kScript, {"start", info_});
    // Exit status 0 is not enough: cluster_ stays null unless the info file also names a port and
    // a living process.
    if (result_.status == 0) cluster_ = cluster_of(info_);
  }
  // Also runs after a failed start.
  ~OwnCluster() { run_process(kScript, {"stop", info_}); }
  OwnCluster(const OwnCluster&) = delete;
  OwnCluster& operator=(const OwnCluster&) = delete;

  // *why is written only when nullptr is returned. The pointer belongs to this object and lasts
  // until the process ends.
  const PostgresCluster* cluster(std::string* why) const {
    if (cluster_ != nullptr) return cluster_.get();
    *why = result_.status == kNoPostgres ? "PostgreSQL is not installed: " + result_.err
                                         : "the PostgreSQL test cluster did not start: " + result_.err;
    return nullptr;
  }

 private:
  std::string info_;
  ProcessResult result_;
  std::unique_ptr<PostgresCluster> cluster_;
};

}  // namespace

const PostgresCluster* postgres_cluster(std::string* why) {
  static const std::unique_ptr<PostgresCluster> shared = cluster_of(kSharedInfo);
  if (shared != nullptr) return shared.get();
  // Constructed the first time control gets here, so no cluster is started when the shared one is
  // usable.
  static const OwnCluster own;
  return own.cluster(why);
}

}  // namespace fixture
