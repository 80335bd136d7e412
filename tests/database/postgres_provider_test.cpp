// The PostgreSQL client: the placeholder rewrite and the settings checks on their own, then against the
// test cluster: TLS verification, client certificates, the session set-up, parameters and field
// conversion by type, the row shapes, server errors with their SQLSTATE, time-outs and reconnection.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/postgres_provider.h"
#include "database/postgres_provider_internal.h"
#include "database/support/error_record.h"
#include "database/support/postgres_cluster.h"
#include "runtime/decimal.h"
#include "runtime/json.h"
#include "support/entered_runtime.h"

namespace {

using fixture::ErrorRecord;
using fixture::Held;
using fixture::text_of;

// ---- The placeholder rewrite ---------------------------------------------------------------------

struct RewriteCase {
  const char* sql;
  size_t parameters;
  const char* expected;  // nullptr: fails with `message`
  const char* message;
};

TEST(PostgresRewrite, NumbersPlaceholdersOutsideLiteralsCommentsAndQuotedBodies) {
  const RewriteCase cases[] = {
      {"SELECT ?, ?", 2, "SELECT $1, $2", nullptr},
      {"SELECT '?', ?", 1, "SELECT '?', $1", nullptr},
      {"SELECT E'it\\'s ?', ?", 1, "SELECT E'it\\'s ?', $1", nullptr},
      {"SELECT 'a''?', ?", 1, "SELECT 'a''?', $1", nullptr},
      {"SELECT \"a?\"\"b?\", ?", 1, "SELECT \"a?\"\"b?\", $1", nullptr},
      {"SELECT /* a /* b */ ? */ ?", 1, "SELECT /* a /* b */ ? */ $1", nullptr},
      {"SELECT /*/ ? */ ?", 1, "SELECT /*/ ? */ $1", nullptr},  // "/*/" opens a comment, as on the server
      {"SELECT /**/ ?", 1, "SELECT /**/ $1", nullptr},
      {"SELECT -- ?\n?", 1, "SELECT -- ?\n$1", nullptr},
      {"SELECT $fn$ ? $fn$, ?", 1, "SELECT $fn$ ? $fn$, $1", nullptr},
      {"SELECT $$ ? $$, ?", 1, "SELECT $$ ? $$, $1", nullptr},
      {"SELECT $1x ?", 1, "SELECT $1x $1", nullptr},  // "$1x " opens no tag
      {"SELECT 'open ?", 0, "SELECT 'open ?", nullptr},
      {"", 0, "", nullptr},
      {"SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?", 10, "SELECT $1, $2, $3, $4, $5, $6, $7, $8, $9, $10", nullptr},
      {"SELECT ?, ?", 3, nullptr, "PostgreSQL SQL has 2 placeholders but 3 parameters were supplied"},
      {"SELECT ?", 2, nullptr, "PostgreSQL SQL has 1 placeholder but 2 parameters were supplied"},
      {"SELECT 1", 1, nullptr, "PostgreSQL SQL has 0 placeholders but 1 parameter were supplied"},
      {"", 1, nullptr, "PostgreSQL SQL has 0 placeholders but 1 parameter were supplied"},
      {"SELECT ?, ?", 1, nullptr, "PostgreSQL SQL has more placeholders than supplied parameters"},
      {"SELECT 1", 65536, nullptr, "invalid PostgreSQL SQL or parameter count"},
  };
  for (const RewriteCase& c : cases) {
    ErrorRecord error;
    // A non-null marker goes in, so the null check after a failure proves that the function
    // cleared the output itself.
    char* out = reinterpret_cast<char*>(1);
    const bool ok = qarvi_postgresql_rewrite_placeholders(c.sql, c.parameters, &out, &error);
    if (c.expected != nullptr) {
      ASSERT_TRUE(ok) << c.sql << ": " << error.message();
      EXPECT_STREQ(out, c.expected);
      // The rewritten text belongs to the caller, even when nothing was replaced.
      std::free(out);
    } else {
      EXPECT_FALSE(ok) << c.sql;
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(error.code(), "QDB4407") << c.sql;
      EXPECT_EQ(error.message(), c.message);
    }
  }
  ErrorRecord error;
  // With null SQL the call has to report an invalid argument without writing through the null
  // output pointer.
  EXPECT_FALSE(qarvi_postgresql_rewrite_placeholders(nullptr, 0, nullptr, &error));
  EXPECT_EQ(error.record.status, QARVI_DATABASE_INVALID_ARGUMENT);
}

// ---- Settings ------------------------------------------------------------------------------------

// The value libpq reports for a connection option, asked through the libpq the provider has loaded
// (the program itself does not link it).
std::string sent_option(PGconn* connection, const char* keyword) {
  // RTLD_NOLOAD returns the library already in the process and loads nothing, so the options are
  // read by the same libpq that made the connection. The handle is null if it is not loaded.
  void* handle = dlopen("libpq.so.5", RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(handle, nullptr) << dlerror();
  if (handle == nullptr) return "";
  // decltype takes the signatures from the header without using the functions, so the test needs
  // no link to libpq.
  decltype(&::PQconninfo) conninfo = nullptr;
  decltype(&::PQconninfoFree) conninfo_free = nullptr;
  void* symbols[] = {dlsym(handle, "PQconninfo"), dlsym(handle, "PQconninfoFree")};
  // dlsym returns an object pointer; copying its bytes into a function pointer avoids a cast that
  // standard C++ supports only conditionally.
  std::memcpy(&conninfo, &symbols[0], sizeof conninfo);
  std::memcpy(&conninfo_free, &symbols[1], sizeof conninfo_free);
  std::string sent;
  PQconninfoOption* options = conninfo(connection);
  // The option array ends with an entry whose keyword is null, and options without a value have a
  // null val.
  for (PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o)
    if (o->keyword == std::string(keyword) && o->val != nullptr) sent = o->val;
  // The value has been copied by now; freeing the array first would leave `val` dangling.
  conninfo_free(options);
  dlclose(handle);
  return sent;
}

QarviPostgreSQLClientConfig config_for(const fixture::PostgresCluster* cluster) {
  // Fields not set here stay zero, which selects the provider's defaults, such as schema public
  // and a 30-second statement time-out.
  QarviPostgreSQLClientConfig config{};
  config.host = "127.0.0.1";
  config.port = cluster != nullptr ? cluster->port : 5432;
  config.database = cluster != nullptr ? cluster->database.c_str() : "db";
  config.username = cluster != nullptr ? cluster->user.c_str() : "user";
  config.password = cluster != nullptr ? cluster->password.c_str() : "";
  // verify-full checks the certificate chain and the host name, so the host above has to be one
  // the server certificate names.
  config.sslmode = "verify-full";
  config.sslrootcert = cluster != nullptr ? cluster->ca.c_str() : "";
  return config;
}

// The config's texts point into the cluster record, which outlives every test.
struct Client {
  QarviPostgreSQLClient* client = nullptr;
  // A constructor cannot use ASSERT, so a failed creation is recorded and the client stays null.
  explicit Client(const QarviPostgreSQLClientConfig& config) {
    ErrorRecord error;
    client = qarvi_postgresql_client_create(&config, &error);
    EXPECT_NE(client, nullptr) << error.message();
  }
  ~Client() { qarvi_postgresql_client_destroy(client); }
  // A copy would destroy the same client a second time.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // The conversion lets a Client be passed straight to the C functions. Ownership stays here, so
  // the pointer must not be used after this object is gone.
  operator QarviPostgreSQLClient*() const { return client; }
};

TEST(PostgresSettings, CreationChecksTheSettingsAndAppliesTheDefaults) {
  // The mode is matched without regard to case (VERIFY-CA passes), a null mode is accepted, and an
  // empty host counts as missing just as a null database does. A certificate without its key, or a
  // key without its certificate, is refused.
  struct Case {
    const char* host;
    const char* database;
    const char* sslmode;
    const char* sslcert;
    const char* sslkey;
    const char* message;  // nullptr: created
  } cases[] = {
      {"h", "d", nullptr, nullptr, nullptr, nullptr},
      {"h", "d", "VERIFY-CA", nullptr, nullptr, nullptr},
      {"h", "d", "sometimes", nullptr, nullptr,
       "valid PostgreSQL host, database, username, and sslmode are required"},
      {"", "d", nullptr, nullptr, nullptr,
       "valid PostgreSQL host, database, username, and sslmode are required"},
      {"h", nullptr, nullptr, nullptr, nullptr,
       "valid PostgreSQL host, database, username, and sslmode are required"},
      {"h", "d", nullptr, "c.pem", nullptr,
       "PostgreSQL client certificate and key must be configured together"},
      {"h", "d", nullptr, nullptr, "k.pem",
       "PostgreSQL client certificate and key must be configured together"},
  };
  for (const Case& c : cases) {
    QarviPostgreSQLClientConfig config{};
    config.host = c.host;
    config.database = c.database;
    config.username = "u";
    config.sslmode = c.sslmode;
    config.sslcert = c.sslcert;
    config.sslkey = c.sslkey;
    ErrorRecord error;
    // No connection is made at creation: a host such as "h" is accepted, and the client made
    // further down reports that it is not open.
    QarviPostgreSQLClient* client = qarvi_postgresql_client_create(&config, &error);
    if (c.message == nullptr) {
      ASSERT_NE(client, nullptr) << error.message();
    } else {
      EXPECT_EQ(client, nullptr);
      EXPECT_EQ(error.code(), "QDB4401");
      EXPECT_EQ(error.message(), c.message);
    }
    // The client is null in the refused cases, so destroy has to accept null.
    qarvi_postgresql_client_destroy(client);
  }
  QarviPostgreSQLClientConfig config{};
  config.host = "db.example";
  config.database = "d";
  config.username = "u";
  config.sslmode = "Require";
  Client client(config);
  // The port was left zero, so the default is filled in at creation.
  EXPECT_EQ(qarvi_postgresql_client_port(client), 5432);
  EXPECT_STREQ(qarvi_postgresql_client_schema(client), "public");
  EXPECT_STREQ(qarvi_postgresql_client_sslmode(client), "Require");  // passed on as written
  EXPECT_STREQ(qarvi_postgresql_client_application_name(client), "Qarvi");
  EXPECT_FALSE(qarvi_postgresql_client_is_open(client));
  EXPECT_EQ(qarvi_postgresql_client_server_version(client), 0);
  // A null client yields an empty text, not a null pointer.
  EXPECT_STREQ(qarvi_postgresql_client_host(nullptr), "");
  ErrorRecord error;
  EXPECT_FALSE(qarvi_postgresql_client_create(nullptr, &error));
}

// ---- Against the test cluster ----------------------------------------------------------------------

class PostgresClient : public fixture::EnteredRuntime {
 protected:
  void SetUp() override {
    EnteredRuntime::SetUp();
    cluster_ = fixture::postgres_cluster(&why_);
    // Skipping in SetUp keeps the test body from running, so the tests use cluster_ without
    // checking it.
    if (cluster_ == nullptr) GTEST_SKIP() << why_;
  }

  // The result of a query that must succeed.
  YLValue query(QarviPostgreSQLClient* client, const char* sql, const YLValue* parameters = nullptr,
                bool one = false, bool value = false, bool table = false, bool header = false) {
    // With no flag the result is an ARRAY of MAPs; `one` gives the first row as a MAP, `value` its
    // first field, and `table` an ARRAY of ARRAYs, to which `header` adds the column names. The
    // caller owns the result, and it is NULL after a failure.
    ErrorRecord error;
    YLValue result = yl_value_null();
    EXPECT_TRUE(
        qarvi_postgresql_client_query(client, sql, parameters, one, value, table, header, &result, &error))
        << sql << ": " << error.message();
    return result;
  }
  std::string shown(QarviPostgreSQLClient* client, const char* sql, const YLValue* parameters = nullptr) {
    Held value(query(client, sql, parameters, false, true));
    return text_of(value.get());
  }
  void execute(QarviPostgreSQLClient* client, const char* sql, int64_t expected_rows = -1) {
    ErrorRecord error;
    Held result;
    ASSERT_TRUE(qarvi_postgresql_client_execute(client, sql, nullptr, result.ptr(), &error))
        << sql << ": " << error.message();
    ASSERT_EQ(result.get().kind, YL_VALUE_INTEGER);
    // A negative count, the default, means that any number of rows will do.
    if (expected_rows >= 0) {
      EXPECT_EQ(result.get().as.integer, expected_rows) << sql;
    }
  }
  // The error of a statement that must fail.
  std::string failure(QarviPostgreSQLClient* client, const char* sql, bool as_query = false,
                      const YLValue* parameters = nullptr, std::string* code = nullptr) {
    ErrorRecord error;
    Held result;
    const bool ok = as_query ? qarvi_postgresql_client_query(client, sql, parameters, false, false, false,
                                                             false, result.ptr(), &error)
                             : qarvi_postgresql_client_execute(client, sql, parameters, result.ptr(), &error);
    EXPECT_FALSE(ok) << sql;
    // A failed call must leave the result NULL; both the query and the execute path are held to
    // it.
    EXPECT_EQ(result.get().kind, YL_VALUE_NULL);
    if (code != nullptr) *code = error.code();
    return error.message();
  }
  static YLValue array_of(std::vector<YLValue> values) {
    YLValue array = yl_value_array();
    for (YLValue v : values) EXPECT_TRUE(yl_array_append(&array, v));
    return array;
  }

  const fixture::PostgresCluster* cluster_ = nullptr;
  std::string why_;
};

TEST_F(PostgresClient, VerifyFullConnectsWithTheRightRootAndIsRefusedWithAnother) {
  Client right(config_for(cluster_));
  ErrorRecord error;
  ASSERT_TRUE(qarvi_postgresql_client_open(right, &error)) << error.message();
  EXPECT_TRUE(qarvi_postgresql_client_is_open(right));
  // The query finds the session's own row by its backend pid, so the server itself confirms that
  // TLS is on.
  EXPECT_EQ(shown(right, "SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()"), "true");
  // libpq gives the version as major times 10000 plus minor, so this asks for 15.0 or later.
  EXPECT_GE(qarvi_postgresql_client_server_version(right), 150000);
  EXPECT_GT(qarvi_postgresql_client_backend_pid(right), 0);
  Held ping;
  ASSERT_TRUE(qarvi_postgresql_client_ping(right, ping.ptr(), &error)) << error.message();
  // Ping must give the same as this query with `one` set: a MAP with one entry, "ok" = 1.
  EXPECT_EQ(text_of(ping.get()), text_of(Held(query(right, "SELECT 1 AS ok", nullptr, true)).get()));
  ASSERT_EQ(ping.get().kind, YL_VALUE_MAP);
  ASSERT_EQ(yl_map_count(&ping.get()), 1u);
  const YLMapEntry& ok = *yl_map_entry_at(&ping.get(), 0);
  EXPECT_STREQ(yl_value_string_data(&ok.key), "ok");
  EXPECT_EQ(ok.value.kind, YL_VALUE_INTEGER);
  EXPECT_EQ(ok.value.as.integer, 1);

  QarviPostgreSQLClientConfig other = config_for(cluster_);
  // Everything but the root is the same as in the client above, so the refusal comes from the
  // certificate check.
  other.sslrootcert = cluster_->other_ca.c_str();
  Client wrong(other);
  ErrorRecord refused;
  EXPECT_FALSE(qarvi_postgresql_client_open(wrong, &refused));
  EXPECT_FALSE(qarvi_postgresql_client_is_open(wrong));
  EXPECT_EQ(refused.record.status, QARVI_DATABASE_PROVIDER_ERROR);
  EXPECT_EQ(refused.code(), "QDB4404");
  // rfind from position 0 tests a prefix: the fixed words come first and libpq's own text follows.
  EXPECT_EQ(refused.message().rfind("PostgreSQL connection failed: ", 0), 0u) << refused.message();
  EXPECT_NE(refused.message().find("certificate verify failed"), std::string::npos) << refused.message();

  // The server certificate names 127.0.0.1 and localhost, nothing else.
  QarviPostgreSQLClientConfig renamed = config_for(cluster_);
  // The root is the right one again; only the host differs.
  renamed.host = "127.0.0.2";
  Client misnamed(renamed);
  EXPECT_FALSE(qarvi_postgresql_client_open(misnamed, &refused));
  EXPECT_EQ(refused.code(), "QDB4404");
}

TEST_F(PostgresClient, ClientCertificateLogsInWithoutAPassword) {
  QarviPostgreSQLClientConfig config = config_for(cluster_);
  config.username = cluster_->cert_user.c_str();
  config.password = "";
  config.sslcert = cluster_->client_cert.c_str();
  config.sslkey = cluster_->client_key.c_str();
  Client client(config);
  // No open call comes first: the first statement opens the connection, here with the certificate
  // and key in place of a password.
  EXPECT_EQ(shown(client, "SELECT current_user"), cluster_->cert_user);

  QarviPostgreSQLClientConfig without = config_for(cluster_);
  // The same user with neither certificate nor password must be refused, which shows that the
  // login above rested on the certificate.
  without.username = cluster_->cert_user.c_str();
  without.password = "";
  Client refused(without);
  ErrorRecord error;
  EXPECT_FALSE(qarvi_postgresql_client_open(refused, &error));
  EXPECT_EQ(error.code(), "QDB4404");
}

TEST_F(PostgresClient, SessionTakesTheSchemaTimeoutApplicationNameAndReadOnlyDefault) {
  {
    Client client(config_for(cluster_));
    EXPECT_EQ(shown(client, "SHOW search_path"), "public");
    // PostgreSQL shows a time in the largest unit that divides it, so 30000 ms reads as 30s here,
    // while 1500 ms below stays 1500ms.
    EXPECT_EQ(shown(client, "SHOW statement_timeout"), "30s");
    EXPECT_EQ(shown(client, "SHOW default_transaction_read_only"), "off");
    EXPECT_EQ(shown(client, "SHOW application_name"), "Qarvi");
    EXPECT_EQ(shown(client, "SHOW client_encoding"), "UTF8");
  }
  QarviPostgreSQLClientConfig config = config_for(cluster_);
  // The name holds a space and quotes, so in search_path it must be a quoted identifier with each
  // inner quote doubled. It need not exist, as the server accepts unknown schemas there.
  config.schema = "Odd \"Name\"";
  config.application_name = "ledger";
  config.query_timeout_ms = 1500;
  config.read_only = 1;
  Client client(config);
  EXPECT_EQ(shown(client, "SHOW search_path"), "\"Odd \"\"Name\"\"\"");
  EXPECT_EQ(shown(client, "SHOW statement_timeout"), "1500ms");
  EXPECT_EQ(shown(client, "SHOW default_transaction_read_only"), "on");
  EXPECT_EQ(shown(client, "SHOW application_name"), "ledger");
  EXPECT_TRUE(qarvi_postgresql_client_read_only(client));
}

TEST_F(PostgresClient, ConnectTimeoutIsSentInWholeSecondsRoundedUp) {
  // Rounding up keeps 1 ms from becoming 0, which libpq takes as no limit. The largest value is
  // 4294967.295 seconds, so 4294968; adding 999 in 32 bits first would wrap to 998 and yield 0.
  const struct {
    uint32_t milliseconds;
    const char* seconds;
  } cases[] = {{1, "1"}, {1000, "1"}, {1500, "2"}, {4294967295u, "4294968"}};
  for (const auto& c : cases) {
    QarviPostgreSQLClientConfig config = config_for(cluster_);
    config.connect_timeout_ms = c.milliseconds;
    Client client(config);
    ErrorRecord error;
    ASSERT_TRUE(qarvi_postgresql_client_open(client, &error)) << error.message();
    // The option is read back from the live connection, so the client must be open.
    EXPECT_EQ(sent_option(client.client->connection, "connect_timeout"), c.seconds) << c.milliseconds;
  }
}

TEST_F(PostgresClient, ParametersGoAsTextAndFieldsComeBackByType) {
  Client client(config_for(cluster_));
  // -9007199254740993 is -(2^53 + 1), which a double cannot hold, and the decimal has 23 digits;
  // either would come back changed if it passed through floating point. The last text shows that
  // parameters are not scanned for quotes or placeholders.
  Held parameters(
      array_of({yl_value_integer(-9007199254740993), yl_value_decimal("12345678901234567890.125", nullptr),
                yl_value_string("{\"a\": [1, 2.5, null], \"b\": {\"c\": true}}"), yl_value_logical(true),
                yl_value_null(), yl_value_number(0.1), yl_value_string("it's ?")}));
  Held row(
      query(client,
            "SELECT ?::bigint AS i, ?::numeric AS n, ?::jsonb AS j, ?::boolean AS b, ?::text AS z, "
            "?::float8 AS f, ?::text AS s, 'f'::boolean AS off, 'NaN'::numeric AS nan, "
            "'Infinity'::float8 AS inf, '-2.5'::real AS r, 7::smallint AS small, DATE '2024-02-29' AS d, "
            "TIMESTAMP '2024-02-29 13:45:00.5' AS ts, '[1, \"x\"]'::json AS arr, 'plain'::varchar AS v, "
            "'\\x00ff'::bytea AS raw",
            parameters.ptr(), true));
  // A null text marks values checked below or by kind alone. NaN and Infinity come back as STRINGs
  // holding the server's spelling, and bytea as its hex text.
  const struct {
    const char* column;
    YLValueKind kind;
    const char* text;
  } expected[] = {
      {"i", YL_VALUE_INTEGER, "-9007199254740993"},
      {"n", YL_VALUE_DECIMAL, "12345678901234567890.125"},
      {"j", YL_VALUE_MAP, nullptr},
      {"b", YL_VALUE_LOGICAL, ".T."},
      {"z", YL_VALUE_NULL, nullptr},
      {"f", YL_VALUE_NUMBER, "0.1"},
      {"s", YL_VALUE_STRING, "it's ?"},
      {"off", YL_VALUE_LOGICAL, ".F."},
      {"nan", YL_VALUE_STRING, "NaN"},
      {"inf", YL_VALUE_STRING, "Infinity"},
      {"r", YL_VALUE_NUMBER, "-2.5"},
      {"small", YL_VALUE_INTEGER, "7"},
      {"d", YL_VALUE_DATE, nullptr},
      {"ts", YL_VALUE_DATETIME, nullptr},
      {"arr", YL_VALUE_ARRAY, nullptr},
      {"v", YL_VALUE_STRING, "plain"},
      {"raw", YL_VALUE_STRING, "\\x00ff"},
  };
  ASSERT_EQ(row.get().kind, YL_VALUE_MAP);
  // Equal counts come first, so the loop cannot run past the entries and an extra column is
  // noticed.
  ASSERT_EQ(yl_map_count(&row.get()), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const YLMapEntry& entry = *yl_map_entry_at(&row.get(), i);
    EXPECT_STREQ(yl_value_string_data(&entry.key), expected[i].column);
    EXPECT_EQ(entry.value.kind, expected[i].kind) << expected[i].column;
    if (expected[i].text != nullptr) {
      EXPECT_EQ(text_of(entry.value), expected[i].text) << expected[i].column;
    }
  }
  // Entries 2, 12 and 13 are the columns j, d and ts by their position in the SELECT list, so a
  // new column ahead of them shifts these numbers.
  const YLValue& json = yl_map_entry_at(&row.get(), 2)->value;
  char* encoded = nullptr;
  ASSERT_TRUE(yl_json_encode_value(&json, &encoded, nullptr));
  EXPECT_STREQ(encoded, "{\"a\":[1,2.5,null],\"b\":{\"c\":true}}");
  std::free(encoded);
  EXPECT_STREQ(yl_value_string_data(&yl_map_entry_at(&row.get(), 12)->value), "2024-02-29");
  EXPECT_STREQ(yl_value_string_data(&yl_map_entry_at(&row.get(), 13)->value), "2024-02-29 13:45:00.5");

  // ARRAY and MAP parameters travel as compact JSON; DECIMAL as its digits; NUMBER with 17 digits.
  Held nested(
      array_of({array_of({yl_value_integer(1), yl_value_string("two")}), yl_value_number(1.0 / 3.0)}));
  // The server joins the two values as text, so the result shows exactly what was sent. Seventeen
  // significant digits are enough to read the same double back.
  EXPECT_EQ(shown(client, "SELECT ?::text || '|' || ?::text", nested.ptr()),
            "[1,\"two\"]|0.33333333333333331");
  // The server reads "/*/" as the start of a comment, and so does the rewrite.
  Held one(array_of({yl_value_string("x")}));
  EXPECT_EQ(shown(client, "SELECT /*/ ? */ ?::text", one.ptr()), "x");
}

TEST_F(PostgresClient, ParametersThatCannotBeSentAreRefusedBeforeThePlaceholders) {
  Client client(config_for(cluster_));
  Held not_array(yl_value_integer(1));
  Held nan(array_of({yl_value_number(NAN)}));
  // The explicit length keeps the zero byte in the string; parameters go out as zero-terminated
  // text, which would lose everything after "a".
  Held nul(array_of({yl_value_string_n("a\0b", 3)}));
  Held error_value(array_of({yl_value_error("X1", "boom", {})}));
  const struct {
    const YLValue* parameters;
    const char* message;
  } cases[] = {
      {not_array.ptr(), "PostgreSQL parameters must be supplied as an ARRAY"},
      {nan.ptr(), "cannot bind a non-finite NUMBER to PostgreSQL"},
      {nul.ptr(), "PostgreSQL text parameters must not contain embedded NUL bytes"},
      {error_value.ptr(), "cannot bind Qarvi ERROR as a PostgreSQL parameter"},
  };
  for (const auto& c : cases) {
    std::string code;
    // One placeholder too many as well: the parameter's own error comes first.
    EXPECT_EQ(failure(client, "SELECT ?, ?", true, c.parameters, &code), c.message);
    // The code is the same as for a wrong placeholder count, so the message is what tells the
    // order of the checks.
    EXPECT_EQ(code, "QDB4407");
  }
}

TEST_F(PostgresClient, RowShapesFollowTheQueryMethod) {
  Client client(config_for(cluster_));
  // A run that stopped early may have left the table behind.
  execute(client, "DROP TABLE IF EXISTS shapes");
  execute(client, "CREATE TABLE shapes(id int, label text)");
  execute(client, "INSERT INTO shapes VALUES (1, 'a'), (2, NULL), (3, 'c')", 3);
  // Rows 2 and 3 change, one of them from NULL; the later checks rely on label "x" in both.
  execute(client, "UPDATE shapes SET label = 'x' WHERE id > 1", 2);
  execute(client, "SELECT * FROM shapes", 3);  // rows returned count as done
  Held rows(query(client, "SELECT id, label FROM shapes ORDER BY id"));
  ASSERT_EQ(yl_array_count(&rows.get()), 3u);
  EXPECT_EQ(yl_value_string_data(&yl_map_entry_at(yl_array_at(&rows.get(), 2), 1)->value), std::string("x"));
  Held table(query(client, "SELECT id, label FROM shapes ORDER BY id", nullptr, false, false, true, true));
  EXPECT_EQ(text_of(table.get()), "[[\"id\", \"label\"], [1, \"a\"], [2, \"x\"], [3, \"x\"]]");
  Held bare(query(client, "SELECT id FROM shapes ORDER BY id", nullptr, false, false, true, false));
  EXPECT_EQ(text_of(bare.get()), "[[1], [2], [3]]");
  Held header_only(
      query(client, "SELECT id, label FROM shapes WHERE id < 0", nullptr, false, false, true, true));
  EXPECT_EQ(text_of(header_only.get()), "[[\"id\", \"label\"]]");
  Held no_rows(query(client, "SELECT id FROM shapes WHERE id < 0"));
  EXPECT_EQ(text_of(no_rows.get()), "[]");
  Held no_table_rows(query(client, "SELECT id FROM shapes WHERE id < 0", nullptr, false, false, true, false));
  EXPECT_EQ(text_of(no_table_rows.get()), "[]");
  // PostgreSQL allows a SELECT without columns, and its rows still count: two empty MAPs here, and
  // below an empty header plus one empty row.
  Held no_columns(query(client, "SELECT FROM shapes ORDER BY id LIMIT 2"));
  EXPECT_EQ(text_of(no_columns.get()), "[{}, {}]");
  Held no_column_table(query(client, "SELECT FROM shapes LIMIT 1", nullptr, false, false, true, true));
  EXPECT_EQ(text_of(no_column_table.get()), "[[], []]");
  // The table has rows, but there is no first field to return.
  Held no_column_value(query(client, "SELECT FROM shapes", nullptr, false, true));
  EXPECT_EQ(no_column_value.get().kind, YL_VALUE_NULL);
  Held no_row(query(client, "SELECT id FROM shapes WHERE id < 0", nullptr, true));
  EXPECT_EQ(no_row.get().kind, YL_VALUE_NULL);
  Held no_value(query(client, "SELECT id FROM shapes WHERE id < 0", nullptr, false, true));
  EXPECT_EQ(no_value.get().kind, YL_VALUE_NULL);
  // Two columns with one name share a MAP entry, and the later value, 2, replaces the first.
  Held same_name(query(client, "SELECT 1 AS k, 2 AS k", nullptr, true));
  ASSERT_EQ(yl_map_count(&same_name.get()), 1u);
  EXPECT_EQ(yl_map_entry_at(&same_name.get(), 0)->value.as.integer, 2);

  std::string code;
  // The INSERT is valid but returns no result set, which a query treats as a failure; the server
  // raised no error, so the message has no SQLSTATE.
  EXPECT_EQ(failure(client, "INSERT INTO shapes VALUES (4, 'd')", true, nullptr, &code),
            "PostgreSQL query failed: unknown PostgreSQL error");
  EXPECT_EQ(code, "QDB4406");
  // Five executes, twelve queries and the failed INSERT make 18, so failed statements count and
  // the session set-up does not. Any statement added above changes the number.
  EXPECT_EQ(qarvi_postgresql_client_request_count(client), 18u);
  EXPECT_GE(qarvi_postgresql_client_last_elapsed_ms(client), 0.0);
  execute(client, "DROP TABLE shapes");
}

TEST_F(PostgresClient, ServerErrorsCarryTheirSqlstateSeverityAndDetail) {
  Client writer(config_for(cluster_));
  execute(writer, "DROP TABLE IF EXISTS kept");
  execute(writer, "CREATE TABLE kept(id int PRIMARY KEY)");
  execute(writer, "INSERT INTO kept VALUES (1)", 1);
  QarviPostgreSQLClientConfig config = config_for(cluster_);
  config.read_only = 1;
  config.query_timeout_ms = 200;
  Client reader(config);
  // The message is built from the operation, SQLSTATE, severity and primary text, with Detail and
  // Hint added when the server sends them. `as_query` selects the call and so the word "query" or
  // "execute".
  const struct {
    QarviPostgreSQLClient* client;
    const char* sql;
    bool as_query;
    const char* message;
  } cases[] = {
      {reader, "INSERT INTO kept VALUES (2)", false,
       "PostgreSQL execute failed [SQLSTATE 25006] ERROR: cannot execute INSERT in a read-only transaction"},
      {reader, "SELECT pg_sleep(5)", true,
       "PostgreSQL query failed [SQLSTATE 57014] ERROR: canceling statement due to statement timeout"},
      {writer, "INSERT INTO kept VALUES (1)", false,
       "PostgreSQL execute failed [SQLSTATE 23505] ERROR: duplicate key value violates unique constraint "
       "\"kept_pkey\" Detail: Key (id)=(1) already exists."},
      {writer, "SELECT nonsense FROM nowhere", true,
       "PostgreSQL query failed [SQLSTATE 42P01] ERROR: relation \"nowhere\" does not exist"},
      {writer, "SELECT lenght('x')", true,
       "PostgreSQL query failed [SQLSTATE 42883] ERROR: function lenght(unknown) does not exist Hint: No "
       "function "
       "matches the given name and argument types. You might need to add explicit type casts."},
  };
  for (const auto& c : cases) {
    std::string code;
    EXPECT_EQ(failure(c.client, c.sql, c.as_query, nullptr, &code), c.message);
    EXPECT_EQ(code, "QDB4406");
  }
  EXPECT_TRUE(qarvi_postgresql_client_is_open(reader));  // errors do not end the session
  // One row is left, so neither refused INSERT stored anything.
  EXPECT_EQ(shown(reader, "SELECT count(*) FROM kept"), "1");
  execute(writer, "DROP TABLE kept");
}

// A listener that never accepts: the kernel completes the handshake, and nothing ever answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one, which getsockname then reports.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST_F(PostgresClient, ConnectTimeoutHoldsAgainstASilentListener) {
  SilentListener listener;
  QarviPostgreSQLClientConfig config = config_for(cluster_);
  config.port = listener.port();
  config.connect_timeout_ms = 1000;
  Client client(config);
  ErrorRecord error;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(qarvi_postgresql_client_open(client, &error));
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(error.code(), "QDB4404");
  EXPECT_NE(error.message().find("timeout"), std::string::npos) << error.message();
  // libpq waits at least two seconds whatever the setting; never the ten of the default.
  EXPECT_LT(waited, std::chrono::seconds(6));
}

TEST_F(PostgresClient, BrokenConnectionIsReplacedOnTheNextStatement) {
  Client client(config_for(cluster_));
  // A second session is needed both to end the first and to watch it disappear.
  Client other(config_for(cluster_));
  ErrorRecord error;
  ASSERT_TRUE(qarvi_postgresql_client_open(client, &error)) << error.message();
  const int first = qarvi_postgresql_client_backend_pid(client);
  Held pid(array_of({yl_value_integer(first)}));
  // pg_terminate_backend only signals the other process; true means that the signal was sent, not
  // that the session has ended.
  EXPECT_EQ(shown(other, "SELECT pg_terminate_backend(?)", pid.ptr()), ".T.");
  // The server lets the session go soon after; each look waits 10 ms there, five seconds at most.
  auto still_there = [&] {
    return shown(other, "SELECT count(*) FROM pg_stat_activity, pg_sleep(0.01) WHERE pid = ?", pid.ptr()) !=
           "0";
  };
  // Without this wait the next statement could still reach the old session and succeed. The loop
  // stops at the first look that finds the pid gone.
  for (int look = 0; look < 500 && still_there(); ++look) continue;
  std::string code;
  // The client does not send the failed statement again by itself: the failure closes the
  // connection, and the next statement opens a new one.
  failure(client, "SELECT 1", true, nullptr, &code);  // the first statement finds the session gone
  EXPECT_FALSE(qarvi_postgresql_client_is_open(client));
  EXPECT_EQ(shown(client, "SELECT 1"), "1");
  // A different pid proves that another server process now answers.
  EXPECT_NE(qarvi_postgresql_client_backend_pid(client), first);
  ASSERT_TRUE(qarvi_postgresql_client_close(client, &error));
  EXPECT_FALSE(qarvi_postgresql_client_is_open(client));
  EXPECT_EQ(qarvi_postgresql_client_backend_pid(client), 0);
}

}  // namespace
