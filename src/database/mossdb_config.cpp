/* The MossDB client configuration file: finding it, reading its lines and checking its keys. */
#include "database/mossdb_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "database/mossdb_protocol.h"
#include "runtime/platform.h"

namespace {

// Turns a configuration name into a filled record in two stages: choosing a path, then parsing the
// file line by line. qmd_client_config_load sets the defaults, asks find_configuration for the
// path and passes the opened stream to qmd_client_config_read, which stores the path first because
// messages and relative key files are built from it. read_lines hands the lines to
// read_config_line, apply_setting puts the values into the record, and check_complete runs at the
// end of the file. The first bad line stops the reading, and the partly filled record is cleared.
constexpr const char* kFindCode = "QMD5002";
constexpr const char* kContentCode = "QMD5003";

/* ---- Paths ------------------------------------------------------------------------------------------ */

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// A name beginning with "/" replaces the directory; otherwise exactly one "/" separates the two, none
// added when the directory already ends with a separator.
std::string join_path(std::string_view directory, std::string_view name) {
  // With directory "/etc/app", the name "db.conf" gives "/etc/app/db.conf" and "/srv/db.conf"
  // stays as it is. Parts such as ".." are kept, not resolved.
  if (!name.empty() && name.front() == '/') return std::string(name);
  std::string joined(directory);
  if (joined.empty() || !is_separator(joined.back())) joined += '/';
  joined += name;
  return joined;
}

// The text before the last separator; "/" when that is the first character, "." without one.
std::string directory_part(std::string_view path) {
  // Examples: "conf/db.conf" gives "conf", "/db.conf" gives "/" and "db.conf" gives ".". The case
  // of index 0 is separate because cutting there would give an empty text instead of the root.
  const size_t last = path.find_last_of("/\\");
  if (last == std::string_view::npos) return ".";
  if (last == 0) return "/";
  return std::string(path.substr(0, last));
}

bool current_directory(std::string* out) {
  char buffer[4096];
  // A directory path that does not fit the buffer with its NUL makes getcwd fail, so the path is
  // never cut short.
  if (getcwd(buffer, sizeof buffer) == nullptr) return false;
  *out = buffer;
  return true;
}

bool make_absolute(std::string_view path, std::string* out) {
  if (!path.empty() && path.front() == '/') {
    *out = std::string(path);
    return true;
  }
  std::string cwd;
  if (!current_directory(&cwd)) return false;
  *out = join_path(cwd, path);
  return true;
}

bool exists(const std::string& path) {
  // stat follows symbolic links, so a link whose target is gone counts as missing.
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The first candidate: the name beside the calling module's file (or inside it, when it names a
// directory). Empty when there is no usable origin.
std::string beside_origin(const char* origin, std::string_view name) {
  // An origin beginning with "<" is not a file path, so it gives no directory to search.
  if (origin == nullptr || origin[0] == '\0' || origin[0] == '<') return "";
  std::string absolute;
  if (!make_absolute(origin, &absolute)) return "";
  // For the origin "/app/main.q" the base is "/app"; for an origin "/app" that is itself a
  // directory, the base is also "/app".
  const std::string base = is_directory(absolute) ? absolute : directory_part(absolute);
  return join_path(base, name);
}

std::string beside_executable(std::string_view name) {
  char buffer[4096];
  if (!yl_platform_executable_path(buffer, sizeof buffer)) return "";
  return join_path(directory_part(buffer), name);
}

// The path to open for `name`, or false when none could be made.
bool find_configuration(std::string_view name, const char* origin, std::string* path) {
  // Reading front() needs a non-empty name, which qmd_client_config_load checks first. An absolute
  // name is taken without looking whether it exists; the open reports that.
  if (name.front() == '/') {
    *path = std::string(name);
    return true;
  }
  const std::string first = beside_origin(origin, name);
  // The comma expression stores the path and then returns true. The order of these tests is the
  // search order, so a file beside the module hides one of the same name in the current directory.
  if (!first.empty() && exists(first)) return *path = first, true;
  std::string second;
  if (make_absolute(name, &second) && exists(second)) return *path = second, true;
  const std::string third = beside_executable(name);
  if (!third.empty() && exists(third)) return *path = third, true;
  *path = !first.empty() ? first : second;
  return !path->empty();
}

/* ---- Lines ------------------------------------------------------------------------------------------ */

bool is_space(char c) {
  // The set is fixed rather than taken from the locale. It includes the carriage return, so trim
  // removes the one that read_line leaves on lines ending in CR LF.
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool iequal(std::string_view left, std::string_view right) {
  if (left.size() != right.size()) return false;
  for (size_t i = 0; i < left.size(); ++i) {
    // Folds ASCII letters only, whatever the locale: 'P' (80) becomes 'p' (112), and other bytes
    // must match exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(left[i]) != lower(right[i])) return false;
  }
  return true;
}

enum class LineRead { kLine, kEnd, kTooLong, kError };

// Reads one line without its newline. A line longer than the limit is refused whether or not it ends the
// file, as the fixed line buffer of the format allows.
LineRead read_line(FILE* file, std::string* line) {
  line->clear();
  for (;;) {
    const int c = std::fgetc(file);
    if (c == EOF) {
      // fgetc gives EOF for a read error too, so the stream is asked which it was; otherwise a
      // half-read file would pass as complete.
      if (std::ferror(file)) return LineRead::kError;
      // A last line without a newline is still returned as a line, and the next call then finds
      // EOF with nothing read and answers kEnd. A blank line inside the file is an empty kLine,
      // not the end.
      return line->empty() ? LineRead::kEnd : LineRead::kLine;
    }
    if (c == '\n') return LineRead::kLine;
    // The newline is tested first, so a line of exactly 4094 bytes passes and a 4095th byte is
    // refused. Spaces and comment text count as well, since trimming happens later.
    if (line->size() == QMD_CONFIG_LINE_LIMIT) return LineRead::kTooLong;
    line->push_back(static_cast<char>(c));
  }
}

/* ---- Keys ------------------------------------------------------------------------------------------- */

// A decimal number as the C library's unsigned base-10 conversion reads it: digits present, no
// overflow, only white space after them, and within [low, high].
bool parse_number(std::string_view value, unsigned long long low, unsigned long long high,
                  unsigned long long* out) {
  const std::string text(value);
  // strtoull stops at a NUL, so without this test "80", a NUL and more text would be read as 80.
  if (text.find('\0') != std::string::npos) return false;
  // strtoull sets errno on overflow but does not clear it on success, so an older ERANGE would
  // reject a good number.
  errno = 0;
  char* end = nullptr;
  const unsigned long long number = std::strtoull(text.c_str(), &end, 10);
  // An end pointer still at the start means no digits were found, which also covers an empty
  // value.
  if (end == text.c_str() || errno == ERANGE) return false;
  for (; *end != '\0'; ++end)
    if (!is_space(*end)) return false;
  if (number < low || number > high) return false;
  *out = number;
  return true;
}

bool store_text(std::string_view value, char** slot) {
  if (value.find('\0') != std::string_view::npos) return false;
  auto* copy = static_cast<char*>(std::malloc(value.size() + 1));
  if (copy == nullptr) return false;
  std::memcpy(copy, value.data(), value.size());
  copy[value.size()] = '\0';
  // The old text is freed only once the copy exists, so a failure leaves the slot as it was. A
  // setting given twice keeps its last value.
  std::free(*slot);
  *slot = copy;
  return true;
}

struct NumberKey {
  const char* name;
  unsigned long long low;
  unsigned long long high;
};

// The position in this table is the key number that store_number switches on, so the order here
// and the cases there must change together. The upper bounds also keep the casts there from losing
// bits: 65535 is the most a uint16_t holds, and the others fit in 32 bits.
constexpr NumberKey kNumberKeys[] = {
    {"port", 1, 65535},
    {"connect_timeout_ms", 100, 300000},
    {"request_timeout_ms", 100, 3600000},
    {"max_message_bytes", 4096, 268435456},
};

void store_number(QarviMossDBConfig* config, size_t key, unsigned long long value) {
  switch (key) {
    case 0:
      config->port = static_cast<uint16_t>(value);
      break;
    case 1:
      config->connect_timeout_ms = static_cast<uint32_t>(value);
      break;
    case 2:
      config->request_timeout_ms = static_cast<uint32_t>(value);
      break;
    // Takes index 3, max_message_bytes. A row added to the table without its own case would land
    // here and overwrite the message limit.
    default:
      config->max_message_bytes = static_cast<uint32_t>(value);
      break;
  }
}

enum class Setting { kStored, kUnknown, kInvalid };

// With the configuration at "/etc/app/db.conf", the value "keys/main.key" gives the path
// "/etc/app/keys/main.key" and the name "main.key". A value that is empty or ends in a separator
// gives an empty name, which check_complete refuses at the end of the file.
Setting apply_key_file(QarviMossDBConfig* config, std::string_view value) {
  const size_t last = value.find_last_of("/\\");
  const std::string_view key_name = last == std::string_view::npos ? value : value.substr(last + 1);
  const std::string path = join_path(directory_part(config->path), value);
  return store_text(path, &config->key_file) && store_text(key_name, &config->key_name) ? Setting::kStored
                                                                                        : Setting::kInvalid;
}

// Names match in either letter case. An unknown name is kept apart from a bad value so that
// read_config_line can word the two errors differently.
Setting apply_setting(QarviMossDBConfig* config, std::string_view name, std::string_view value) {
  if (iequal(name, "host")) return store_text(value, &config->host) ? Setting::kStored : Setting::kInvalid;
  if (iequal(name, "database"))
    return store_text(value, &config->database) ? Setting::kStored : Setting::kInvalid;
  if (iequal(name, "key_file")) return apply_key_file(config, value);
  for (size_t key = 0; key < sizeof kNumberKeys / sizeof kNumberKeys[0]; ++key) {
    if (!iequal(name, kNumberKeys[key].name)) continue;
    unsigned long long number = 0;
    if (!parse_number(value, kNumberKeys[key].low, kNumberKeys[key].high, &number)) return Setting::kInvalid;
    store_number(config, key, number);
    return Setting::kStored;
  }
  return Setting::kUnknown;
}

// A line beginning with "[": true with the trimmed name for a header with nothing after its "]".
bool parse_header(std::string_view line, std::string_view* name) {
  const size_t close = line.find(']');
  // In "[connection]" the bracket is at index 11 and the size is 12, so the ten characters between
  // are the name. "[a]b" and "[a]]" fail because the first "]" is not the last character.
  if (close == std::string_view::npos || close + 1 != line.size()) return false;
  *name = trim(line.substr(1, close - 1));
  return true;
}

// One line of the file; false with the error filled.
bool read_config_line(QarviMossDBConfig* config, std::string_view line, size_t number, bool* in_connection,
                      QarviMossDBError* error) {
  line = trim(line);
  // A comment has to start its line; a "#" or ";" after a value is part of that value.
  if (line.empty() || line.front() == '#' || line.front() == ';') return true;
  const char* path = config->path;
  if (line.front() == '[') {
    std::string_view section;
    if (!parse_header(line, &section))
      return qmd_error_set(error, QARVI_MOSSDB_CONFIG_ERROR, 0, kContentCode,
                           "%s:%zu: invalid section header", path, number);
    *in_connection = iequal(section, "connection");
    return true;
  }
  // Lines in other sections are skipped without being checked, even when they have no "=", though
  // headers are checked everywhere. A later "[connection]" header turns reading on again.
  if (!*in_connection) return true;
  // The split is at the first "=", so a value may contain more of them: "database=a=b" stores
  // "a=b".
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos)
    return qmd_error_set(error, QARVI_MOSSDB_CONFIG_ERROR, 0, kContentCode, "%s:%zu: expected name=value",
                         path, number);
  // Copied into a string because the messages need a NUL after the name, which a view into the
  // line does not have.
  const std::string name(trim(line.substr(0, equals)));
  switch (apply_setting(config, name, trim(line.substr(equals + 1)))) {
    case Setting::kStored:
      return true;
    case Setting::kUnknown:
      return qmd_error_set(error, QARVI_MOSSDB_CONFIG_ERROR, 0, kContentCode,
                           "%s:%zu: unknown MossDB setting '%s'", path, number, name.c_str());
    case Setting::kInvalid:
      break;
  }
  return qmd_error_set(error, QARVI_MOSSDB_CONFIG_ERROR, 0, kContentCode, "%s:%zu: invalid value for '%s'",
                       path, number, name.c_str());
}

bool nonempty(const char* text) {
  return text != nullptr && text[0] != '\0';
}

// Only these texts are required, since the numbers have defaults. It can run only after the last
// line, as the settings may come in any order.
bool check_complete(const QarviMossDBConfig* config, QarviMossDBError* error) {
  if (!nonempty(config->host) || !nonempty(config->database) || !nonempty(config->key_file) ||
      !nonempty(config->key_name))
    return qmd_error_set(error, QARVI_MOSSDB_CONFIG_ERROR, 0, kContentCode,
                         "MossDB configuration requires host, database and key_file");
  // Lengths are in bytes, and one below QMD_NAME_LIMIT is the longest allowed. key_name needs no
  // separator test because it was cut after its last one.
  if (std::strlen(config->database) >= QMD_NAME_LIMIT || std::strlen(config->key_name) >= QMD_NAME_LIMIT ||
      std::strpbrk(config->database, "/\\") != nullptr)
    return qmd_error_set(error, QARVI_MOSSDB_CONFIG_ERROR, 0, kContentCode,
                         "database must be a file name without a directory path");
  return true;
}

bool read_lines(FILE* file, QarviMossDBConfig* config, QarviMossDBError* error) {
  bool in_connection = true;  // lines before the first header belong to the connection section
  std::string line;
  // Counts blank and comment lines too, so the number in a message is the line's place in the
  // file.
  for (size_t number = 1;; ++number) {
    switch (read_line(file, &line)) {
      case LineRead::kEnd:
        return check_complete(config, error);
      case LineRead::kTooLong:
        return qmd_error_set(error, QARVI_MOSSDB_CONFIG_ERROR, 0, kContentCode,
                             "%s:%zu: configuration line is too long", config->path, number);
      case LineRead::kError:
        return qmd_error_set(error, QARVI_MOSSDB_IO_ERROR, errno, kFindCode,
                             "cannot read MossDB configuration '%s'", config->path);
      case LineRead::kLine:
        break;
    }
    if (!read_config_line(config, line, number, &in_connection, error)) return false;
  }
}

}  // namespace

extern "C" {

// Overwrites the record without freeing anything, so one that still owns texts must go through
// qmd_client_config_free first.
void qmd_client_config_defaults(QarviMossDBConfig* config) {
  if (config == nullptr) return;
  *config = QarviMossDBConfig{};
  config->port = QMD_DEFAULT_PORT;
  config->connect_timeout_ms = QMD_DEFAULT_CONNECT_TIMEOUT_MS;
  config->request_timeout_ms = QMD_DEFAULT_REQUEST_TIMEOUT_MS;
  config->max_message_bytes = QMD_DEFAULT_MAX_MESSAGE_BYTES;
}

// Clearing the record afterwards makes a second call harmless. This matters to a caller that frees
// its record on every path, as a failed load has already cleared it here.
void qmd_client_config_free(QarviMossDBConfig* config) {
  if (config == nullptr) return;
  for (char* text : {config->path, config->host, config->database, config->key_file, config->key_name})
    std::free(text);
  *config = QarviMossDBConfig{};
}

bool qmd_client_config_read(FILE* file, const char* path, QarviMossDBConfig* config,
                            QarviMossDBError* error) {
  // These failures return without filling the error. The stream stays the caller's to close in
  // every case.
  if (file == nullptr || path == nullptr || config == nullptr) return false;
  bool ok = store_text(path, &config->path);
  if (!ok) {
    qmd_error_set(error, QARVI_MOSSDB_IO_ERROR, ENOMEM, kFindCode, "cannot read MossDB configuration '%s'",
                  path);
  } else {
    ok = read_lines(file, config, error);
  }
  // Frees what earlier lines had stored, so a caller never sees a record that is half filled.
  if (!ok) qmd_client_config_free(config);
  return ok;
}

bool qmd_client_config_load(const char* name, const char* origin_path, QarviMossDBConfig* config,
                            QarviMossDBError* error) {
  if (config == nullptr) return false;
  qmd_client_config_defaults(config);
  std::string path;
  // The tests run left to right, so the search never gets a null or empty name.
  if (name == nullptr || name[0] == '\0' || !find_configuration(name, origin_path, &path))
    return qmd_error_set(error, QARVI_MOSSDB_IO_ERROR, errno, kFindCode,
                         "cannot resolve MossDB configuration path '%s'", name != nullptr ? name : "");
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    const int code = errno;
    return qmd_error_set(error, QARVI_MOSSDB_IO_ERROR, code, kFindCode,
                         "cannot open MossDB configuration '%s': %s", path.c_str(), std::strerror(code));
  }
  const bool ok = qmd_client_config_read(file, path.c_str(), config, error);
  // Closed after both outcomes; the record holds copies and does not depend on the stream.
  std::fclose(file);
  return ok;
}

}  // extern "C"
