// The PostgreSQL cluster of the database tests (tests/database/postgres_cluster.sh): the one that the
// test run's fixture started for this build tree, or else one started for this process on first use
// and stopped by its process id when the process ends.
#ifndef QARVI_TESTS_DATABASE_SUPPORT_POSTGRES_CLUSTER_H
#define QARVI_TESTS_DATABASE_SUPPORT_POSTGRES_CLUSTER_H

#include <cstdint>
#include <string>

namespace fixture {

struct PostgresCluster {
  std::string directory;
  uint16_t port = 0;
  std::string user;  // password login (scram-sha-256)
  std::string password;
  std::string database;     // owned by `user`
  std::string cert_user;    // client-certificate login
  std::string ca;           // the root that signed the server's and the client's certificates
  std::string other_ca;     // a root that signed nothing of the cluster's
  std::string client_cert;  // for `cert_user`
  std::string client_key;
};

// The running cluster, or nullptr with the reason in *why (no PostgreSQL server binaries installed, or a
// start that failed).
const PostgresCluster* postgres_cluster(std::string* why);

}  // namespace fixture

// Skips the running test, saying why, when no cluster can be had; else `name` points at it.
#define QARVI_REQUIRE_POSTGRES(name)                                             \
  std::string name##_why;                                                        \
  const fixture::PostgresCluster* name = fixture::postgres_cluster(&name##_why); \
  if (name == nullptr) GTEST_SKIP() << name##_why

#endif
