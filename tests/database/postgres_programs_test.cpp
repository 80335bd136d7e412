// Programs compiled from source that open PostgreSQL databases with POSTGRESOPEN, run by ziruzed against
// the test cluster. Sources and expected output: tests/database/programs/NAME.qarvi and NAME.out; the
// source's @PORT@, @DATABASE@, @USER@, @PASSWORD@, @CA@, @OTHER_CA@, @CERT_USER@, @CLIENT_CERT@ and
// @CLIENT_KEY@ are the cluster's.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "database/support/postgres_cluster.h"
#include "database/support/temp_directory.h"
#include "support/process_runner.h"

namespace {

using fixture::ProcessResult;
using fixture::run_process;

const std::string kSources = std::string(QARVI_SOURCE_DIR) + "/tests/database/programs";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  // A file that cannot be opened gives an empty string rather than an error, so a wrong name shows
  // up only in the later steps.
  text << in.rdbuf();
  return text.str();
}

std::string filled(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    const std::string token = "@" + name + "@";
    // The search goes on behind the inserted value, so a value that contains its own token is not
    // replaced again and the loop ends. Names are taken in the map's sorted order, one full pass
    // over the text for each.
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size()))
      text.replace(at, token.size(), value);
  }
  return text;
}

TEST(PostgresPrograms, ProgramConnectsOverVerifiedTlsAndReadsValuesAndServerErrors) {
  QARVI_REQUIRE_POSTGRES(cluster);
  fixture::TempDirectory dir;
  const std::map<std::string, std::string> values = {{"PORT", std::to_string(cluster->port)},
                                                     {"DATABASE", cluster->database},
                                                     {"USER", cluster->user},
                                                     {"PASSWORD", cluster->password},
                                                     {"CA", cluster->ca},
                                                     {"OTHER_CA", cluster->other_ca},
                                                     {"CERT_USER", cluster->cert_user},
                                                     {"CLIENT_CERT", cluster->client_cert},
                                                     {"CLIENT_KEY", cluster->client_key}};
  // The filled-in copy is written to the temporary directory, so the source tree keeps its tokens
  // and both programs run in the same directory.
  dir.write("postgres_connect.qarvi", filled(read_file(kSources + "/postgres_connect.qarvi"), values));
  ProcessResult built =
      run_process(std::string(QARVI_BINARY_DIR) + "/qarvic",
                  {"build", "-o", dir.at("postgres_connect.qbc"), "postgres_connect.qarvi"}, {}, dir.path());
  // A compile failure stops here and prints the compiler's error, since without the .qbc file the
  // run would say nothing useful.
  ASSERT_EQ(built.status, 0) << built.err;
  ProcessResult result =
      run_process(fixture::ziruzed_path(), {dir.at("postgres_connect.qbc")}, {}, dir.path());
  EXPECT_EQ(result.status, 0) << result.err;
  // Standard error has to be empty even with status 0, so that a warning is not passed over.
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, read_file(kSources + "/postgres_connect.out"));
}

}  // namespace
