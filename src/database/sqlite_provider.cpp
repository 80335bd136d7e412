// The SQLite provider's connection side: where a database file lives, opening it, the busy time-out
// and pragmas, the initialization script, plain SQL execution and closing.
#include "database/sqlite_provider.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "runtime/platform.h"

namespace {

constexpr uint64_t kScriptMaxBytes = 67108864;  // 64 MiB

// What the file setting names on disk.
struct FileTarget {
  bool in_memory = false;  // ":memory:", a memory URI or a temporary database: no file to look at
  bool on_disk = false;    // `path` names the database's file
  std::string path;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The %HH escapes of a URI part decoded, as SQLite decodes them (a broken escape stays as written).
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// True when the URI query names an in-memory database ("mode=memory" among its parameters).
bool query_names_memory(std::string_view query) {
  while (!query.empty()) {
    const size_t end = query.find('&');
    const std::string parameter = percent_decoded(query.substr(0, end));
    if (parameter == "mode=memory") return true;
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return false;
}

// A "file:" URI opens the file its path names, so that path (not the URI text) is what is looked at
// and whose directory is made: "file:data/app.db?cache=shared" is the file "data/app.db".
FileTarget locate(std::string_view file) {
  FileTarget target;
  if (file == ":memory:") {
    target.in_memory = true;
    return target;
  }
  constexpr std::string_view kScheme = "file:";
  if (file.substr(0, kScheme.size()) != kScheme) {
    target.on_disk = true;
    target.path = std::string(file);
    return target;
  }
  std::string_view rest = file.substr(kScheme.size());
  const size_t fragment = rest.find('#');
  if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);
  const size_t question = rest.find('?');
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
  rest = rest.substr(0, question);
  if (rest.substr(0, 2) == "//") {
    const size_t slash = rest.find('/', 2);
    const std::string_view authority =
        rest.substr(2, slash == std::string_view::npos ? rest.size() : slash - 2);
    // SQLite opens no other host's file: the open itself fails, and nothing is made for it here.
    if (!authority.empty() && authority != "localhost") return target;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  target.path = percent_decoded(rest);
  if (target.path.empty() || target.path == ":memory:" || query_names_memory(query)) {
    target.in_memory = true;
  } else {
    target.on_disk = true;
  }
  return target;
}

// The text before the last "/" or "\": "/" for a file in the root, "." for a bare name.
std::string directory_of(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  if (cut == std::string::npos) return ".";
  if (cut == 0) return "/";
  return path.substr(0, cut);
}

int open_flags(const char* mode) {
  int flags = SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI;
  if (yl_ascii_iequal(mode, "readonly")) return flags | SQLITE_OPEN_READONLY;
  if (yl_ascii_iequal(mode, "readwrite")) return flags | SQLITE_OPEN_READWRITE;
  return flags | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
}

bool run_pragma(QarviDatabaseConnection* c, const char* name, const char* value, QarviDatabaseError* error) {
  const std::string pragma = std::string("PRAGMA ") + name + "=" + value;
  return qdb_execute_sql(c, pragma.c_str(), error);
}

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

// Reads the script whole and runs it.
bool run_initialization_script(QarviDatabaseConnection* c, QarviDatabaseError* error) {
  const char* path = c->initialization_script;
  struct stat status {};
  if (stat(path, &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<uint64_t>(status.st_size) > kScriptMaxBytes) {
    return qdb_fail(error, QARVI_DATABASE_IO_ERROR, 0, "QDB4002", "cannot read initialization script '%s'",
                    path);
  }
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path, "rbe"));
  if (file == nullptr) {
    const int number = errno;
    return qdb_fail(error, QARVI_DATABASE_IO_ERROR, number, "QDB4002",
                    "cannot open initialization script '%s': %s", path, std::strerror(number));
  }
  if (fstat(fileno(file.get()), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<uint64_t>(status.st_size) > kScriptMaxBytes) {
    return qdb_fail(error, QARVI_DATABASE_IO_ERROR, 0, "QDB4002", "cannot read initialization script '%s'",
                    path);
  }
  const size_t size = static_cast<size_t>(status.st_size);
  std::unique_ptr<char, decltype(&std::free)> text(static_cast<char*>(std::malloc(size + 1)), &std::free);
  if (text == nullptr) {
    return qdb_fail(error, QARVI_DATABASE_IO_ERROR, ENOMEM, "QDB4002",
                    "cannot read initialization script '%s'", path);
  }
  errno = 0;
  if (std::fread(text.get(), 1, size, file.get()) != size) {
    return qdb_fail(error, QARVI_DATABASE_IO_ERROR, errno, "QDB4002",
                    "cannot read initialization script '%s'", path);
  }
  text.get()[size] = '\0';
  return qdb_execute_sql(c, text.get(), error);
}

void close_handle(QarviDatabaseConnection* c) {
  qdb_statement_cache_clear(c);
  sqlite3_close_v2(c->handle);
  c->handle = nullptr;
}

std::mutex open_mutex;  // see qdb_sqlite_open

}  // namespace

extern "C" {

bool qdb_sqlite_open(QarviDatabaseConnection* c, QarviDatabaseError* error) {
  if (c->handle != nullptr) return true;
  // Whether the file existed decides whether the initialization script runs: connections of one process
  // opening a new file at once (the workers of a backend) would otherwise all find it missing and all run
  // the script, and all but the first fail on what it already created.
  const std::lock_guard<std::mutex> opening(open_mutex);
  const FileTarget target = locate(c->file != nullptr ? c->file : "");
  const bool existed = target.on_disk && yl_platform_file_exists(target.path.c_str());
  if (target.on_disk && c->create_parent_directory &&
      !yl_platform_create_directories(directory_of(target.path).c_str())) {
    return qdb_fail(error, QARVI_DATABASE_IO_ERROR, errno, "QDB4002",
                    "cannot create database directory for '%s'", c->file);
  }
  sqlite3* handle = nullptr;
  const int result = sqlite3_open_v2(c->file, &handle, open_flags(c->open_mode), nullptr);
  if (result != SQLITE_OK) {
    const char* reason = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(result);
    qdb_fail(error, QARVI_DATABASE_PROVIDER_ERROR, result, "QDB4104",
             "cannot open SQLite database '%s' for '%s': %s", c->file, c->id,
             reason != nullptr ? reason : "open failed");
    sqlite3_close_v2(handle);
    return false;
  }
  c->handle = handle;
  const bool is_new = target.in_memory || (target.on_disk && !existed);
  if (!qdb_apply_pragmas(c, error) ||
      (c->initialization_script != nullptr && c->initialization_script[0] != '\0' && is_new &&
       !run_initialization_script(c, error))) {
    close_handle(c);
    return false;
  }
  return true;
}

bool qdb_apply_pragmas(QarviDatabaseConnection* c, QarviDatabaseError* error) {
  if (c->busy_timeout_ms > static_cast<uint32_t>(INT_MAX) ||
      sqlite3_busy_timeout(c->handle, static_cast<int>(c->busy_timeout_ms)) != SQLITE_OK) {
    return qdb_fail(error, QARVI_DATABASE_PROVIDER_ERROR, sqlite3_errcode(c->handle), "QDB4104",
                    "cannot set SQLite busy timeout for '%s'", c->id);
  }
  if (!yl_ascii_iequal(c->open_mode, "readonly") && c->journal_mode != nullptr &&
      c->journal_mode[0] != '\0' && !run_pragma(c, "journal_mode", c->journal_mode, error)) {
    return false;
  }
  if (c->synchronous != nullptr && c->synchronous[0] != '\0' &&
      !run_pragma(c, "synchronous", c->synchronous, error)) {
    return false;
  }
  return run_pragma(c, "foreign_keys", c->foreign_keys ? "ON" : "OFF", error);
}

bool qdb_execute_sql(QarviDatabaseConnection* c, const char* sql, QarviDatabaseError* error) {
  if (!qdb_open_connection(c, error)) return false;
  char* message = nullptr;
  const int result = sqlite3_exec(c->handle, sql, nullptr, nullptr, &message);
  if (result == SQLITE_OK) return true;
  qdb_fail(error, QARVI_DATABASE_SQL_ERROR, result, "QDB4106", "SQLite error for '%s': %s", c->id,
           message != nullptr ? message : sqlite3_errmsg(c->handle));
  sqlite3_free(message);
  return false;
}

bool qdb_sqlite_close(QarviDatabaseConnection* c, QarviDatabaseError* error) {
  if (c->handle == nullptr) return true;
  qdb_statement_cache_clear(c);  // a statement left compiled would keep the handle open
  const int result = sqlite3_close(c->handle);
  if (result != SQLITE_OK) {
    return qdb_fail(error, QARVI_DATABASE_PROVIDER_ERROR, result, "QDB4104",
                    "cannot close SQLite database '%s': %s", c->id, sqlite3_errstr(result));
  }
  c->handle = nullptr;
  return true;
}

}  // extern "C"
