// The database environment file reader: lines, sections, keys, token expansion and the section checks,
// and the accessors of the loaded configuration.
#include "database/database_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/platform.h"

namespace {

// ---- Owned texts -------------------------------------------------------------------------------

// The 23 text fields of a record, in the order of its owned texts.
using TextField = const char* QarviDatabaseSpec::*;
// The position of a field here is its index everywhere else: in kDefaultTexts, in the texts of an
// Item and in the numbers given to text_key. Inserting or moving an entry means changing all of
// those and the k...Text constants together, or values land in the wrong field without any compile
// error.
constexpr std::array<TextField, 23> kTextFields = {
    &QarviDatabaseSpec::id,
    &QarviDatabaseSpec::provider,
    &QarviDatabaseSpec::module,
    &QarviDatabaseSpec::file,
    &QarviDatabaseSpec::open_mode,
    &QarviDatabaseSpec::journal_mode,
    &QarviDatabaseSpec::synchronous,
    &QarviDatabaseSpec::initialization_script,
    &QarviDatabaseSpec::endpoint,
    &QarviDatabaseSpec::host,
    &QarviDatabaseSpec::database,
    &QarviDatabaseSpec::username,
    &QarviDatabaseSpec::password,
    &QarviDatabaseSpec::ca_file,
    &QarviDatabaseSpec::tls_server_name,
    &QarviDatabaseSpec::client_certificate,
    &QarviDatabaseSpec::client_key,
    &QarviDatabaseSpec::schema,
    &QarviDatabaseSpec::sslmode,
    &QarviDatabaseSpec::sslrootcert,
    &QarviDatabaseSpec::sslcert,
    &QarviDatabaseSpec::sslkey,
    &QarviDatabaseSpec::application_name,
};
// These indexes must match the positions in kTextFields. kPasswordText matters most, because it
// decides which text is wiped before it is freed.
constexpr size_t kIdText = 0;
constexpr size_t kProviderText = 1;
constexpr size_t kPasswordText = 12;

// Default texts of a new section, by text index; the id is the section's own.
constexpr std::array<const char*, 23> kDefaultTexts = {
    "",        "sqlite", "",       "",       "readwrite-create",
    "WAL",     "NORMAL", "",       "server", "127.0.0.1",
    "default", "",       "",       "",       "",
    "",        "",       "public", "prefer", "",
    "",        "",       "Qarvi",
};

// Returns a malloc'd, NUL-terminated copy that the caller releases with free, or NULL when memory
// runs out. The view need not be terminated, and an empty one skips memcpy because its data
// pointer may be null.
char* copy_text(std::string_view text) {
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

// With `secret` set, the bytes up to the terminating NUL are overwritten first, since they are out
// of reach once the block is freed. NULL is accepted, so a partly filled Item can be released with
// the same call.
void free_text(char* text, bool secret) {
  if (text == nullptr) return;
  if (secret) yl_platform_wipe(text, std::strlen(text));
  std::free(text);
}

// One section: its record and the texts the record points at.
struct Item {
  // The pointers in `settings` are borrowed from `texts`, which owns the memory. Freeing goes
  // through `texts`, and any change there needs repoint() before the record is read again.
  QarviDatabaseSpec settings;
  std::array<char*, 23> texts;

  // Rebuilds every text pointer of the record from the owned texts and stamps struct_size, so a
  // record copied out later carries its own size.
  void repoint() {
    for (size_t i = 0; i < kTextFields.size(); ++i) settings.*kTextFields[i] = texts[i];
    settings.struct_size = QARVI_DATABASE_SPEC_STRUCT_SIZE;
  }
  // Takes over `text` as text number `index`, freeing (and, for the password, wiping) the old one.
  void replace_text(size_t index, char* text) {
    free_text(texts[index], index == kPasswordText);
    texts[index] = text;
    repoint();
  }
  void free_texts() {
    for (size_t i = 0; i < texts.size(); ++i) free_text(texts[i], i == kPasswordText);
  }
};

// Fills a new section with the defaults; false (nothing held) when a text cannot be had.
bool init_item(Item* item, std::string_view id) {
  *item = Item{};
  // Fields not set here stay zero from the value initialization above: `tls` and `read_only` are
  // off and `port` is 0 until the section gives them.
  item->settings.auto_open = 1;
  item->settings.create_parent_directory = 1;
  item->settings.busy_timeout_ms = 5000;
  item->settings.foreign_keys = 1;
  item->settings.verify_tls = 1;
  item->settings.connect_timeout_ms = 10000;
  item->settings.query_timeout_ms = 30000;
  // 8 * 1024 * 1024 bytes.
  item->settings.max_message_bytes = 8388608;
  for (size_t i = 0; i < kDefaultTexts.size(); ++i) {
    // Text 0 takes the id from the section header, the others their entry in kDefaultTexts.
    // Defaults are heap copies too, so replace_text can free any text without asking where it came
    // from.
    item->texts[i] = copy_text(i == kIdText ? id : kDefaultTexts[i]);
    if (item->texts[i] == nullptr) {
      // The texts not reached yet are still NULL, which free_text skips, so a failure at any index
      // releases just what was copied.
      item->free_texts();
      return false;
    }
  }
  item->repoint();
  return true;
}

// ---- Small text helpers ------------------------------------------------------------------------

// The C library's space class in the "C" locale.
bool is_space(char c) {
  // Including '\r' lets files with CRLF line ends parse like those with plain newlines, as trim
  // removes both characters.
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Compares views, which need not be NUL-terminated, and folds just A to Z. Bytes outside ASCII
// have to match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool one_of(const char* text, std::initializer_list<const char*> choices) {
  for (const char* choice : choices) {
    if (yl_ascii_iequal(text, choice)) return true;
  }
  return false;
}

bool empty(const char* text) {
  return text == nullptr || text[0] == '\0';
}

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// A non-empty run of decimal digits, the whole text, at most `limit`.
bool parse_number(std::string_view text, uint64_t limit, uint64_t* out) {
  if (text.empty()) return false;
  uint64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // The product cannot overflow: `number` is at most `limit` before each step, and the callers
    // pass at most UINT32_MAX, so ten times that plus 9 fits in 64 bits. With limit 65535, "65536"
    // runs 6, 65, 655, 6553, 65536 and is refused at the last digit. Leading zeros are accepted,
    // so "007" gives 7.
    number = number * 10 + static_cast<uint64_t>(c - '0');
    if (number > limit) return false;
  }
  *out = number;
  return true;
}

// True for "true"/"yes" (any case) or "1", false for "false"/"no" or "0"; anything else is refused.
bool parse_flag(std::string_view text, uint8_t* out) {
  // The output is written only when a spelling is recognized, so a refused value leaves the field
  // as it was.
  if (ascii_iequal(text, "true") || ascii_iequal(text, "yes") || text == "1") {
    *out = 1;
    return true;
  }
  if (ascii_iequal(text, "false") || ascii_iequal(text, "no") || text == "0") {
    *out = 0;
    return true;
  }
  return false;
}

// ---- Growable text that may hold a secret ------------------------------------------------------

// A NUL-terminated text built piece by piece; every buffer it leaves behind is wiped, since a value
// may be a password.
class SecretText {
 public:
  // The object owns its buffer until release() hands it over; copying is disabled because two
  // owners would free the same buffer.
  SecretText() = default;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { free_text(bytes_, true); }

  bool append(std::string_view piece) {
    // The extra byte is for the NUL that every successful append writes. On failure the text built
    // so far is unchanged and still owned here.
    if (!reserve(length_ + piece.size() + 1)) return false;
    if (!piece.empty()) std::memcpy(bytes_ + length_, piece.data(), piece.size());
    length_ += piece.size();
    bytes_[length_] = '\0';
    return true;
  }
  // Hands the text over (the empty text when nothing was appended); NULL when no memory can be had.
  char* release() {
    // Appending an empty piece allocates the buffer and terminates it, so a value with nothing in
    // it becomes a real empty text and NULL is left to mean exhaustion.
    if (bytes_ == nullptr && !append({})) return nullptr;
    char* text = bytes_;
    // Clearing the pointer keeps the destructor from wiping and freeing the text that the caller
    // now owns.
    bytes_ = nullptr;
    length_ = capacity_ = 0;
    return text;
  }

 private:
  bool reserve(size_t size) {
    if (size <= capacity_) return true;
    // Capacity starts at 64 and doubles until the request fits: a first request for 100 bytes
    // gives 128.
    size_t capacity = capacity_ == 0 ? 64 : capacity_;
    while (capacity < size) capacity *= 2;
    // A new block with a manual copy is used because realloc may move the data and free the old
    // block with its contents still in it. Here the old block can be wiped over its full capacity
    // first.
    auto* grown = static_cast<char*>(std::malloc(capacity));
    if (grown == nullptr) return false;
    if (bytes_ != nullptr) {
      // A non-null buffer has been through an append and is terminated, so length_ + 1 bytes are
      // valid to copy, the NUL included.
      std::memcpy(grown, bytes_, length_ + 1);
      yl_platform_wipe(bytes_, capacity_);
      std::free(bytes_);
    }
    bytes_ = grown;
    capacity_ = capacity;
    return true;
  }

  char* bytes_ = nullptr;
  size_t length_ = 0;
  size_t capacity_ = 0;
};

// ---- Keys --------------------------------------------------------------------------------------

enum class KeyKind { kText, kFlag, kNumber, kPort };

// One entry of the key table. `kind` selects which of the other members counts; the rest keep
// their defaults. A port needs no member pointer, because one field has that kind.
struct Key {
  const char* name;
  KeyKind kind;
  size_t text = 0;                                // kText: index of the owned text
  uint8_t QarviDatabaseSpec::*flag = nullptr;     // kFlag
  uint32_t QarviDatabaseSpec::*number = nullptr;  // kNumber
};

constexpr Key text_key(const char* name, size_t index) {
  return {name, KeyKind::kText, index};
}
constexpr Key flag_key(const char* name, uint8_t QarviDatabaseSpec::*field) {
  return {name, KeyKind::kFlag, 0, field};
}
constexpr Key number_key(const char* name, uint32_t QarviDatabaseSpec::*field) {
  return {name, KeyKind::kNumber, 0, nullptr, field};
}

// The table drives parsing: adding a setting of an existing kind takes one line here, plus the
// text arrays if it is a text. The id is absent because it comes from the section header.
constexpr std::array<Key, 33> kKeys = {
    text_key("provider", 1),
    text_key("module", 2),
    text_key("file", 3),
    text_key("open_mode", 4),
    text_key("journal_mode", 5),
    text_key("synchronous", 6),
    text_key("initialization_script", 7),
    text_key("endpoint", 8),
    text_key("host", 9),
    text_key("database", 10),
    text_key("username", 11),
    text_key("password", 12),
    text_key("ca_file", 13),
    text_key("tls_server_name", 14),
    text_key("client_certificate", 15),
    text_key("client_key", 16),
    text_key("schema", 17),
    text_key("sslmode", 18),
    text_key("sslrootcert", 19),
    text_key("sslcert", 20),
    text_key("sslkey", 21),
    text_key("application_name", 22),
    flag_key("auto_open", &QarviDatabaseSpec::auto_open),
    flag_key("create_parent_directory", &QarviDatabaseSpec::create_parent_directory),
    flag_key("foreign_keys", &QarviDatabaseSpec::foreign_keys),
    flag_key("tls", &QarviDatabaseSpec::tls),
    flag_key("verify_tls", &QarviDatabaseSpec::verify_tls),
    flag_key("read_only", &QarviDatabaseSpec::read_only),
    number_key("busy_timeout_ms", &QarviDatabaseSpec::busy_timeout_ms),
    number_key("connect_timeout_ms", &QarviDatabaseSpec::connect_timeout_ms),
    number_key("query_timeout_ms", &QarviDatabaseSpec::query_timeout_ms),
    number_key("max_message_bytes", &QarviDatabaseSpec::max_message_bytes),
    {"port", KeyKind::kPort},
};

// The match is exact, letter case included, unlike section ids and provider names: "File" is an
// unknown key. Returns a pointer into the static table, or NULL.
const Key* find_key(std::string_view name) {
  for (const Key& key : kKeys) {
    if (name == key.name) return &key;
  }
  return nullptr;
}

// Stores a value (taken over) under its key; false when the key's kind refuses it.
bool assign(Item* item, const Key& key, char* value) {
  uint64_t number = 0;
  bool accepted = true;
  switch (key.kind) {
    case KeyKind::kText:
      // Ownership passes to the item, hence the return before the free below. A key given twice in
      // a section replaces the earlier text, so the last one wins.
      item->replace_text(key.text, value);
      return true;
    case KeyKind::kFlag:
      accepted = parse_flag(value, &(item->settings.*key.flag));
      break;
    // Numbers are parsed in 64 bits and narrowed only once the limit has been checked, so a value
    // that is too large is refused and not truncated.
    case KeyKind::kNumber:
      accepted = parse_number(value, UINT32_MAX, &number);
      if (accepted) item->settings.*key.number = static_cast<uint32_t>(number);
      break;
    case KeyKind::kPort:
      accepted = parse_number(value, UINT16_MAX, &number);
      if (accepted) item->settings.port = static_cast<uint16_t>(number);
      break;
  }
  // Flags and numbers have been converted by now, so the text is no longer needed whether or not
  // it was accepted.
  free_text(value, false);
  return accepted;
}

}  // namespace

// ---- The configuration ---------------------------------------------------------------------------

struct QarviDatabaseConfig {
  // The array is grown with realloc, so an Item must stay movable by plain byte copy. The first
  // `count` items are complete and own their texts; slots from `count` to `capacity` hold nothing
  // to free.
  Item* items = nullptr;
  size_t count = 0;
  size_t capacity = 0;
};

namespace {

constexpr size_t kFirstCapacity = 4;
constexpr char kSectionPrefix[] = "[database:";

// Reads one environment file into a configuration.
class Loader {
 public:
  Loader(const char* path, const char* application_directory, const char* project_directory,
         QarviDatabaseError* error)
      : path_(path),
        application_directory_(present(application_directory)),
        project_directory_(present(project_directory)),
        error_(error) {}
  // The loader holds raw text of the file in its two buffers, so it is not copied; a copy would be
  // one more place to wipe.
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;
  ~Loader() {
    yl_platform_wipe(line_.data(), line_.size());
    yl_platform_wipe(stream_buffer_.data(), stream_buffer_.size());
  }

  // Reads, parses and checks the file into `config`; false with the error filled.
  bool load(QarviDatabaseConfig* config) {
    config_ = config;
    FILE* file = open_file();
    if (file == nullptr) return false;
    const bool read = read_lines(file);
    // Closed here on success and failure alike, while stream_buffer_, which the stream reads
    // through, still exists.
    std::fclose(file);
    if (!read) return false;
    // Checks wait until the whole file is read, because keys may come in any order and a section
    // is complete only at the next header or the end. On failure the sections read so far stay in
    // `config` for the caller to free. A file without sections loads with a count of 0.
    for (size_t i = 0; i < config_->count; ++i) {
      if (!check_section(&config_->items[i])) return false;
    }
    return true;
  }

 private:
  // An empty directory is treated as absent, so the fallbacks in expand_token apply to both.
  static const char* present(const char* directory) { return empty(directory) ? nullptr : directory; }

  // The attribute counts the implicit `this` as argument 1, so `format` is the fifth and the
  // variable arguments start at the sixth.
  __attribute__((format(printf, 5, 6))) void fail(QarviDatabaseStatus status, int32_t native,
                                                  const char* code, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    qdb_error_set_v(error_, status, native, code, format, arguments);
    va_end(arguments);
    failed_ = true;
  }
  // Every failure of the grammar, the tokens and the section checks: status 3, "QDB4003".
  __attribute__((format(printf, 2, 3))) void fail_config(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    qdb_error_set_v(error_, QARVI_DATABASE_CONFIGURATION_ERROR, 0, "QDB4003", format, arguments);
    va_end(arguments);
    failed_ = true;
  }

  // ---- File ----

  bool acceptable(const struct stat& status) const {
    // Requiring a regular file rules out directories, pipes and devices; the size limit bounds how
    // much will be read.
    return S_ISREG(status.st_mode) && static_cast<uint64_t>(status.st_size) <= QARVI_DATABASE_ENV_MAX_BYTES;
  }

  FILE* open_file() {
    struct stat status {};
    // Looking before opening matters for pipes, where fopen could block waiting for a writer.
    if (stat(path_, &status) != 0 || !acceptable(status)) {
      fail(QARVI_DATABASE_IO_ERROR, 0, "QDB4002", "cannot read database environment '%s'", path_);
      return nullptr;
    }
    FILE* file = std::fopen(path_, "rbe");
    if (file == nullptr) {
      // Saved at once, since later calls may change errno, and used for both the native code and
      // the message text.
      const int number = errno;
      fail(QARVI_DATABASE_IO_ERROR, number, "QDB4002", "cannot open database environment '%s': %s", path_,
           std::strerror(number));
      return nullptr;
    }
    // The file may have been replaced since it was looked at; what was opened is what counts.
    if (fstat(fileno(file), &status) != 0 || !acceptable(status)) {
      std::fclose(file);
      fail(QARVI_DATABASE_IO_ERROR, 0, "QDB4002", "cannot read database environment '%s'", path_);
      return nullptr;
    }
    // The stream reads into a buffer of ours, so the bytes it held (passwords among them) can be wiped.
    std::setvbuf(file, stream_buffer_.data(), _IOFBF, stream_buffer_.size());
    return file;
  }

  // Reads the next line as fgets would into the line buffer: at most 16,383 bytes, up to and including
  // a newline. False at the end of the file or on a read error.
  bool next_line(FILE* file, size_t* length) {
    size_t count = 0;
    // Stops one byte short of the buffer size, as fgets would, although no NUL is stored: the
    // caller works with the length.
    while (count < line_.size() - 1) {
      const int c = getc(file);
      // A last line without a newline is still returned with the bytes read so far; the call after
      // it reads nothing and returns false.
      if (c == EOF) break;
      line_[count++] = static_cast<char>(c);
      if (c == '\n') break;
    }
    *length = count;
    return count > 0;
  }

  bool read_lines(FILE* file) {
    size_t length = 0;
    while (!failed_ && next_line(file, &length)) {
      // Incremented before parsing, so messages count lines from 1.
      ++line_number_;
      const std::string_view line(line_.data(), length);
      // A missing newline with neither end of file nor error set means the buffer filled up in the
      // middle of a line. The rest would otherwise be parsed as a line of its own. next_line
      // returned true, so the line is not empty and back() is valid.
      if (line.back() != '\n' && !std::feof(file) && !std::ferror(file)) {
        fail_config("%s:%zu: line exceeds %u bytes", path_, line_number_, QARVI_DATABASE_ENV_LINE_BUFFER - 1);
        break;
      }
      parse_line(line);
    }
    // next_line returns false for the end of the file and for a read error alike, so the stream is
    // asked which it was; a partly read file must not pass as a complete one.
    if (!failed_ && std::ferror(file)) {
      fail(QARVI_DATABASE_IO_ERROR, errno, "QDB4002", "cannot read database environment '%s'", path_);
    }
    return !failed_;
  }

  // ---- Lines ----

  void parse_line(std::string_view line) {
    // A comment runs from the first "#" to the end; a NUL byte ends the text as well, since no text of
    // a record can hold one.
    line = line.substr(0, std::min(line.find('#'), line.find('\0')));
    // The cut comes first and ignores context, so a '#' cannot be part of a value: "file = a#b" is
    // read as "file = a".
    line = trim(line);
    if (line.empty()) return;
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      parse_header(line);
    } else {
      parse_setting(line);
    }
  }

  void parse_header(std::string_view line) {
    constexpr size_t prefix = sizeof kSectionPrefix - 1;
    // The shortest header is the 10-character prefix, one character of id and the closing bracket,
    // 12 in all. The prefix must match in lower case.
    if (line.size() < prefix + 2 || line.substr(0, prefix) != kSectionPrefix) {
      fail_config("%s:%zu: expected [database:<id>] section", path_, line_number_);
      return;
    }
    // Drops the prefix and the closing bracket: "[database:main]" has 15 characters, so the id is
    // the 15 - 10 - 1 = 4 characters "main". Spaces inside the brackets stay part of the id.
    const std::string_view id = line.substr(prefix, line.size() - prefix - 1);
    for (size_t i = 0; i < config_->count; ++i) {
      // Ids that differ only in letter case count as duplicates, which keeps the lookup in
      // qarvi_database_config_find unambiguous.
      if (ascii_iequal(config_->items[i].settings.id, id)) {
        fail_config("duplicate database section '%.*s'", static_cast<int>(id.size()), id.data());
        return;
      }
    }
    if (!grow()) return;
    if (!init_item(&config_->items[config_->count], id)) {
      fail(QARVI_DATABASE_OUT_OF_MEMORY, 0, "QDB4009", "cannot allocate database configuration");
      return;
    }
    // Counted only once fully initialized, so freeing the configuration after a failure never
    // reaches a half-built item. The new section also becomes the target of the settings that
    // follow.
    ++config_->count;
  }

  bool grow() {
    if (config_->count < config_->capacity) return true;
    // Capacity runs 4, 8, 16 and so on.
    const size_t capacity = config_->capacity == 0 ? kFirstCapacity : config_->capacity * 2;
    auto* items = static_cast<Item*>(std::realloc(config_->items, capacity * sizeof(Item)));
    // A failed realloc leaves the old array valid and still owned by the configuration, which
    // frees it later.
    if (items == nullptr) {
      fail(QARVI_DATABASE_OUT_OF_MEMORY, 0, "QDB4009", "cannot allocate database configuration");
      return false;
    }
    config_->items = items;
    config_->capacity = capacity;
    // The records point at their own texts, which did not move; nothing to re-point.
    return true;
  }

  void parse_setting(std::string_view line) {
    // The first '=' separates key and value, so the value may contain more of them: "key=a=b"
    // gives the value "a=b".
    const size_t equals = line.find('=');
    // The same message covers a line without '=' and a setting that comes before the first section
    // header.
    if (equals == std::string_view::npos || config_->count == 0) {
      fail_config("%s:%zu: key appears outside a database section", path_, line_number_);
      return;
    }
    const std::string_view key = trim(line.substr(0, equals));
    // Must be set before expand runs, because its error messages can quote the value.
    hide_value_ = key == "password";
    // Expansion comes before the key is looked up, so when both the token and the key are wrong,
    // the message is about the token.
    char* value = expand(trim(line.substr(equals + 1)));
    if (value == nullptr) return;
    const Key* known = find_key(key);
    const int key_length = static_cast<int>(key.size());
    if (known == nullptr) {
      // Wiped although the key is unknown, as a misspelled key may still carry a secret.
      free_text(value, true);
      fail_config("%s:%zu: unknown database key '%.*s'", path_, line_number_, key_length, key.data());
      return;
    }
    if (!assign(&config_->items[config_->count - 1], *known, value) && !qdb_error_recorded(error_)) {
      fail_config("%s:%zu: invalid value for '%.*s'", path_, line_number_, key_length, key.data());
    }
  }

  // ---- Tokens ----

  // The value with its tokens expanded, left to right and without re-scanning what a token gave, as a
  // new text; NULL with the error filled.
  char* expand(std::string_view value) {
    SecretText out;
    size_t position = 0;
    while (true) {
      const size_t start = value.find("${", position);
      // Copies the literal text before the token. When no token is left, `start` is npos and the
      // length is cut to the rest of the value. "${APP_DIR}/db" first appends nothing, expands the
      // 7 characters at index 2, moves to index 10, then appends "/db" and stops.
      if (!out.append(value.substr(position, start - position))) return fail_expansion();
      if (start == std::string_view::npos) break;
      const size_t close = value.find('}', start + 2);
      if (close == std::string_view::npos) {
        const std::string_view shown = as_shown(value);
        fail_config("unterminated configuration token in '%.*s'", static_cast<int>(shown.size()),
                    shown.data());
        return nullptr;
      }
      if (!expand_token(value.substr(start + 2, close - start - 2), &out)) return nullptr;
      position = close + 1;
    }
    char* text = out.release();
    return text != nullptr ? text : fail_expansion();
  }

  // A password is never echoed in a message: what it holds stands as "<hidden>".
  std::string_view as_shown(std::string_view text) const { return hide_value_ ? "<hidden>" : text; }

  char* fail_expansion() {
    // An error recorded earlier is kept, since it says more than the general allocation message.
    if (!qdb_error_recorded(error_)) {
      fail(QARVI_DATABASE_OUT_OF_MEMORY, 0, "QDB4009", "cannot expand database configuration value");
    }
    return nullptr;
  }

  bool expand_token(std::string_view token, SecretText* out) {
    bool appended = false;
    if (token == "APP_DIR") {
      appended = out->append(application_directory_ != nullptr ? application_directory_ : ".");
    } else if (token == "PROJECT_DIR") {
      // Without a project directory the application directory stands in, and "." when neither was
      // given.
      const char* directory = project_directory_ != nullptr ? project_directory_ : application_directory_;
      appended = out->append(directory != nullptr ? directory : ".");
    } else if (token == "USER_DATA_DIR") {
      char* directory = user_data_directory();
      // A NULL directory means memory ran out; `appended` then stays false and the common failure
      // below reports it.
      appended = directory != nullptr && out->append(directory);
      std::free(directory);
    } else if (is_environment_token(token)) {
      // getenv needs a NUL-terminated name, which the view into the line does not provide.
      const std::string name(token.substr(4));
      const char* setting = std::getenv(name.c_str());
      // Only an undefined variable is an error; one defined as empty expands to nothing.
      if (setting == nullptr) {
        fail_config("required environment variable '%s' is not defined", name.c_str());
        return false;
      }
      appended = out->append(setting);
    } else {
      const std::string_view shown = as_shown(token);
      fail_config("unsupported configuration token '%.*s'", static_cast<int>(shown.size()), shown.data());
      return false;
    }
    if (!appended) fail_expansion();
    return appended;
  }

  static bool is_environment_token(std::string_view token) {
    // Needs at least one character after "ENV:", each a letter, digit or underscore. "ENV:DB_USER"
    // qualifies; "ENV:" alone and "ENV:A-B" fall through to the unsupported-token error.
    if (token.size() <= 4 || token.substr(0, 4) != "ENV:") return false;
    for (char c : token.substr(4)) {
      if (!is_name_char(c)) return false;
    }
    return true;
  }

  // XDG_DATA_HOME/qarvi, else HOME/.local/share/qarvi, else "./.qarvi-data"; NULL on exhaustion.
  static char* user_data_directory() {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    // An empty variable counts as unset, here and for HOME.
    if (!empty(data_home)) return yl_platform_path_join(data_home, "qarvi");
    const char* home = std::getenv("HOME");
    if (empty(home)) return copy_text("./.qarvi-data");
    char* share = yl_platform_path_join(home, ".local/share");
    // If the first join fails the second is skipped, and free accepts the NULL `share`.
    char* directory = share != nullptr ? yl_platform_path_join(share, "qarvi") : nullptr;
    std::free(share);
    return directory;
  }

  // ---- Section checks ----

  bool check_section(Item* item) {
    // A reference to the live record, so the checks below see the canonical provider name once
    // replace_text has stored it.
    const QarviDatabaseSpec& settings = item->settings;
    // Both aliases are stored as "postgresql", so code that reads the record has one spelling to
    // compare with, apart from letter case: "PostgreSQL" is accepted and kept as written.
    if (one_of(settings.provider, {"postgres", "pgsql"})) {
      char* canonical = copy_text("postgresql");
      if (canonical == nullptr) {
        fail(QARVI_DATABASE_OUT_OF_MEMORY, 0, "QDB4009", "cannot canonicalize PostgreSQL provider");
        return false;
      }
      item->replace_text(kProviderText, canonical);
    }
    if (!one_of(settings.provider, {"sqlite", "varnodb", "postgresql"})) {
      fail(QARVI_DATABASE_PROVIDER_ERROR, 0, "QDB4004", "database '%s' requests unsupported provider '%s'",
           settings.id, settings.provider);
      return false;
    }
    if (empty(settings.module)) {
      fail_config("database '%s' requires module", settings.id);
      return false;
    }
    if (yl_ascii_iequal(settings.provider, "sqlite")) return check_sqlite(settings);
    if (yl_ascii_iequal(settings.provider, "varnodb")) return check_varnodb(settings);
    // No test is needed here, because the provider was limited to three names above.
    return check_postgresql(settings);
  }

  bool check_sqlite(const QarviDatabaseSpec& settings) {
    // The checks of each provider form one chain, so the first problem found is the one reported.
    // failed_ is still false on entry, since load stops at the first failure.
    if (empty(settings.file)) {
      fail_config("SQLite database '%s' requires file", settings.id);
    } else if (!qdb_sqlite_open_mode_valid(settings.open_mode)) {
      fail_config("database '%s' has invalid open_mode '%s'", settings.id, settings.open_mode);
    } else if (!qdb_sqlite_journal_mode_valid(settings.journal_mode)) {
      fail_config("database '%s' has invalid journal_mode '%s'", settings.id, settings.journal_mode);
    } else if (!qdb_sqlite_synchronous_valid(settings.synchronous)) {
      fail_config("database '%s' has invalid synchronous mode '%s'", settings.id, settings.synchronous);
    }
    return !failed_;
  }

  bool check_varnodb(const QarviDatabaseSpec& settings) {
    if (!one_of(settings.endpoint, {"server", "router"})) {
      fail_config("VarnoDB database '%s' requires endpoint=server or endpoint=router", settings.id);
    } else if (empty(settings.host) || empty(settings.database) || empty(settings.username)) {
      fail_config("VarnoDB database '%s' requires host, database, and username", settings.id);
    } else if (empty(settings.client_certificate) != empty(settings.client_key)) {
      fail_config("VarnoDB database '%s' requires both client_certificate and client_key", settings.id);
    } else if (settings.connect_timeout_ms == 0 || settings.query_timeout_ms == 0 ||
               settings.max_message_bytes < 1024) {
      fail_config("VarnoDB database '%s' has invalid timeout or message-size settings", settings.id);
    }
    return !failed_;
  }

  bool check_postgresql(const QarviDatabaseSpec& settings) {
    if (empty(settings.host) || empty(settings.database) || empty(settings.username)) {
      fail_config("PostgreSQL database '%s' requires host, database, and username", settings.id);
    } else if (!one_of(settings.sslmode,
                       {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"})) {
      fail_config("PostgreSQL database '%s' has invalid sslmode '%s'", settings.id, settings.sslmode);
    } else if (empty(settings.sslcert) != empty(settings.sslkey)) {
      fail_config("PostgreSQL database '%s' requires both sslcert and sslkey", settings.id);
    } else if (settings.connect_timeout_ms == 0 || settings.query_timeout_ms == 0) {
      fail_config("PostgreSQL database '%s' has invalid timeout settings", settings.id);
    }
    return !failed_;
  }

  // The path and both directories are borrowed from the caller and must outlive the loader.
  const char* path_;
  const char* application_directory_;
  const char* project_directory_;
  QarviDatabaseError* error_;
  QarviDatabaseConfig* config_ = nullptr;
  size_t line_number_ = 0;
  // Set by every fail call and never cleared. It ends the reading loop, so the first error stops
  // the load.
  bool failed_ = false;
  bool hide_value_ = false;  // the value being expanded is a password
  std::array<char, QARVI_DATABASE_ENV_LINE_BUFFER> line_{};
  std::array<char, BUFSIZ> stream_buffer_{};
};

}  // namespace

extern "C" {

QarviDatabaseConfig* qarvi_database_config_load(const char* path, const char* application_directory,
                                                const char* project_directory, QarviDatabaseError* error) {
  qdb_error_reset(error);
  if (empty(path)) {
    qarvi_database_error_set_internal(error, QARVI_DATABASE_INVALID_ARGUMENT, 0, "QDB4001",
                                      "database environment path is required");
    return nullptr;
  }
  // calloc runs no member initializers; the zero bytes give the same empty state that the struct
  // declares.
  auto* config = static_cast<QarviDatabaseConfig*>(std::calloc(1, sizeof(QarviDatabaseConfig)));
  if (config == nullptr) {
    qarvi_database_error_set_internal(error, QARVI_DATABASE_OUT_OF_MEMORY, 0, "QDB4009",
                                      "cannot allocate database environment");
    return nullptr;
  }
  // The loader reports through a record of its own, so the caller may pass none and still get a
  // consistent "was an error already recorded" answer inside.
  QarviDatabaseError own;
  qarvi_database_error_init(&own);
  Loader loader(path, application_directory, project_directory, &own);
  if (!loader.load(config)) {
    // Frees the sections read before the failure as well, so the caller gets either a complete
    // configuration or NULL.
    qarvi_database_config_free(config);
    if (error != nullptr) {
      *error = own;
    } else {
      qarvi_database_error_free(&own);
    }
    return nullptr;
  }
  return config;
}

// Also ends the life of every text pointer in records obtained from qarvi_database_config_at and
// qarvi_database_config_find, because those share the configuration's texts. NULL is ignored.
void qarvi_database_config_free(QarviDatabaseConfig* config) {
  if (config == nullptr) return;
  for (size_t i = 0; i < config->count; ++i) config->items[i].free_texts();
  std::free(config->items);
  std::free(config);
}

// These three check a spelling without changing it; the record keeps the text as the file gave it.
bool qdb_sqlite_open_mode_valid(const char* text) {
  return one_of(text, {"readwrite-create", "readwrite", "readonly"});
}

bool qdb_sqlite_journal_mode_valid(const char* text) {
  return one_of(text, {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"});
}

bool qdb_sqlite_synchronous_valid(const char* text) {
  return one_of(text, {"OFF", "NORMAL", "FULL", "EXTRA"});
}

size_t qarvi_database_config_count(const QarviDatabaseConfig* config) {
  return config != nullptr ? config->count : 0;
}

bool qarvi_database_config_at(const QarviDatabaseConfig* config, size_t index, QarviDatabaseSpec* settings) {
  // The caller sets struct_size before the call, which proves the target is large enough for the
  // copy below. On false the target is left untouched.
  if (config == nullptr || settings == nullptr || settings->struct_size < QARVI_DATABASE_SPEC_STRUCT_SIZE ||
      index >= config->count) {
    return false;
  }
  // A shallow copy: the text pointers still belong to the configuration, so they must not be freed
  // and last only as long as it does.
  std::memcpy(settings, &config->items[index].settings, QARVI_DATABASE_SPEC_STRUCT_SIZE);
  return true;
}

// Returns a pointer into the configuration, valid until it is freed, or NULL when no section has
// this id.
const QarviDatabaseSpec* qarvi_database_config_find(const QarviDatabaseConfig* config, const char* id) {
  if (config == nullptr || id == nullptr) return nullptr;
  for (size_t i = 0; i < config->count; ++i) {
    if (yl_ascii_iequal(config->items[i].settings.id, id)) return &config->items[i].settings;
  }
  return nullptr;
}

}  // extern "C"
