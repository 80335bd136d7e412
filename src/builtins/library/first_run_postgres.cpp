/* POSTGRESOPEN: the options MAP of a PostgreSQL connection, checked against its table of keys, kinds,
 * limits and defaults. This build has no database layer, so valid options end in a clear "QFR1020"
 * failure that says so; nothing is connected and nothing is kept. */
#include <cstring>
#include <string_view>

#include "builtins/library/first_run_internal.h"
#include "runtime/platform.h"

namespace {

constexpr size_t kOptionsMaxEntries = 15;

constexpr const char* kBadMap = "POSTGRESOPEN requires an allowlisted, correctly typed options MAP.";
constexpr const char* kBadOption = "POSTGRESOPEN contains an unknown, duplicate or incorrectly typed option.";
constexpr const char* kBadIdentifiers =
    "POSTGRESOPEN requires nonempty connection identifiers and a supported SSLMode.";
constexpr const char* kNoContext = "POSTGRESOPEN requires an entered execution context.";
constexpr const char* kUnavailable = "PostgreSQL databases are not available in this build.";

enum class Kind { kText, kInteger, kLogical };

struct OptionRow {
  const char* key;
  Kind kind;
  size_t max_bytes;          // texts
  int64_t minimum, maximum;  // integers
  const char* default_text;  // texts
};

constexpr OptionRow kOptions[] = {
    {"Host", Kind::kText, 1024, 0, 0, "127.0.0.1"},
    {"Port", Kind::kInteger, 0, 1, 65535, nullptr},
    {"Database", Kind::kText, 63, 0, 0, ""},
    {"Username", Kind::kText, 63, 0, 0, ""},
    {"Password", Kind::kText, 1024, 0, 0, ""},
    {"Schema", Kind::kText, 63, 0, 0, "public"},
    {"SSLMode", Kind::kText, 16, 0, 0, "verify-full"},
    {"SSLRootCert", Kind::kText, 4096, 0, 0, ""},
    {"SSLCert", Kind::kText, 4096, 0, 0, ""},
    {"SSLKey", Kind::kText, 4096, 0, 0, ""},
    {"ApplicationName", Kind::kText, 63, 0, 0, "Qarvi"},
    {"ConnectTimeoutMs", Kind::kInteger, 0, 1, 600000, nullptr},
    {"QueryTimeoutMs", Kind::kInteger, 0, 1, 600000, nullptr},
    {"ReadOnly", Kind::kLogical, 0, 0, 0, nullptr},
};
constexpr size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];

constexpr const char* kSslModes[] = {"verify-full", "verify-ca", "require", "prefer", "allow", "disable"};

// The texts of the options, given or default, by table row.
struct Texts {
  std::string_view value[kOptionCount];
  std::string_view of(const char* key) const {
    for (size_t i = 0; i < kOptionCount; ++i)
      if (std::strcmp(kOptions[i].key, key) == 0) return value[i];
    return {};
  }
};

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
bool read_options(const YLValue& map, Texts* texts) {
  for (size_t i = 0; i < kOptionCount; ++i)
    texts->value[i] = kOptions[i].default_text != nullptr ? kOptions[i].default_text : "";
  for (size_t e = 0; e < yl_map_count(&map); ++e) {
    const YLMapEntry& entry = *yl_map_entry_at(&map, e);
    size_t row = 0;
    while (row < kOptionCount && !yl_ascii_iequal(yl_value_string_data(&entry.key), kOptions[row].key)) ++row;
    if (row == kOptionCount || !fits(kOptions[row], entry.value)) return false;
    if (kOptions[row].kind == Kind::kText)
      texts->value[row] = {yl_value_string_data(&entry.value), yl_value_string_length(&entry.value)};
  }
  return true;
}

bool is_ssl_mode(std::string_view mode) {
  for (const char* known : kSslModes)
    if (mode == known) return true;
  return false;
}

}  // namespace

// The result slot stays NULL: no DATABASE value can be made in this build.
bool fr_postgres(YLExecutionContext* context, const YLValue* options, YLValue* /*result*/,
                 QarviBuiltinError* error) {
  if (!fr_option_keys(options, kOptionsMaxEntries)) return fr_fail(error, "QFR1003", kBadMap);
  Texts texts;
  if (!read_options(*options, &texts)) return fr_fail(error, "QFR1003", kBadOption);
  for (const char* key : {"Host", "Database", "Username", "Schema"}) {
    if (texts.of(key).empty()) return fr_fail(error, "QFR1003", kBadIdentifiers);
  }
  if (!is_ssl_mode(texts.of("SSLMode"))) return fr_fail(error, "QFR1003", kBadIdentifiers);
  if (context == nullptr) context = yl_execution_context_current();
  if (context == nullptr) return fr_fail(error, "QFR1004", kNoContext);
  return fr_fail(error, "QFR1020", kUnavailable);
}
