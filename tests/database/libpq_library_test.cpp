// Loading libpq on demand: a process starts without it, the loader binds every function or says why it
// cannot, one library serves every thread, and a library that cannot be loaded fails the open with the
// provider's connection error and leaves the client closed.
#include "database/libpq_library.h"

#include <dlfcn.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "database/postgres_provider.h"
#include "database/postgres_provider_internal.h"
#include "database/support/error_record.h"

namespace {

using fixture::ErrorRecord;
using qarvi::database::LibpqLibrary;

// Read before main, so before any test of this process could have connected.
const bool kLibpqMappedAtStart = dlopen("libpq.so.5", RTLD_NOW | RTLD_NOLOAD) != nullptr;

TEST(PostgresLibrary, ProcessStartsWithoutLibpq) {
  EXPECT_FALSE(kLibpqMappedAtStart) << "libpq.so.5 is linked into the program instead of loaded on demand";
}

TEST(PostgresLibrary, BindsEveryFunctionOrNamesTheLibraryAndTheReason) {
  const struct {
    const char* soname;
    bool loads;
    const char* reason;  // in the failure, after "cannot load <soname>: "
  } cases[] = {
      {"libpq.so.5", true, nullptr},
      {"libqarvi-absent.so.0", false, "cannot open shared object file"},
      {"libm.so.6", false, "undefined symbol: PQbackendPID"},  // a library, but not libpq
  };
  for (const auto& c : cases) {
    const LibpqLibrary library(c.soname);
    ASSERT_EQ(library.loaded(), c.loads) << c.soname << ": " << library.failure();
    if (c.loads) {
      EXPECT_EQ(library.failure(), "");
#define QARVI_EXPECT_BOUND(name) EXPECT_NE(library.functions().name, nullptr) << #name;
      QARVI_LIBPQ_FUNCTIONS(QARVI_EXPECT_BOUND)
#undef QARVI_EXPECT_BOUND
      continue;
    }
    const std::string prefix = std::string("cannot load ") + c.soname + ": ";
    EXPECT_EQ(library.failure().compare(0, prefix.size(), prefix), 0) << library.failure();
    EXPECT_NE(library.failure().find(c.reason), std::string::npos) << library.failure();
    EXPECT_EQ(library.functions().PQconnectdbParams, nullptr);
  }
}

TEST(PostgresLibrary, OpenWithoutTheLibraryFailsAsAnUnreachableServer) {
  QarviPostgreSQLClientConfig config{};
  config.host = "127.0.0.1";
  config.database = "d";
  config.username = "u";
  ErrorRecord created;
  QarviPostgreSQLClient* client = qarvi_postgresql_client_create(&config, &created);
  ASSERT_NE(client, nullptr) << created.message();
  for (const char* soname : {"libqarvi-absent.so.0", "libm.so.6"}) {
    const LibpqLibrary library(soname);
    ErrorRecord error;
    EXPECT_FALSE(qdb_postgresql_client_open_with(client, library, &error)) << soname;
    EXPECT_EQ(error.record.status, QARVI_DATABASE_PROVIDER_ERROR);
    EXPECT_EQ(error.code(), "QDB4404");
    EXPECT_EQ(error.message(), "PostgreSQL connection failed: " + library.failure());
    EXPECT_FALSE(qarvi_postgresql_client_is_open(client));
    EXPECT_EQ(qarvi_postgresql_client_server_version(client), 0);
    EXPECT_EQ(qarvi_postgresql_client_backend_pid(client), 0);
    ErrorRecord closed;
    EXPECT_TRUE(qarvi_postgresql_client_close(client, &closed));
  }
  qarvi_postgresql_client_destroy(client);
}

TEST(PostgresLibraryThreads, ThreadsAskingTogetherShareOneLoadedLibrary) {
  constexpr int kThreads = 8;
  std::vector<const LibpqLibrary*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&seen, i] { seen[i] = &qarvi::database::libpq(); });
  for (std::thread& thread : threads) thread.join();
  ASSERT_NE(seen[0], nullptr);
  EXPECT_TRUE(seen[0]->loaded()) << seen[0]->failure();
  for (const LibpqLibrary* library : seen) EXPECT_EQ(library, seen[0]);
  EXPECT_NE(dlopen("libpq.so.5", RTLD_NOW | RTLD_NOLOAD), nullptr);
}

}  // namespace
