// Bundle databases: the declarations read from the components entry, the environment file found and
// matched against them, and each declared value created and stored in its PUBLIC variable.
#include "database/bundle_databases.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database/database_config.h"
#include "database/database_value.h"
#include "runtime/platform.h"

namespace {

// The has_ flags tell a missing line from an empty value: "provider =" sets has_provider and
// leaves the text empty, while no such line leaves the flag false.
struct Declaration {
  std::string id;
  std::string provider;
  std::string module;
  bool has_provider = false;
  bool has_module = false;
};

// Returns a view into the same characters, so it is valid only as long as the original text. The
// casts to unsigned char are needed because isspace is undefined for negative values, which bytes
// above 127 would give where char is signed.
std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// One declaration per "[database:<id>]" header, with the provider and module lines that follow it; other
// headers and lines are ignored (the lines after another header still belong to the current declaration).
std::vector<Declaration> parse_components(std::string_view text) {
  std::vector<Declaration> declarations;
  while (!text.empty()) {
    // A last line without a newline gives npos: substr then takes the rest and the step below
    // empties the text, which ends the loop.
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Everything from the first '#' is dropped before trimming, so "provider = sqlite # main"
    // becomes "provider = sqlite"; a '#' therefore cannot be part of a value.
    line = trim(line.substr(0, line.find('#')));
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      constexpr std::string_view kHeader = "[database:";
      if (line.substr(0, kHeader.size()) == kHeader) {
        declarations.push_back(Declaration{});
        // The length leaves out the header and the closing bracket: "[database:orders]" has 17
        // characters, less 10 and 1 leaves the 6 of "orders". "[database:]" gives an empty id,
        // which initialize() rejects.
        declarations.back().id = std::string(line.substr(kHeader.size(), line.size() - kHeader.size() - 1));
      }
      continue;
    }
    const size_t equals = line.find('=');
    // Key lines before the first database header have no declaration to go to and are skipped, as
    // are lines without '='.
    if (declarations.empty() || equals == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, equals));
    // Only the first '=' splits the line, so later ones stay in the value.
    const std::string value(trim(line.substr(equals + 1)));
    Declaration& current = declarations.back();
    // Keys are matched with exact case. A key repeated under one declaration replaces the earlier
    // value.
    if (key == "provider") {
      current.provider = value;
      current.has_provider = true;
    } else if (key == "module") {
      current.module = value;
      current.has_module = true;
    }
  }
  return declarations;
}

// The directory of the bundle's origin: "." when it has none or no directory part.
std::string origin_directory(const YLBundle* bundle) {
  const char* origin = yl_bundle_origin(bundle);
  const char* slash = origin != nullptr ? std::strrchr(origin, '/') : nullptr;
  if (slash == nullptr) return ".";
  // The root needs its own case, since the general one would cut "/main.bundle" to an empty
  // string. "/srv/app/main.bundle" gives "/srv/app".
  if (slash == origin) return "/";
  return std::string(origin, static_cast<size_t>(slash - origin));
}

// Only chooses a path and does not look at the file. The choice is final: if an explicitly named
// file is missing, initialize() fails instead of trying the next candidate.
std::string environment_file(const char* explicit_path, const std::string& directory) {
  if (explicit_path != nullptr && explicit_path[0] != '\0') return explicit_path;
  const char* setting = yl_platform_getenv_compat("QARVI_DB_ENV", "YLANG_DB_ENV");
  if (setting != nullptr && setting[0] != '\0') return setting;
  // The joined path is heap text released with free(); the returned std::string is a copy made
  // before that happens.
  std::unique_ptr<char, decltype(&std::free)> joined(yl_platform_path_join(directory.c_str(), "db_env.conf"),
                                                     &std::free);
  // A null result from the join falls back to plain concatenation with a slash.
  return joined != nullptr ? joined.get() : directory + "/db_env.conf";
}

// stat follows symbolic links, so a link to a regular file is accepted; a missing path and a
// directory both give false.
bool regular_file(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Lets a unique_ptr free the configuration on every return of initialize().
struct ConfigDeleter {
  void operator()(QarviDatabaseConfig* config) const { qarvi_database_config_free(config); }
};

// Creates one declared database in the session's context and stores it in module::id.
bool create_declared(const Declaration& declaration, const QarviDatabaseSpec& settings, YLVmSession* session,
                     QarviDatabaseError* error) {
  YLExecutionContext* context = yl_vm_session_context(session);
  // The value is created, stored and released between this call and the leave below. If entering
  // fails there is nothing to undo, so the function returns at once.
  const YLRuntimeStatus entered = yl_execution_context_enter(context);
  if (entered != YL_RUNTIME_OK) {
    return qdb_fail(error, QARVI_DATABASE_RUNTIME_ERROR, static_cast<int32_t>(entered), "QDB4008",
                    "cannot enter database execution context: %s", yl_runtime_status_name(entered));
  }
  YLValue value = qdb_create_database_value(context, &settings, error);
  // Success is judged by the kind of the returned value: anything that is not a database value
  // counts as a failed creation.
  const bool created = qarvi_database_value_is(&value);
  YLVmSessionError session_error;
  yl_vm_session_error_init(&session_error);
  YLVmSessionStatus stored = YL_VM_SESSION_OK;
  if (created) {
    stored = yl_vm_session_set_public(session, declaration.module.c_str(), declaration.id.c_str(), &value,
                                      &session_error);
  }
  // Drops the local reference whether or not the store succeeded, and does so while the context is
  // still entered.
  yl_value_release(&value);
  yl_execution_context_leave(context);
  // Writes the error only for a failed store. A failed creation was handed `error` itself, and its
  // record must not be overwritten here.
  if (created && stored != YL_VM_SESSION_OK) {
    qdb_fail(error, QARVI_DATABASE_RUNTIME_ERROR, static_cast<int32_t>(stored), "QDB4008",
             "cannot initialize database variable %s::%s: %s", declaration.module.c_str(),
             declaration.id.c_str(),
             session_error.message != nullptr ? session_error.message : yl_vm_session_status_name(stored));
  }
  // Freed only after its message has been formatted into the error above.
  yl_vm_session_error_free(&session_error);
  return created && stored == YL_VM_SESSION_OK;
}

// Works in two passes: every declaration is checked for completeness first, and only then is the
// environment file looked for and any database created.
bool initialize(const YLBundle* bundle, YLVmSession* session, std::string_view components,
                const char* explicit_path, std::string* used, QarviDatabaseError* error) {
  const std::vector<Declaration> declarations = parse_components(components);
  for (const Declaration& declaration : declarations) {
    if (declaration.id.empty() || !declaration.has_provider || !declaration.has_module) {
      return qdb_fail(error, QARVI_DATABASE_CONFIGURATION_ERROR, 0, "QDB4003",
                      "embedded database component metadata is incomplete");
    }
  }
  const std::string directory = origin_directory(bundle);
  *used = environment_file(explicit_path, directory);
  // `used` is already set at this point so that the message can name the path; the public function
  // hands it out only on success.
  if (!regular_file(*used)) {
    return qdb_fail(error, QARVI_DATABASE_IO_ERROR, 0, "QDB4002",
                    "database configuration '%s' is required by this application", used->c_str());
  }
  // Owns the loaded configuration until the function returns, so the settings looked up in the
  // loop are used while it is alive.
  std::unique_ptr<QarviDatabaseConfig, ConfigDeleter> config(
      qarvi_database_config_load(used->c_str(), directory.c_str(), directory.c_str(), error));
  if (config == nullptr) return false;
  // Matching and creation happen in the same loop, so a mismatch in the third declaration is found
  // only after the first two databases have been stored.
  for (const Declaration& declaration : declarations) {
    const QarviDatabaseSpec* settings = qarvi_database_config_find(config.get(), declaration.id.c_str());
    // Provider and module are compared without regard to ASCII case, so "SQLite" in one file
    // matches "sqlite" in the other.
    if (settings == nullptr || !yl_ascii_iequal(settings->provider, declaration.provider.c_str()) ||
        !yl_ascii_iequal(settings->module, declaration.module.c_str())) {
      return qdb_fail(error, QARVI_DATABASE_CONFIGURATION_ERROR, 0, "QDB4003",
                      "database '%s' is missing or inconsistent in '%s'", declaration.id.c_str(),
                      used->c_str());
    }
    if (!create_declared(declaration, *settings, session, error)) return false;
  }
  return true;
}

// The components entry's text (cut at a NUL byte, as a text is), or false when the bundle has none.
bool components_text(const YLBundle* bundle, std::string* text) {
  // Scans the entries in order and uses the first one with the components path; entries whose
  // details cannot be read are passed over.
  const size_t count = yl_bundle_entry_count(bundle);
  for (size_t index = 0; index < count; ++index) {
    YLBundleEntryInfo info;
    if (!yl_bundle_entry_at(bundle, index, &info) || info.path == nullptr ||
        std::strcmp(info.path, YL_BUNDLE_DATABASE_COMPONENTS_PATH) != 0) {
      continue;
    }
    uint64_t size = 0;
    const uint8_t* data = yl_bundle_entry_data(bundle, index, &size);
    // No data with size 0 is an empty entry, not a failure. It yields empty text and true, so
    // initialize() still runs and still requires the environment file although nothing is
    // declared.
    if (data == nullptr && size != 0) return false;
    const auto* bytes = reinterpret_cast<const char*>(data);
    // strnlen keeps the scan within the entry's size, so the data does not need a terminating NUL.
    text->assign(bytes != nullptr ? bytes : "", bytes != nullptr ? strnlen(bytes, size) : 0);
    return true;
  }
  return false;
}

}  // namespace

extern "C" {

bool qarvi_database_initialize_bundle_session(const YLBundle* bundle, YLVmSession* session,
                                              const char* environment_path, char** out_path,
                                              QarviDatabaseError* error) {
  // Both outputs are reset before the early return below, so a caller never sees stale values when
  // there is nothing to do.
  if (out_path != nullptr) *out_path = nullptr;
  qdb_error_reset(error);
  std::string components;
  if (bundle == nullptr || !components_text(bundle, &components)) return true;
  std::string used;
  if (!initialize(bundle, session, components, environment_path, &used, error)) return false;
  if (out_path != nullptr) {
    *out_path = static_cast<char*>(std::malloc(used.size() + 1));
    // Copies the terminating NUL as well. If the allocation failed, *out_path stays NULL and the
    // call still succeeds, since the databases already exist.
    if (*out_path != nullptr) std::memcpy(*out_path, used.c_str(), used.size() + 1);
  }
  return true;
}

bool qdb_bundle_database_initializer(const YLBundle* bundle, YLVmSession* session, char code[16],
                                     const char** status_name) {
  QarviDatabaseError error;
  qarvi_database_error_init(&error);
  // Passes no explicit path, so the file comes from the environment setting or from beside the
  // bundle, and the path used is not reported.
  const bool ok = qarvi_database_initialize_bundle_session(bundle, session, nullptr, nullptr, &error);
  if (!ok) {
    // `code` holds 16 bytes including the NUL, so longer codes are cut to 15 characters; "QDB4003"
    // needs 8. On success neither output is written.
    std::snprintf(code, 16, "%s", error.code);
    const QarviDatabaseStatus status = error.status;
    *status_name = qarvi_database_status_name(
        status != QARVI_DATABASE_OK ? status : QarviDatabaseStatus{QARVI_DATABASE_RUNTIME_ERROR});
  }
  qarvi_database_error_free(&error);
  return ok;
}

}  // extern "C"
