/* First-run built-ins: the argument store, the routing of the family's calls, the application-state
 * directory with its safe walk, the process lock, and private files read and replaced through
 * descriptors of their directory. PROMPT and POSTGRESOPEN live in first_run_prompt.cpp and
 * first_run_postgres.cpp. */
#include "builtins/library/first_run_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "builtins/library/file_builtins.h"
#include "runtime/builtin_catalog.h"
#include "runtime/platform.h"
#include "runtime/sha256.h"
#include "runtime/socket.h"

using namespace qarvi::builtins;

namespace {

constexpr size_t kApplicationIdMaxBytes = 128;
constexpr size_t kFirstArgumentMaxBytes = 4096;
constexpr size_t kWalkPathMaxBytes = 4095;
constexpr size_t kStatePathMaxBytes = 4094;
constexpr size_t kPathBufferBytes = 4096;  // every path here is at most 4095 bytes
constexpr size_t kOptionKeyMaxBytes = 64;
constexpr int64_t kReadDefaultLimit = 65536;
constexpr int64_t kReadMaxLimit = 1048576;
constexpr size_t kWriteMaxBytes = 1048576;
constexpr unsigned int kPrivateDirectoryMode = 0700;
constexpr uint32_t kGroupOtherBits = 077;
constexpr size_t kTemporaryEntropyBytes = 16;
constexpr std::string_view kTemporaryPrefix = ".qarvi-write-";

// The family's texts, each used where its failure happens.
constexpr const char* kOutputSlot = "First-run builtin requires an output slot.";
constexpr const char* kArgumentsCount = "APPARGUMENTS expects no arguments.";
constexpr const char* kStateCount = "Application-state builtin expects one application ID.";
constexpr const char* kInvalidCount = "Invalid first-run builtin argument count.";
constexpr const char* kPostgresCount = "POSTGRESOPEN expects one options MAP.";
constexpr const char* kBadFirstArgument =
    "Application ID or path must be a nonempty bounded NUL-free STRING.";
constexpr const char* kReadPath = "PRIVATEREAD requires an absolute filename in a private directory.";
constexpr const char* kWriteText = "PRIVATEWRITE expects a filename and a NUL-free STRING of at most 1 MiB.";
constexpr const char* kWritePath =
    "PRIVATEWRITE requires an absolute filename in a private existing directory.";
constexpr const char* kReadLimit = "PRIVATEREAD byte limit must be an INTEGER from 1 to 1048576.";
constexpr const char* kStateUnavailable =
    "Cannot create private application state; check application ID, ownership, permissions and "
    "symlink-free directories.";
constexpr const char* kLockDirectory = "Cannot open private application-state directory for locking.";
constexpr const char* kLockFile = "Cannot open a private regular process-lock file.";
constexpr const char* kLockAcquire = "Cannot acquire the application process lock.";
constexpr const char* kWriteTarget =
    "Private file target must be owned, regular and symlink-free within a private directory.";
constexpr const char* kWriteEntropy = "Cannot obtain private-file temporary-name entropy.";
constexpr const char* kWriteFailed =
    "Private atomic file write failed; inspect storage availability and permissions.";
constexpr const char* kReadDirectory = "Private configuration directory is inaccessible or unsafe.";
constexpr const char* kReadFile = "Private configuration file is inaccessible or unsafe.";
constexpr const char* kReadNotPrivate =
    "Private configuration must be an owned private regular file within the size limit.";
constexpr const char* kReadFailed =
    "Private configuration read failed or exceeded bounded UTF-8 text requirements.";
constexpr const char* kCopyArguments = "Cannot copy application arguments.";
constexpr const char* kAllocatePath = "Cannot allocate private file path.";
constexpr const char* kAllocateBuffer = "Cannot allocate private configuration buffer.";
constexpr const char* kAllocateLock = "Cannot allocate application process lock.";

// Reasons of qarvi_first_run_app_data_dir.
constexpr const char* kBadApplicationId =
    "Application ID must be an ASCII identifier of 1..128 bytes without parent traversal.";
constexpr const char* kNoBaseDirectory =
    "Application state requires an absolute OS user directory or QARVI_APP_DATA_HOME.";
constexpr const char* kStatePathTooLong = "Application-state path exceeds the supported length.";
constexpr const char* kStateUnsafe =
    "Cannot create private application state; check ownership, permissions and symlink-free directories.";

std::string_view string_bytes(const YLValue& value) {
  return {yl_value_string_data(&value), yl_value_string_length(&value)};
}

// Closes the descriptor it holds when it goes, keeping the errno of whatever failed before.
class Descriptor {
 public:
  explicit Descriptor(int descriptor = -1) : descriptor_(descriptor) {}
  ~Descriptor() { reset(-1); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return descriptor_; }
  bool valid() const { return descriptor_ >= 0; }
  void reset(int descriptor) {
    if (descriptor_ >= 0) {
      const int saved = errno;
      yl_file_descriptor_close(descriptor_);
      errno = saved;
    }
    descriptor_ = descriptor;
  }
  int release() {
    const int descriptor = descriptor_;
    descriptor_ = -1;
    return descriptor;
  }

 private:
  int descriptor_;
};

// Owned by the effective user and closed to group and others.
bool is_private(const YLFileFacts& facts) {
  return facts.owned_by_effective_user != 0 && (facts.permissions & kGroupOtherBits) == 0;
}

bool is_private_regular_file(const YLFileFacts& facts) {
  return facts.type == YL_FILE_TYPE_REGULAR && facts.link_count == 1 && is_private(facts);
}

/* ---- Argument store ----------------------------------------------------------------------------- */

// Replaced whole by each successful store; never freed, so readers late in the process's exit are safe.
std::mutex fr_arguments_mutex;
std::vector<std::string>* fr_arguments = nullptr;

/* ---- Safe directory walk ------------------------------------------------------------------------ */

// Opens the absolute directory `path` one component at a time without following a symbolic link,
// creating missing components with mode 0700 when `create` is set; the final directory must be owned by
// the effective user and closed to group and others. The descriptor, or -1 with errno (EINVAL for a bad
// path or a "." or ".." component, EACCES for a final directory that is not private).
int fr_open_directory(std::string_view path, bool create) {
  if (path.empty() || path[0] != '/' || path.size() > kWalkPathMaxBytes) {
    errno = EINVAL;
    return -1;
  }
  Descriptor current(yl_platform_directory_open_at(-1, "/"));
  if (!current.valid()) return -1;
  char name[kPathBufferBytes];
  size_t position = 0;
  while (position < path.size()) {
    const size_t end = std::min(path.find('/', position), path.size());
    const std::string_view component = path.substr(position, end - position);
    position = end + 1;
    if (component.empty()) continue;
    if (component == "." || component == "..") {
      errno = EINVAL;
      return -1;
    }
    std::memcpy(name, component.data(), component.size());
    name[component.size()] = '\0';
    int next = yl_platform_directory_open_at(current.get(), name);
    if (next < 0 && errno == ENOENT && create) {
      // One that another process creates meanwhile is as good as ours.
      if (!yl_platform_directory_create_at(current.get(), name, kPrivateDirectoryMode) && errno != EEXIST)
        return -1;
      next = yl_platform_directory_open_at(current.get(), name);
    }
    if (next < 0) return -1;
    current.reset(next);
  }
  YLFileFacts facts;
  if (!yl_file_descriptor_facts(current.get(), &facts)) return -1;
  if (!is_private(facts)) {
    errno = EACCES;
    return -1;
  }
  return current.release();
}

/* ---- Application-state directory ---------------------------------------------------------------- */

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_application_id(std::string_view id) {
  if (id.empty() || id.size() > kApplicationIdMaxBytes || !is_ascii_letter(id[0])) return false;
  for (char c : id) {
    if (!is_ascii_letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.' && c != '_') return false;
  }
  return id.find("..") == std::string_view::npos;
}

// An environment setting when it is set and nonempty, else NULL.
const char* setting(const char* name) {
  const char* value = yl_platform_getenv_compat(name, nullptr);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// Finds, creates if needed and checks the state directory of `id`, its path written into `path`
// (kPathBufferBytes). NULL on success, else the reason.
const char* state_directory(const char* id, char* path) {
  if (id == nullptr || !is_application_id(std::string_view(id, strnlen(id, kApplicationIdMaxBytes + 1))))
    return kBadApplicationId;
  std::string_view base;
  std::string_view suffix;
  // A chosen setting that is relative is an error, not a reason to try the next one.
  if (const char* own = setting("QARVI_APP_DATA_HOME")) {
    base = own;
  } else if (const char* xdg = setting("XDG_DATA_HOME")) {
    base = xdg;
  } else if (const char* home = yl_platform_getenv_compat("HOME", nullptr)) {
    base = home;
    suffix = "/.local/share";
  }
  if (base.empty() || base[0] != '/') return kNoBaseDirectory;
  const std::string_view id_text(id);
  const size_t length = base.size() + suffix.size() + 1 + id_text.size();
  if (length > kStatePathMaxBytes) return kStatePathTooLong;
  char* out = path;
  for (std::string_view part : {base, suffix, std::string_view("/"), id_text}) {
    if (part.empty()) continue;
    std::memcpy(out, part.data(), part.size());
    out += part.size();
  }
  *out = '\0';
  const int directory = fr_open_directory(std::string_view(path, length), true);
  if (directory < 0) return kStateUnsafe;
  yl_file_descriptor_close(directory);
  return nullptr;
}

bool app_data_dir(const YLValue& id, YLValue* result, QarviBuiltinError* error) {
  char path[kPathBufferBytes];
  if (state_directory(yl_value_string_data(&id), path) != nullptr)
    return fr_fail(error, "QFR1004", kStateUnavailable);
  if (!yl_value_try_string_n(nullptr, path, std::strlen(path), result))
    return fr_fail(error, "QFR1900", kAllocatePath);
  return true;
}

/* ---- Process lock ------------------------------------------------------------------------------- */

// One application lock this process holds; its descriptor stays open until the process ends.
struct QarviAppLock {
  char* path;
  int descriptor;
  int holder;
  QarviAppLock* next;
};

std::mutex fr_lock_mutex;
QarviAppLock* fr_locks = nullptr;

bool held_by_this_process(const char* path, int process) {
  for (const QarviAppLock* lock = fr_locks; lock != nullptr; lock = lock->next) {
    if (lock->holder == process && std::strcmp(lock->path, path) == 0) return true;
  }
  return false;
}

bool app_lock(const YLValue& id, YLValue* result, QarviBuiltinError* error) {
  char path[kPathBufferBytes];
  if (state_directory(yl_value_string_data(&id), path) != nullptr)
    return fr_fail(error, "QFR1004", kLockDirectory);
  std::lock_guard<std::mutex> guard(fr_lock_mutex);
  const int process = yl_file_process_id();
  if (held_by_this_process(path, process)) {
    *result = yl_value_logical(true);
    return true;
  }
  Descriptor directory(fr_open_directory(path, false));
  if (!directory.valid()) return fr_fail(error, "QFR1004", kLockDirectory);
  Descriptor file(yl_file_open_regular_at(directory.get(), QARVI_FIRST_RUN_LOCK_FILE_NAME,
                                          YL_FILE_OPEN_READ | YL_FILE_OPEN_WRITE | YL_FILE_OPEN_CREATE));
  YLFileFacts facts;
  if (!file.valid() || !yl_file_descriptor_facts(file.get(), &facts) || !is_private_regular_file(facts))
    return fr_fail(error, "QFR1005", kLockFile);
  switch (yl_file_descriptor_try_lock(file.get())) {
    case YL_FILE_LOCK_TAKEN:
      break;
    case YL_FILE_LOCK_BUSY:
      *result = yl_value_logical(false);
      return true;
    case YL_FILE_LOCK_FAILED:
      return fr_fail(error, "QFR1005", kLockAcquire);
  }
  auto* lock = static_cast<QarviAppLock*>(std::malloc(sizeof(QarviAppLock)));
  char* path_copy = strdup(path);
  if (lock == nullptr || path_copy == nullptr) {
    std::free(lock);
    std::free(path_copy);
    return fr_fail(error, "QFR1900", kAllocateLock);
  }
  *lock = QarviAppLock{path_copy, file.release(), process, fr_locks};
  fr_locks = lock;
  *result = yl_value_logical(true);
  return true;
}

/* ---- Private files ------------------------------------------------------------------------------ */

// A path of PRIVATEREAD or PRIVATEWRITE: its directory part and its final name.
struct PrivatePath {
  std::string_view directory;
  const char* name;  // NUL-terminated: the rest of the path
};

// Absolute, not directly in the root directory, with a final name other than "", "." and "..".
bool split_private_path(const YLValue& value, PrivatePath* path) {
  const std::string_view text = string_bytes(value);
  if (text.empty() || text[0] != '/' || text.find('/', 1) == std::string_view::npos) return false;
  const size_t slash = text.rfind('/');
  const std::string_view name = text.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  path->directory = text.substr(0, slash);
  path->name = yl_value_string_data(&value) + slash + 1;
  return true;
}

// Reads the whole file into `buffer` (capacity limit + 1), so that a file grown past the limit since its
// size was checked is noticed; false on a read error or more than `limit` bytes.
bool read_whole(int descriptor, char* buffer, size_t limit, size_t* length) {
  size_t total = 0;
  for (;;) {
    const int64_t count = yl_file_descriptor_read(descriptor, buffer + total, limit + 1 - total);
    if (count < 0) return false;
    if (count == 0) break;
    total += static_cast<size_t>(count);
    if (total > limit) return false;
  }
  *length = total;
  return true;
}

bool private_read(const YLValue* arguments, size_t count, YLValue* result, QarviBuiltinError* error) {
  int64_t limit = kReadDefaultLimit;
  if (count == 2) {
    const YLValue& given = arguments[1];
    if (given.kind != YL_VALUE_INTEGER || given.as.integer < 1 || given.as.integer > kReadMaxLimit)
      return fr_fail(error, "QFR1003", kReadLimit);
    limit = given.as.integer;
  }
  PrivatePath path{};
  if (!split_private_path(arguments[0], &path)) return fr_fail(error, "QFR1002", kReadPath);
  // A missing directory or file is no error: the answer is NULL.
  Descriptor directory(fr_open_directory(path.directory, false));
  if (!directory.valid()) {
    if (errno == ENOENT) return true;
    return fr_fail(error, "QFR1007", kReadDirectory);
  }
  Descriptor file(yl_file_open_regular_at(directory.get(), path.name, YL_FILE_OPEN_READ));
  if (!file.valid()) {
    if (errno == ENOENT) return true;
    // The guarded open refuses what is not a regular file with EINVAL.
    return fr_fail(error, "QFR1007", errno == EINVAL ? kReadNotPrivate : kReadFile);
  }
  YLFileFacts facts;
  if (!yl_file_descriptor_facts(file.get(), &facts) || !is_private_regular_file(facts) ||
      facts.size > static_cast<uint64_t>(limit))
    return fr_fail(error, "QFR1007", kReadNotPrivate);
  SecretBuffer buffer;
  const size_t capacity = static_cast<size_t>(limit);
  if (!buffer.allocate(capacity + 1)) return fr_fail(error, "QFR1900", kAllocateBuffer);
  size_t length = 0;
  const bool read = read_whole(file.get(), buffer.data(), capacity, &length);
  const bool closed = yl_file_descriptor_close(file.release());
  if (!read || !closed || !fr_utf8_text(buffer.data(), length)) return fr_fail(error, "QFR1007", kReadFailed);
  if (!yl_value_try_string_n(nullptr, buffer.data(), length, result))
    return fr_fail(error, "QFR1900", kAllocateBuffer);
  return true;
}

// The target may be missing, or must be a regular file of the effective user with one link.
bool is_replaceable_target(int directory, const char* name) {
  YLFileFacts facts;
  if (!yl_file_facts_at(directory, name, &facts)) return errno == ENOENT;
  return facts.type == YL_FILE_TYPE_REGULAR && facts.owned_by_effective_user != 0 && facts.link_count == 1;
}

// ".qarvi-write-" and 32 lower-case hexadecimal digits of fresh random bytes.
bool temporary_name(char* name, size_t size) {
  uint8_t entropy[kTemporaryEntropyBytes];
  const bool drawn = yl_socket_random_bytes(entropy, sizeof entropy);
  if (drawn) {
    std::memcpy(name, kTemporaryPrefix.data(), kTemporaryPrefix.size());
    yl_hex_encode(entropy, sizeof entropy, name + kTemporaryPrefix.size(), size - kTemporaryPrefix.size());
  }
  yl_platform_wipe(entropy, sizeof entropy);
  return drawn;
}

bool write_all(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    const int64_t count = yl_file_descriptor_write(descriptor, bytes.data(), bytes.size());
    if (count <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(count));
  }
  return true;
}

// Creates the temporary file, writes and forces it to the device, and moves it over the target; the
// temporary name is gone afterwards whatever happens. False when the new content is not durably in place.
bool replace_privately(int directory, const char* temporary, const char* target, std::string_view text) {
  Descriptor file(yl_file_open_regular_at(directory, temporary,
                                          YL_FILE_OPEN_WRITE | YL_FILE_OPEN_CREATE | YL_FILE_OPEN_EXCLUSIVE));
  if (!file.valid()) return false;  // nothing of ours to remove: the name may be another's
  const bool written = write_all(file.get(), text) && yl_file_descriptor_sync(file.get());
  const bool closed = yl_file_descriptor_close(file.release());
  if (!written || !closed ||
      yl_file_replace_at(directory, temporary, target, false) != YL_FILE_REPLACE_DONE) {
    yl_file_remove_at(directory, temporary);
    return false;
  }
  return yl_file_descriptor_sync(directory);
}

bool private_write(const YLValue* arguments, size_t count, YLValue* result, QarviBuiltinError* error) {
  if (count != 2) return fr_fail(error, "QFR1002", kWriteText);
  const YLValue& text = arguments[1];
  if (text.kind != YL_VALUE_STRING || yl_value_string_length(&text) > kWriteMaxBytes ||
      !fr_utf8_text(yl_value_string_data(&text), yl_value_string_length(&text)))
    return fr_fail(error, "QFR1002", kWriteText);
  PrivatePath path{};
  if (!split_private_path(arguments[0], &path)) return fr_fail(error, "QFR1002", kWritePath);
  Descriptor directory(fr_open_directory(path.directory, false));
  if (!directory.valid()) {
    // The directory must exist already; one that exists but is unsafe is refused as the target is.
    if (errno == ENOENT) return fr_fail(error, "QFR1002", kWritePath);
    return fr_fail(error, "QFR1006", kWriteTarget);
  }
  if (!is_replaceable_target(directory.get(), path.name)) return fr_fail(error, "QFR1006", kWriteTarget);
  char temporary[kTemporaryPrefix.size() + 2 * kTemporaryEntropyBytes + 1];
  if (!temporary_name(temporary, sizeof temporary)) return fr_fail(error, "QFR1006", kWriteEntropy);
  if (!replace_privately(directory.get(), temporary, path.name, string_bytes(text)))
    return fr_fail(error, "QFR1006", kWriteFailed);
  *result = yl_value_integer(static_cast<int64_t>(yl_value_string_length(&text)));
  return true;
}

/* ---- Routing ------------------------------------------------------------------------------------ */

bool app_arguments(YLValue* result, QarviBuiltinError* error) {
  std::lock_guard<std::mutex> guard(fr_arguments_mutex);
  YLValue array = yl_value_array();
  YLRuntime* runtime = yl_value_runtime(&array);
  if (fr_arguments != nullptr) {
    for (const std::string& argument : *fr_arguments) {
      YLValue text = yl_value_null();
      if (!yl_value_try_string_n(runtime, argument.data(), argument.size(), &text) ||
          !yl_array_append(&array, text)) {
        yl_value_release(&array);
        return fr_fail(error, "QFR1900", kCopyArguments);
      }
    }
  }
  *result = array;
  return true;
}

enum class Member { kAppArguments, kAppDataDir, kAppLock, kPrompt, kPrivateRead, kPrivateWrite, kPostgres };

// The routine of each FIRST_RUN row of the built-in table.
struct MemberName {
  uint32_t id;
  Member member;
};

constexpr MemberName kMembers[] = {
    {YL_BUILTIN_ID_APPDATADIR, Member::kAppDataDir},   {YL_BUILTIN_ID_APPLOCK, Member::kAppLock},
    {YL_BUILTIN_ID_PROMPT, Member::kPrompt},           {YL_BUILTIN_ID_PRIVATEWRITE, Member::kPrivateWrite},
    {YL_BUILTIN_ID_POSTGRESOPEN, Member::kPostgres},   {YL_BUILTIN_ID_APPARGUMENTS, Member::kAppArguments},
    {YL_BUILTIN_ID_PRIVATEREAD, Member::kPrivateRead},
};

const MemberName* find_member(uint32_t id) {
  for (const MemberName& member : kMembers) {
    if (member.id == id) return &member;
  }
  return nullptr;
}

// Nonempty, at most 4096 bytes, no NUL: the first argument of the four state and file built-ins.
bool is_first_argument(const YLValue& value) {
  return value.kind == YL_VALUE_STRING && yl_value_string_length(&value) > 0 &&
         fr_text(&value, kFirstArgumentMaxBytes);
}

// A member other than APPARGUMENTS with one or two present arguments.
bool run_member(Member member, YLExecutionContext* context, const YLValue* arguments, size_t count,
                YLValue* result, QarviBuiltinError* error) {
  if (member == Member::kPrompt) return fr_prompt(arguments, count, result, error);
  if (member == Member::kPostgres)
    return count == 1 ? fr_postgres(context, &arguments[0], result, error)
                      : fr_fail(error, "QFR1001", kPostgresCount);
  if (!is_first_argument(arguments[0])) return fr_fail(error, "QFR1002", kBadFirstArgument);
  if (member == Member::kPrivateRead) return private_read(arguments, count, result, error);
  if (member == Member::kPrivateWrite) return private_write(arguments, count, result, error);
  if (count != 1) return fr_fail(error, "QFR1001", kStateCount);
  return member == Member::kAppLock ? app_lock(arguments[0], result, error)
                                    : app_data_dir(arguments[0], result, error);
}

}  // namespace

bool fr_utf8_text(const char* bytes, size_t length) {
  return (length == 0 || std::memchr(bytes, '\0', length) == nullptr) && qfile_utf8_valid(bytes, length);
}

bool fr_text(const YLValue* value, size_t max_bytes) {
  if (value == nullptr || value->kind != YL_VALUE_STRING) return false;
  const std::string_view bytes = string_bytes(*value);
  return bytes.size() <= max_bytes && bytes.find('\0') == std::string_view::npos;
}

bool fr_option_keys(const YLValue* value, size_t max_entries) {
  if (value == nullptr || value->kind != YL_VALUE_MAP) return false;
  const size_t count = yl_map_count(value);
  if (count > max_entries) return false;
  for (size_t i = 0; i < count; ++i) {
    const YLValue* key = &yl_map_entry_at(value, i)->key;
    if (!fr_text(key, kOptionKeyMaxBytes) || yl_value_string_length(key) == 0) return false;
    for (size_t j = 0; j < i; ++j) {
      if (yl_ascii_iequal(yl_value_string_data(key), yl_value_string_data(&yl_map_entry_at(value, j)->key)))
        return false;
    }
  }
  return true;
}

namespace qarvi::builtins {

bool fr_fail(QarviBuiltinError* error, const char* code, const char* message) {
  error->code = code;
  error->message = message;
  return false;
}

}  // namespace qarvi::builtins

extern "C" {

bool qarvi_first_run_set_arguments(int count, const char* const* arguments) {
  if (count < 0 || count > QARVI_FIRST_RUN_MAX_ARGUMENTS || (count > 0 && arguments == nullptr)) return false;
  size_t total = 0;
  for (int i = 0; i < count; ++i) {
    if (arguments[i] == nullptr) return false;
    const size_t length = strnlen(arguments[i], QARVI_FIRST_RUN_ARGUMENT_MAX_BYTES + 1);
    if (length > QARVI_FIRST_RUN_ARGUMENT_MAX_BYTES) return false;
    total += length;
  }
  if (total > QARVI_FIRST_RUN_ARGUMENTS_MAX_BYTES) return false;
  auto* copies = new (std::nothrow) std::vector<std::string>();
  if (copies == nullptr) return false;
  try {
    copies->reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) copies->emplace_back(arguments[i]);
  } catch (const std::bad_alloc&) {
    delete copies;
    return false;
  }
  std::vector<std::string>* previous = nullptr;
  {
    std::lock_guard<std::mutex> guard(fr_arguments_mutex);
    previous = fr_arguments;
    fr_arguments = copies;
  }
  delete previous;
  return true;
}

char* qarvi_first_run_app_data_dir(const char* application_id, char** message) {
  if (message != nullptr) *message = nullptr;
  char path[kPathBufferBytes];
  const char* reason = state_directory(application_id, path);
  char* answer = reason == nullptr ? strdup(path) : nullptr;
  if (answer == nullptr && message != nullptr) *message = strdup(reason != nullptr ? reason : kAllocatePath);
  return answer;
}

bool qarvi_first_run_is_builtin(const char* name) {
  return yl_builtin_group_for_name(name) == YL_BUILTIN_GROUP_FIRST_RUN;
}

bool qarvi_first_run_serves(uint32_t id) {
  return find_member(id) != nullptr;
}

bool qarvi_first_run_builtin_invoke(YLExecutionContext* context, const char* name, const YLValue* arguments,
                                    size_t argument_count, YLValue* result, QarviBuiltinError* error) {
  return qarvi_first_run_builtin_run(context, yl_builtin_id_for_name(name), name, arguments, argument_count,
                                     result, error);
}

bool qarvi_first_run_builtin_run(YLExecutionContext* context, uint32_t id, const char*,
                                 const YLValue* arguments, size_t argument_count, YLValue* result,
                                 QarviBuiltinError* error) {
  if (error == nullptr) {
    if (result != nullptr) *result = yl_value_null();
    return false;
  }
  *error = QarviBuiltinError{};
  if (result == nullptr) return fr_fail(error, "QFR1001", kOutputSlot);
  *result = yl_value_null();
  const MemberName* member = find_member(id);
  if (member != nullptr && member->member == Member::kAppArguments)
    return argument_count == 0 ? app_arguments(result, error) : fr_fail(error, "QFR1001", kArgumentsCount);
  if (member == nullptr || arguments == nullptr || argument_count == 0 || argument_count > 2)
    return fr_fail(error, "QFR1001", kInvalidCount);
  if (run_member(member->member, context, arguments, argument_count, result, error)) return true;
  yl_value_release(result);
  return false;
}

}  // extern "C"
