/* POSTGRESOPEN: the options MAP of a PostgreSQL connection, checked against its table of keys, kinds,
 * limits and defaults, then handed to the database layer (qarvi_first_run_postgres_connect) for a
 * connected DATABASE value. The value owns its connection; nothing is kept here. */
#include <cstring>
#include <string_view>

#include "builtins/library/first_run_internal.h"
#include "runtime/platform.h"

using namespace qarvi::builtins;

namespace {

// One more than the table has rows. Since fr_option_keys refuses keys equal ignoring case, a MAP
// with 15 entries passes the count check but must hold an unknown key, so read_options turns it
// down.
constexpr size_t kOptionsMaxEntries = 15;

constexpr const char* kBadMap = "POSTGRESOPEN requires an allowlisted, correctly typed options MAP.";
constexpr const char* kBadOption = "POSTGRESOPEN contains an unknown, duplicate or incorrectly typed option.";
constexpr const char* kBadIdentifiers =
    "POSTGRESOPEN requires nonempty connection identifiers and a supported SSLMode.";
constexpr const char* kNoContext = "POSTGRESOPEN requires an entered execution context.";
constexpr const char* kConnectFailed =
    "PostgreSQL connection failed; check address, credentials, TLS settings and provider availability.";

// Selects the check made in fits and the member of OptionValues that read_options writes.
enum class Kind { kText, kInteger, kLogical };

struct OptionRow {
  const char* key;
  Kind kind;
  // Inclusive limit in bytes, not characters; 0 in rows of another kind, where it is not read.
  size_t max_bytes;          // texts
  int64_t minimum, maximum;  // integers
  // Null in integer and logical rows; read_options must replace it before building a string_view,
  // which cannot be made from a null pointer.
  const char* default_text;  // texts
  int64_t default_integer;   // integers
};

// Rows are found by key, so their order is free. A new row takes effect only once settings_of also
// copies it into the settings.
constexpr OptionRow kOptions[] = {
    {"Host", Kind::kText, 1024, 0, 0, "127.0.0.1", 0},
    {"Port", Kind::kInteger, 0, 1, 65535, nullptr, 5432},
    {"Database", Kind::kText, 63, 0, 0, "", 0},
    {"Username", Kind::kText, 63, 0, 0, "", 0},
    {"Password", Kind::kText, 1024, 0, 0, "", 0},
    {"Schema", Kind::kText, 63, 0, 0, "public", 0},
    {"SSLMode", Kind::kText, 16, 0, 0, "verify-full", 0},
    {"SSLRootCert", Kind::kText, 4096, 0, 0, "", 0},
    {"SSLCert", Kind::kText, 4096, 0, 0, "", 0},
    {"SSLKey", Kind::kText, 4096, 0, 0, "", 0},
    {"ApplicationName", Kind::kText, 63, 0, 0, "Qarvi", 0},
    {"ConnectTimeoutMs", Kind::kInteger, 0, 1, 600000, nullptr, 5000},
    {"QueryTimeoutMs", Kind::kInteger, 0, 1, 600000, nullptr, 30000},
    {"ReadOnly", Kind::kLogical, 0, 0, 0, nullptr, 0},
};
constexpr size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];

constexpr const char* kSslModes[] = {"verify-full", "verify-ca", "require", "prefer", "allow", "disable"};

// Exact, case-sensitive lookup for keys spelled in this source. An unknown key yields
// kOptionCount, one past the end of the arrays that of and integer_of index unchecked, so callers
// must use the table's own spelling.
size_t row_of(const char* key) {
  size_t row = 0;
  while (row < kOptionCount && std::strcmp(kOptions[row].key, key) != 0) ++row;
  return row;
}

// The options, given or default, by table row: texts (borrowed from the MAP or the table), integers
// and the one flag.
struct OptionValues {
  // Runs parallel to kOptions. The views own nothing, so the options MAP must outlive this struct
  // and the settings made from it.
  std::string_view value[kOptionCount];
  int64_t integer[kOptionCount] = {};
  // The default for ReadOnly lives here; its table row supplies none.
  bool read_only = false;
  std::string_view of(const char* key) const { return value[row_of(key)]; }
  int64_t integer_of(const char* key) const { return integer[row_of(key)]; }
};

// Both integer bounds are inclusive: Port 1 and 65535 pass, 0 and 65536 fail. Nothing is
// converted, so a STRING "5432" is refused as a port.
bool fits(const OptionRow& row, const YLValue& value) {
  switch (row.kind) {
    case Kind::kText:
      return fr_text(&value, row.max_bytes);
    case Kind::kInteger:
      return value.kind == YL_VALUE_INTEGER && value.as.integer >= row.minimum &&
             value.as.integer <= row.maximum;
    case Kind::kLogical:
      return value.kind == YL_VALUE_LOGICAL;
  }
  return false;
}

// Applies each entry by its key over the defaults.
bool read_options(const YLValue& map, OptionValues* values) {
  // Defaults go in first, so a key absent from the MAP keeps its default and a present one
  // overwrites it, even with an empty text.
  for (size_t i = 0; i < kOptionCount; ++i) {
    values->value[i] = kOptions[i].default_text != nullptr ? kOptions[i].default_text : "";
    values->integer[i] = kOptions[i].default_integer;
  }
  for (size_t e = 0; e < yl_map_count(&map); ++e) {
    const YLMapEntry& entry = *yl_map_entry_at(&map, e);
    // Keys match ignoring ASCII case, so "sslmode" finds the SSLMode row. Comparing up to the NUL
    // covers the whole key because fr_option_keys has ruled out embedded NULs.
    size_t row = 0;
    while (row < kOptionCount && !yl_ascii_iequal(yl_value_string_data(&entry.key), kOptions[row].key)) ++row;
    // The unknown-key test must come first, as kOptions[row] would otherwise be read past its end.
    // Returning here leaves the values partly overwritten, so the caller must discard them.
    if (row == kOptionCount || !fits(kOptions[row], entry.value)) return false;
    if (kOptions[row].kind == Kind::kText)
      values->value[row] = {yl_value_string_data(&entry.value), yl_value_string_length(&entry.value)};
    else if (kOptions[row].kind == Kind::kInteger)
      values->integer[row] = entry.value.as.integer;
    else
      values->read_only = entry.value.as.logical != 0;
  }
  return true;
}

// Matches the whole text and its case: "require" passes, "Require" does not.
bool is_ssl_mode(std::string_view mode) {
  for (const char* known : kSslModes)
    if (mode == known) return true;
  return false;
}

// Every text of the options is a whole STRING of the MAP or a table default, so each view ends in a NUL
// and the settings may point at it.
QarviFirstRunPostgresSettings settings_of(const OptionValues& values) {
  QarviFirstRunPostgresSettings settings{};
  settings.host = values.of("Host").data();
  // The narrowing loses nothing, since fits held the port to 65535; likewise the timeouts below
  // stay within 600000.
  settings.port = static_cast<uint16_t>(values.integer_of("Port"));
  settings.database = values.of("Database").data();
  settings.username = values.of("Username").data();
  settings.password = values.of("Password").data();
  settings.schema = values.of("Schema").data();
  settings.sslmode = values.of("SSLMode").data();
  settings.sslrootcert = values.of("SSLRootCert").data();
  settings.sslcert = values.of("SSLCert").data();
  settings.sslkey = values.of("SSLKey").data();
  settings.application_name = values.of("ApplicationName").data();
  settings.connect_timeout_ms = static_cast<uint32_t>(values.integer_of("ConnectTimeoutMs"));
  settings.query_timeout_ms = static_cast<uint32_t>(values.integer_of("QueryTimeoutMs"));
  settings.read_only = values.read_only;
  return settings;
}

}  // namespace

// Options are checked before the context, so a bad MAP reports QFR1003 even when no context is
// entered. Only a fully checked set reaches the database layer.
bool fr_postgres(YLExecutionContext* context, const YLValue* options, YLValue* result,
                 QarviBuiltinError* error) {
  // Must precede read_options, which reads the value as a MAP and its keys as STRINGs without
  // checking either.
  if (!fr_option_keys(options, kOptionsMaxEntries)) return fr_fail(error, "QFR1003", kBadMap);
  OptionValues values;
  if (!read_options(*options, &values)) return fr_fail(error, "QFR1003", kBadOption);
  // An empty text passes fits, which sets only an upper limit, so these four are tested here,
  // after defaults are applied. An explicitly empty Host is therefore refused rather than replaced
  // by 127.0.0.1.
  for (const char* key : {"Host", "Database", "Username", "Schema"}) {
    if (values.of(key).empty()) return fr_fail(error, "QFR1003", kBadIdentifiers);
  }
  if (!is_ssl_mode(values.of("SSLMode"))) return fr_fail(error, "QFR1003", kBadIdentifiers);
  if (context == nullptr) context = yl_execution_context_current();
  if (context == nullptr) return fr_fail(error, "QFR1004", kNoContext);
  const QarviFirstRunPostgresSettings settings = settings_of(values);
  if (!qarvi_first_run_postgres_connect(context, &settings, result))
    return fr_fail(error, "QFR1020", kConnectFailed);
  return true;
}
