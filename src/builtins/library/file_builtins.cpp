/* FILE built-ins: OPEN, READ, READLINE, WRITE, APPEND and CLOSEFILE over stdio streams, the error
 * record, and the position and extended line reads of the FIND engine. */
#include "builtins/library/file_builtins.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "host/task_pool.h"
#include "runtime/builtin_catalog.h"
#include "runtime/native_resource.h"
#include "runtime/platform.h"

// Keeps each stdio stream in a handle behind a native FILE value, for use by the thread and task
// that opened it. A call is routed by id through kBuiltins with its arguments packed in a
// FileCall; the built-in checks them, readies the stream for its direction, does the I/O and
// stores a result, or fills the error record and answers false. The handle's last_operation ties
// calls together, because reads and writes share one stream and one position. The FIND line
// readers reuse READLINE's scan and add byte offsets to it.
static_assert(sizeof(long) == 8, "stream offsets are read and set as long");

namespace {

// One code covers several statuses: kStateCode serves closed, unreachable and wrong-mode files,
// kLimitCode serves both size limits and bad UTF-8, and kResourceCode serves memory as well as
// resource creation and closing. Callers that need the exact cause must look at the status. A code
// longer than the record's code field would be cut by qfile_error_set.
constexpr const char* kInvalid = "QFI6000";
constexpr const char* kOpenCode = "QFI6001";
constexpr const char* kStateCode = "QFI6002";
constexpr const char* kReadCode = "QFI6003";
constexpr const char* kWriteCode = "QFI6004";
constexpr const char* kLimitCode = "QFI6005";
constexpr const char* kResourceCode = "QFI6006";
constexpr const char* kTaskCode = "QFI6007";

// Lines up to this size need no heap memory. Longer ones double it, so a 700-byte line goes from
// 256 to 512 to 1024 bytes.
constexpr size_t kFirstLineCapacity = 256;
// Used in messages only; it is not derived from kModes, so a new mode has to be added in both
// places.
constexpr const char* kModeList = "r, w, rw, r+, w+, a, or a+";

// Indexed directly by the status number, so the order must follow the values of QarviFileStatus. A
// new status needs its name at the matching place.
constexpr const char* kStatusNames[] = {
    "OK",         "INVALID_ARGUMENT", "INVALID_MODE",   "OPEN_ERROR",     "NOT_OPEN",      "PERMISSION_ERROR",
    "READ_ERROR", "WRITE_ERROR",      "ENCODING_ERROR", "LIMIT_EXCEEDED", "RUNTIME_ERROR", "OUT_OF_MEMORY"};

// The flags are what the built-ins check before touching the stream; they are kept by hand beside
// stream_mode and must agree with it. For example, a row with readable set but a write-only stream
// mode would pass the check and then fail inside stdio.
struct ModeRow {
  const char* text;
  const char* stream_mode;
  bool readable;
  bool writable;
  bool append;
};

// Byte modes only, so no line ends are translated; "rw" is "r+" under its own name.
constexpr ModeRow kModes[] = {
    {"r", "rb", true, false, false},  {"w", "wb", false, true, false},  {"rw", "r+b", true, true, false},
    {"r+", "r+b", true, true, false}, {"w+", "w+b", true, true, false}, {"a", "ab", false, true, true},
    {"a+", "a+b", true, true, true},
};

/* ---- Error record ----------------------------------------------------------------------------- */

void clear_record(QarviFileError* error) {
  // Unlike qarvi_file_error_free, this leaves struct_size alone, so the record stays usable for
  // the call that is about to fill it.
  std::free(error->message);
  error->message = nullptr;
  error->status = QARVI_FILE_OK;
  error->system_error = 0;
  std::memset(error->code, 0, sizeof error->code);
}

// Formats twice: the first pass only measures, the second writes into a buffer of that length plus
// the terminator. The measuring pass uses up its va_list, which is why a copy is taken before it.
// The result is malloc memory owned by the caller, or NULL when formatting or allocation fails.
char* format_text(const char* format, va_list arguments) {
  va_list again;
  va_copy(again, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, arguments);
  char* text = nullptr;
  if (length >= 0) {
    text = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
    if (text != nullptr) std::vsnprintf(text, static_cast<size_t>(length) + 1, format, again);
  }
  va_end(again);
  return text;
}

// Always answers false, so that failures read `return qfile_error_set(...)`.
__attribute__((format(printf, 5, 6))) bool qfile_error_set(QarviFileError* error, QarviFileStatus status,
                                                           int system_error, const char* code,
                                                           const char* format, ...) {
  // The old message goes first, so it must be NULL or malloc memory, and no format argument may
  // point into it. This lets a later failure replace an earlier one without a leak.
  std::free(error->message);
  error->status = status;
  error->system_error = static_cast<uint32_t>(system_error);
  std::snprintf(error->code, sizeof error->code, "%s", code);
  va_list arguments;
  va_start(arguments, format);
  error->message = format_text(format, arguments);
  va_end(arguments);
  // Without memory for the full text a short fixed one is tried. It is duplicated because the
  // record's message is later passed to free.
  if (error->message == nullptr) error->message = strdup("file I/O failure");
  return false;
}

// Zero means that no system call reported a cause. Callers set errno to 0 before the operation so
// that a stale number from earlier work is not turned into a misleading text.
const char* system_text(int error, const char* fallback) {
  return error != 0 ? std::strerror(error) : fallback;
}

/* ---- Values and handles ----------------------------------------------------------------------- */

struct FileCall {
  YLExecutionContext* context;
  const YLValue* arguments;
  size_t count;
  // Holds NULL when a built-in starts, so one that succeeds without storing anything, such as
  // READLINE at the end of the file or CLOSEFILE, answers NULL.
  YLValue* result;
  QarviFileError* error;
};

// The view borrows the value's bytes and must not outlive it. It carries the length, so embedded
// NUL bytes stay visible to the checks.
std::string_view string_bytes(const YLValue& value) {
  return {yl_value_string_data(&value), yl_value_string_length(&value)};
}

// Paths and modes go on to functions that stop at the first NUL: a path "a\0b" would open "a". The
// kind is tested first, so the bytes are looked at only for a STRING. An empty STRING passes, and
// callers that need content test the length themselves.
bool is_text_without_nul(const YLValue& value) {
  return value.kind == YL_VALUE_STRING && string_bytes(value).find('\0') == std::string_view::npos;
}

void free_handle(QarviFileHandle* handle) {
  // Read before anything is freed, because the runtime that must free the handle is stored inside
  // it.
  YLRuntime* runtime = handle->runtime;
  yl_runtime_free(runtime, handle->path);
  yl_runtime_free(runtime, handle);
}

void qfile_finalizer(void* payload, void*) {
  auto* handle = static_cast<QarviFileHandle*>(payload);
  if (handle == nullptr) return;
  // The stream is NULL when CLOSEFILE has already closed it; then only the memory is left to free.
  // A FILE that was dropped without CLOSEFILE is closed here, and a failure of that close is not
  // reported.
  if (handle->stream != nullptr) std::fclose(handle->stream);
  free_handle(handle);
}

// The handle of an open FILE value when this runtime and thread may reach it. Only payloads that this
// family made are handles (another component could give its resources the same type name).
QarviFileHandle* reachable_handle(const YLValue& value) {
  // The resource pointer is used without a NULL test, so callers must first have established with
  // qarvi_file_value_is that the value is a native resource. The finalizer's address serves as the
  // mark of this family.
  if (yl_value_as_native_resource(&value)->finalizer != qfile_finalizer) return nullptr;
  return static_cast<QarviFileHandle*>(yl_native_resource_payload(&value));
}

// The open handle of a FILE argument that the calling thread and task may use, or NULL with the record
// filled.
QarviFileHandle* qfile_payload(const YLValue& value, QarviFileError* error) {
  // The order of the tests matters: the type comes before any look into the resource, the closed
  // state before the payload, and the handle before its owner field. Each step relies on the one
  // before it.
  if (!qarvi_file_value_is(&value)) {
    qfile_error_set(error, QARVI_FILE_INVALID_ARGUMENT, 0, kInvalid, "expected a FILE value");
    return nullptr;
  }
  if (yl_native_resource_is_closed(&value)) {
    qfile_error_set(error, QARVI_FILE_NOT_OPEN, 0, kStateCode, "FILE is already closed");
    return nullptr;
  }
  QarviFileHandle* handle = reachable_handle(value);
  if (handle == nullptr || handle->stream == nullptr) {
    qfile_error_set(error, QARVI_FILE_RUNTIME_ERROR, 0, kStateCode,
                    "FILE is unavailable in the current runtime or thread");
    return nullptr;
  }
  // The owner was recorded by make_handle at OPEN. Thread affinity alone would not separate two
  // tasks that run on the same thread, and both would then move one shared position.
  if (handle->owner != qarvi_task_current_execution_id()) {
    qfile_error_set(error, QARVI_FILE_RUNTIME_ERROR, 0, kTaskCode,
                    "FILE belongs to another Qarvi task; pass the path or copied data instead");
    return nullptr;
  }
  return handle;
}

bool require_readable(const QarviFileHandle* handle, QarviFileError* error) {
  if (handle->readable) return true;
  return qfile_error_set(error, QARVI_FILE_PERMISSION_ERROR, 0, kStateCode,
                         "FILE '%s' opened with mode '%s' is not readable", handle->path, handle->mode_text);
}

bool set_result_text(FileCall& call, std::string_view bytes) {
  return yl_value_try_string_n(yl_execution_context_runtime(call.context), bytes.data(), bytes.size(),
                               call.result);
}

/* ---- Stream transitions ----------------------------------------------------------------------- */

// Re-seeks the stream where it stands, which ends the previous direction of a shared stream.
bool reposition_in_place(FILE* stream) {
  // Standard C requires a positioning call between reading and writing on an update stream;
  // seeking to the current offset meets that without moving. A stream that cannot seek, such as a
  // pipe, makes ftell answer -1 and the transition fails.
  const long offset = std::ftell(stream);
  return offset >= 0 && std::fseek(stream, offset, SEEK_SET) == 0;
}

// The format must take exactly two strings, the path and the reason, in that order. Nothing is
// sought unless the last operation was a write, so a stream that cannot seek can still be read
// from start to end.
bool qfile_prepare_for_read(QarviFileHandle* handle, QarviFileError* error, const char* format) {
  errno = 0;
  bool ready = true;
  if (handle->last_operation == QARVI_FILE_LAST_WRITE)
    ready = std::fflush(handle->stream) == 0 && reposition_in_place(handle->stream);
  // Drops the sticky end-of-file flag, so data added to the file since the last read can be seen,
  // and the error flag, so that a ferror test after the next read speaks of that read alone.
  std::clearerr(handle->stream);
  if (ready) return true;
  return qfile_error_set(error, QARVI_FILE_READ_ERROR, errno, kReadCode, format, handle->path,
                         system_text(errno, "stream transition failed"));
}

bool qfile_prepare_for_write(QarviFileHandle* handle, QarviFileError* error, const char* name, bool append) {
  errno = 0;
  // Only a preceding read needs the seek. A run of writes continues where the last one ended, and
  // qfile_write_common has already flushed each of them.
  bool ready = handle->last_operation != QARVI_FILE_LAST_READ || reposition_in_place(handle->stream);
  std::clearerr(handle->stream);
  // The end is looked up for every APPEND, since another writer may have extended the file or
  // WRITE may have left the position elsewhere. This makes APPEND need a stream that can seek.
  if (ready && append) ready = std::fseek(handle->stream, 0, SEEK_END) == 0;
  if (ready) return true;
  return qfile_error_set(error, QARVI_FILE_WRITE_ERROR, errno, kWriteCode, "cannot prepare '%s' for %s: %s",
                         handle->path, name, system_text(errno, "stream transition failed"));
}

/* ---- OPEN ------------------------------------------------------------------------------------- */

const ModeRow* find_mode(std::string_view text) {
  for (const ModeRow& row : kModes) {
    if (text == row.text) return &row;
  }
  return nullptr;
}

// On success *mode points into the static kModes table, so it needs no release and stays valid. On
// failure the record holds the first rule that was broken, with the path judged before the mode.
bool check_open_arguments(const FileCall& call, const ModeRow** mode) {
  QarviFileError* error = call.error;
  if (call.count != 2)
    return qfile_error_set(error, QARVI_FILE_INVALID_ARGUMENT, 0, kInvalid, "OPEN() expects path and mode");
  const YLValue& path = call.arguments[0];
  const YLValue& mode_value = call.arguments[1];
  const size_t path_length = yl_value_string_length(&path);
  // The limit counts bytes, not characters: a path of 10 two-byte letters uses 20.
  if (!is_text_without_nul(path) || path_length == 0 || path_length > QARVI_FILE_PATH_MAX_BYTES)
    return qfile_error_set(error, QARVI_FILE_INVALID_ARGUMENT, 0, kInvalid,
                           "OPEN() path must be a non-empty STRING of at most %u bytes",
                           QARVI_FILE_PATH_MAX_BYTES);
  if (!qfile_utf8_valid(yl_value_string_data(&path), path_length))
    return qfile_error_set(error, QARVI_FILE_ENCODING_ERROR, 0, kLimitCode,
                           "OPEN() path must be valid UTF-8 text");
  const size_t mode_length = yl_value_string_length(&mode_value);
  if (!is_text_without_nul(mode_value) || mode_length == 0 || mode_length > QARVI_FILE_MODE_MAX_BYTES)
    return qfile_error_set(error, QARVI_FILE_INVALID_MODE, 0, kInvalid, "OPEN() mode must be %s", kModeList);
  *mode = find_mode(string_bytes(mode_value));
  // The match is exact and sensitive to case, so "R" and "rb" are refused although stdio knows the
  // latter. The earlier NUL test lets the whole mode appear in the message.
  if (*mode == nullptr)
    return qfile_error_set(error, QARVI_FILE_INVALID_MODE, 0, kInvalid,
                           "OPEN() mode '%s' is invalid; expected %s", yl_value_string_data(&mode_value),
                           kModeList);
  return true;
}

FILE* open_stream(const char* path, const ModeRow& mode, QarviFileError* error) {
  errno = 0;
  FILE* stream = yl_file_open_stream(path, mode.stream_mode);
  if (stream == nullptr) {
    qfile_error_set(error, QARVI_FILE_OPEN_ERROR, errno, kOpenCode, "cannot open '%s' with mode '%s': %s",
                    path, mode.text, system_text(errno, "open failed"));
    return nullptr;
  }
  // An append stream starts at the end; "a+" reads from the start.
  if (mode.append && mode.readable && std::fseek(stream, 0, SEEK_SET) != 0) {
    // Saved before fclose, which may set errno itself and hide the reason for the failed seek.
    const int seek_error = errno;
    std::fclose(stream);
    qfile_error_set(error, QARVI_FILE_OPEN_ERROR, seek_error, kOpenCode,
                    "cannot position '%s' for a+ reading: %s", path, system_text(seek_error, "seek failed"));
    return nullptr;
  }
  return stream;
}

// Takes over the stream: either the returned handle owns it or it has been closed by the time NULL
// comes back, so the caller must not close it after a failure. The path is copied because the
// argument is only lent for the call, while later error messages still need it.
QarviFileHandle* make_handle(YLRuntime* runtime, FILE* stream, std::string_view path, const ModeRow& mode,
                             QarviFileError* error) {
  auto* handle = static_cast<QarviFileHandle*>(yl_runtime_allocate(runtime, sizeof(QarviFileHandle)));
  if (handle == nullptr) {
    std::fclose(stream);
    qfile_error_set(error, QARVI_FILE_OUT_OF_MEMORY, 0, kResourceCode, "out of memory creating FILE handle");
    return nullptr;
  }
  *handle = QarviFileHandle{};
  handle->runtime = runtime;
  handle->path = static_cast<char*>(yl_runtime_allocate(runtime, path.size() + 1));
  if (handle->path == nullptr) {
    std::fclose(stream);
    yl_runtime_free(runtime, handle);
    qfile_error_set(error, QARVI_FILE_OUT_OF_MEMORY, 0, kResourceCode, "out of memory retaining FILE path");
    return nullptr;
  }
  std::memcpy(handle->path, path.data(), path.size());
  handle->path[path.size()] = '\0';
  handle->stream = stream;
  std::snprintf(handle->mode_text, sizeof handle->mode_text, "%s", mode.text);
  handle->readable = mode.readable;
  handle->writable = mode.writable;
  handle->append = mode.append;
  handle->last_operation = QARVI_FILE_LAST_NONE;
  // Fixes the task that may use the FILE; qfile_payload and file_close compare against it on later
  // calls.
  handle->owner = qarvi_task_current_execution_id();
  return handle;
}

bool file_open(FileCall& call) {
  const ModeRow* mode = nullptr;
  if (!check_open_arguments(call, &mode)) return false;
  const YLValue& path = call.arguments[0];
  FILE* stream = open_stream(yl_value_string_data(&path), *mode, call.error);
  if (stream == nullptr) return false;
  YLRuntime* runtime = yl_execution_context_runtime(call.context);
  QarviFileHandle* handle = make_handle(runtime, stream, string_bytes(path), *mode, call.error);
  if (handle == nullptr) return false;
  YLNativeResourceDescriptor descriptor{};
  descriptor.struct_size = YL_NATIVE_RESOURCE_DESCRIPTOR_MIN_SIZE;
  descriptor.type_name = QARVI_FILE_TYPE_NAME;
  descriptor.payload = handle;
  descriptor.finalizer = qfile_finalizer;
  // Asks the runtime to tie the resource to the thread that creates it, which is where the
  // unlocked stream access of scan_line gets its footing.
  descriptor.affinity = YL_NATIVE_AFFINITY_OWNER_THREAD;
  YLRuntimeStatus status = YL_RUNTIME_OK;
  *call.result = yl_native_resource_create(call.context, &descriptor, &status);
  if (qarvi_file_value_is(call.result)) return true;
  yl_value_release(call.result);
  // No FILE value took the handle over, so it is disposed of by hand through the same path the
  // runtime would use: stream closed, path and handle freed.
  qfile_finalizer(handle, nullptr);
  return qfile_error_set(call.error, QARVI_FILE_RUNTIME_ERROR, 0, kResourceCode,
                         "cannot create FILE resource: %s", yl_runtime_status_name(status));
}

/* ---- READ ------------------------------------------------------------------------------------- */

// The bytes from the offset to the end of the file, the offset unchanged.
bool remaining_size(FILE* stream, uint64_t* size) {
  // Measures by seeking to the end and back. At offset 100 of a 1000-byte file it gives 900. The
  // way back matters, since the read that follows starts at the current position.
  const long current = std::ftell(stream);
  if (current < 0 || std::fseek(stream, 0, SEEK_END) != 0) return false;
  const long end = std::ftell(stream);
  if (end < 0 || std::fseek(stream, current, SEEK_SET) != 0) return false;
  // The position can lie past the end when the file has shrunk. The difference would be negative
  // and turn into a huge unsigned size, so this counts as a failure.
  if (end < current) return false;
  *size = static_cast<uint64_t>(end - current);
  return true;
}

bool read_count(const FileCall& call, QarviFileHandle* handle, size_t* count) {
  QarviFileError* error = call.error;
  if (call.count == 2) {
    const YLValue& asked = call.arguments[1];
    if (asked.kind != YL_VALUE_INTEGER || asked.as.integer < 0)
      return qfile_error_set(error, QARVI_FILE_INVALID_ARGUMENT, 0, kInvalid,
                             "READ() byte count must be a non-negative INTEGER");
    // The sign was tested just before, so the cast keeps the value. The limit is applied before
    // any memory is allocated for the count.
    if (static_cast<uint64_t>(asked.as.integer) > QARVI_FILE_TEXT_MAX_BYTES)
      return qfile_error_set(error, QARVI_FILE_LIMIT_EXCEEDED, 0, kLimitCode,
                             "READ() byte count exceeds the %u-byte per-call limit",
                             QARVI_FILE_TEXT_MAX_BYTES);
    *count = static_cast<size_t>(asked.as.integer);
    // The stream is prepared only after the count has been accepted, so a bad argument leaves
    // position and flags as they were.
    return qfile_prepare_for_read(handle, error, "cannot prepare '%s' for reading: %s");
  }
  // Without a count the preparation comes first, because pending output must be flushed before the
  // end of the file is measured.
  if (!qfile_prepare_for_read(handle, error, "cannot prepare '%s' for reading: %s")) return false;
  uint64_t remaining = 0;
  errno = 0;
  if (!remaining_size(handle->stream, &remaining))
    return qfile_error_set(error, QARVI_FILE_READ_ERROR, errno, kReadCode,
                           "cannot determine remaining size of '%s': %s", handle->path,
                           system_text(errno, "seek failed"));
  if (remaining > QARVI_FILE_TEXT_MAX_BYTES)
    return qfile_error_set(error, QARVI_FILE_LIMIT_EXCEEDED, 0, kLimitCode,
                           "remaining data in '%s' exceeds the %u-byte READ() limit; read in chunks",
                           handle->path, QARVI_FILE_TEXT_MAX_BYTES);
  *count = static_cast<size_t>(remaining);
  return true;
}

// Empty input passes, which is how READ at the end of the file comes to answer an empty STRING
// where READLINE answers NULL.
bool is_text(std::string_view bytes) {
  return bytes.find('\0') == std::string_view::npos && qfile_utf8_valid(bytes.data(), bytes.size());
}

bool file_read(FileCall& call) {
  QarviFileError* error = call.error;
  if (call.count != 1 && call.count != 2)
    return qfile_error_set(error, QARVI_FILE_INVALID_ARGUMENT, 0, kInvalid,
                           "READ() expects a FILE and optional byte count");
  QarviFileHandle* handle = qfile_payload(call.arguments[0], error);
  if (handle == nullptr || !require_readable(handle, error)) return false;
  size_t count = 0;
  if (!read_count(call, handle, &count)) return false;
  YLRuntime* runtime = yl_execution_context_runtime(call.context);
  // The extra byte keeps the request above zero when the count is 0, as for READ(f, 0) or a file
  // with nothing left.
  char* buffer = static_cast<char*>(yl_runtime_allocate(runtime, count + 1));
  if (buffer == nullptr)
    return qfile_error_set(error, QARVI_FILE_OUT_OF_MEMORY, 0, kResourceCode,
                           "out of memory reading %zu bytes", count);
  errno = 0;
  const size_t got = std::fread(buffer, 1, count, handle->stream);
  // Set before the outcome is examined: even a failed or refused read has moved the stream, and a
  // later write must reposition it.
  handle->last_operation = QARVI_FILE_LAST_READ;
  bool ok = true;
  // Built from what arrived, not from what was asked. Asking for 100 bytes with 30 left gives a
  // 30-byte STRING and no error.
  const std::string_view bytes(buffer, got);
  if (std::ferror(handle->stream)) {
    ok = qfile_error_set(error, QARVI_FILE_READ_ERROR, errno, kReadCode, "cannot read '%s': %s", handle->path,
                         system_text(errno, "read failed"));
  } else if (!is_text(bytes)) {
    // The count is in bytes, so a chunk has to end between characters: reading 1 byte of a
    // two-byte letter leaves half a sequence, which is invalid UTF-8. The bytes have been consumed
    // by then, and the next read continues after them.
    ok = qfile_error_set(error, QARVI_FILE_ENCODING_ERROR, 0, kLimitCode,
                         "READ() supports UTF-8 text without embedded NUL bytes; '%s' contains binary or "
                         "invalid UTF-8 data",
                         handle->path);
  } else if (!set_result_text(call, bytes)) {
    ok = qfile_error_set(error, QARVI_FILE_OUT_OF_MEMORY, 0, kResourceCode, "out of memory reading %zu bytes",
                         count);
  }
  // The failures above set ok instead of returning, so that the buffer is freed on each path.
  yl_runtime_free(runtime, buffer);
  return ok;
}

/* ---- READLINE --------------------------------------------------------------------------------- */

enum class LineEnd { kNewline, kEndOfFile, kNothing, kStreamError };

// One line as it is read: its text (in place up to 256 bytes, then in runtime memory doubling up to the
// limit) and what was met. Once the text cannot be kept (too long, no memory) the rest of the line is
// only consumed.
class LineScan {
 public:
  explicit LineScan(YLRuntime* runtime) : runtime_(runtime) {}
  ~LineScan() {
    // Storage inside the object itself must not reach the runtime's free; data_ points there until
    // the first growth.
    if (data_ != inline_) yl_runtime_free(runtime_, data_);
  }
  // A copy would keep data_ pointing at the other object's inline storage, or free the same heap
  // block twice.
  LineScan(const LineScan&) = delete;
  LineScan& operator=(const LineScan&) = delete;

  bool has_nul() const { return has_nul_; }
  bool too_long() const { return too_long_; }
  bool out_of_memory() const { return out_of_memory_; }

  std::string_view text() const { return {data_, size_}; }
  uint64_t consumed() const { return consumed_; }

  // Takes bytes of the line (no newline among them): NUL bytes are not stored but mark the line.
  void take(const char* bytes, size_t count) {
    // Counts bytes that are not stored as well, be they NUL or beyond the limit, because the line
    // reader works out the next line's offset from this number.
    consumed_ += count;
    const char* end = bytes + count;
    while (bytes < end) {
      // Splits the input at NUL bytes. For "a", NUL, "b" the stored text becomes "ab", has_nul_ is
      // set and 3 bytes are counted.
      const char* nul = static_cast<const char*>(std::memchr(bytes, '\0', static_cast<size_t>(end - bytes)));
      store(bytes, static_cast<size_t>((nul != nullptr ? nul : end) - bytes));
      if (nul == nullptr) return;
      has_nul_ = true;
      bytes = nul + 1;
    }
  }

  // At the newline, which was taken from the stream too: one carriage return right before it is not
  // part of the text.
  void end_at_newline() {
    ++consumed_;
    // The text "ab\r" becomes "ab", and "ab\r\r" keeps one carriage return. When storing stopped
    // early, the last stored byte is not the last byte of the line and must stay untouched.
    if (!too_long_ && !out_of_memory_ && size_ > 0 && data_[size_ - 1] == '\r') --size_;
  }

 private:
  void store(const char* bytes, size_t count) {
    while (count > 0 && !too_long_ && !out_of_memory_) {
      // Room is made only when more bytes are waiting, so a line of exactly the limit is accepted
      // and the next byte marks it too long. After either flag is set the loop ends and further
      // bytes are dropped.
      if (size_ == capacity_) {
        if (size_ >= QARVI_FILE_TEXT_MAX_BYTES) {
          too_long_ = true;
        } else if (!grow()) {
          out_of_memory_ = true;
        }
        continue;
      }
      const size_t room = capacity_ - size_ < count ? capacity_ - size_ : count;
      std::memcpy(data_ + size_, bytes, room);
      size_ += room;
      bytes += room;
      count -= room;
    }
  }

  bool grow() {
    // The last step is clipped to the limit, so capacity_ reaches it exactly and store can tell a
    // full buffer from a line that is too long.
    const size_t capacity =
        capacity_ * 2 > QARVI_FILE_TEXT_MAX_BYTES ? QARVI_FILE_TEXT_MAX_BYTES : capacity_ * 2;
    // Inline bytes cannot be reallocated, so the first growth allocates and copies, while later
    // ones let the runtime move the block. On failure data_ still holds the old storage, which the
    // destructor releases.
    char* data = static_cast<char*>(data_ == inline_ ? yl_runtime_allocate(runtime_, capacity)
                                                     : yl_runtime_reallocate(runtime_, data_, capacity));
    if (data == nullptr) return false;
    if (data_ == inline_) std::memcpy(data, inline_, size_);
    data_ = data;
    capacity_ = capacity;
    return true;
  }

  YLRuntime* runtime_;
  char inline_[kFirstLineCapacity];
  char* data_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = kFirstLineCapacity;
  uint64_t consumed_ = 0; /* bytes taken from the stream, the newline included */
  bool has_nul_ = false;
  bool too_long_ = false;
  bool out_of_memory_ = false;
};

// Reads one line through the stream's buffer, the newline consumed and not kept. What the stream has read
// ahead is scanned in place; an empty buffer is refilled by reading one byte.
LineEnd scan_line(FILE* stream, LineScan& line) {
  // Tells an unterminated last line from no line at all: a file ending in "abc" yields that text
  // first, and the next call finds nothing.
  bool any = false;
  for (;;) {
    const char* ahead = nullptr;
    const size_t available = yl_file_buffered_input(stream, &ahead);
    if (available == 0) {
      // Reading one byte makes stdio refill its buffer, so the following pass can search the rest
      // in bulk. The unlocked form skips the stream's lock, which relies on the FILE being
      // confined to one thread and task.
      const int byte = getc_unlocked(stream);
      if (byte == EOF) {
        if (std::ferror(stream)) return LineEnd::kStreamError;
        return any ? LineEnd::kEndOfFile : LineEnd::kNothing;
      }
      any = true;
      if (byte == '\n') {
        line.end_at_newline();
        return LineEnd::kNewline;
      }
      const char single = static_cast<char>(byte);
      line.take(&single, 1);
      continue;
    }
    any = true;
    const auto* newline = static_cast<const char*>(std::memchr(ahead, '\n', available));
    const size_t length = newline != nullptr ? static_cast<size_t>(newline - ahead) : available;
    // The bytes must be taken before they are consumed, since they lie in the stream's own buffer.
    // With "ab\ncd" buffered, 2 bytes are taken, 3 are consumed and "cd" stays for the next line.
    line.take(ahead, length);
    yl_file_consume_buffered_input(stream, newline != nullptr ? length + 1 : length);
    if (newline != nullptr) {
      line.end_at_newline();
      return LineEnd::kNewline;
    }
  }
}

// One line of the FILE into *result (NULL at the end of the file), and the bytes it took from the stream.
bool read_line(YLRuntime* runtime, QarviFileHandle* handle, YLValue* result, uint64_t* consumed,
               QarviFileError* error) {
  *consumed = 0;
  if (!require_readable(handle, error) ||
      !qfile_prepare_for_read(handle, error, "cannot prepare '%s' for line reading: %s"))
    return false;
  // Recorded before the scan so that a scan that fails halfway still makes the next write
  // reposition the stream.
  handle->last_operation = QARVI_FILE_LAST_READ;
  LineScan line(runtime);
  errno = 0;
  const LineEnd end = scan_line(handle->stream, line);
  *consumed = line.consumed();
  if (end == LineEnd::kStreamError)
    return qfile_error_set(error, QARVI_FILE_READ_ERROR, errno, kReadCode,
                           line.out_of_memory() ? "READLINE() failed while recovering '%s': %s"
                                                : "READLINE() failed for '%s': %s",
                           handle->path, system_text(errno, "read failed"));
  if (line.out_of_memory())
    return qfile_error_set(error, QARVI_FILE_OUT_OF_MEMORY, 0, kResourceCode,
                           "out of memory reading a line from '%s'", handle->path);
  // The result is still NULL from the caller's set-up, which is how the end of the file is told
  // from an empty line, whose result is an empty STRING.
  if (end == LineEnd::kNothing) return true;  // end of file: NULL
  // Tested before the encoding, because text cut at the limit can end inside a character and would
  // be reported as invalid UTF-8 although the line is merely too long.
  if (line.too_long())
    return qfile_error_set(error, QARVI_FILE_LIMIT_EXCEEDED, 0, kLimitCode,
                           "READLINE() line in '%s' exceeds the %u-byte text limit", handle->path,
                           QARVI_FILE_TEXT_MAX_BYTES);
  if (line.has_nul() || !qfile_utf8_valid(line.text().data(), line.text().size()))
    return qfile_error_set(error, QARVI_FILE_ENCODING_ERROR, 0, kLimitCode,
                           "READLINE() supports UTF-8 text without embedded NUL bytes; '%s' contains binary "
                           "or invalid UTF-8 data",
                           handle->path);
  if (!yl_value_try_string_n(runtime, line.text().data(), line.text().size(), result))
    return qfile_error_set(error, QARVI_FILE_OUT_OF_MEMORY, 0, kResourceCode,
                           "out of memory creating READLINE() result for '%s'", handle->path);
  return true;
}

// The number of bytes consumed matters only to callers that track offsets; here the stream's own
// position is enough.
bool qfile_readline(FileCall& call, QarviFileHandle* handle) {
  uint64_t consumed = 0;
  return read_line(yl_execution_context_runtime(call.context), handle, call.result, &consumed, call.error);
}

bool file_readline(FileCall& call) {
  if (call.count != 1)
    return qfile_error_set(call.error, QARVI_FILE_INVALID_ARGUMENT, 0, kInvalid,
                           "READLINE() expects exactly one FILE");
  QarviFileHandle* handle = qfile_payload(call.arguments[0], call.error);
  return handle != nullptr && qfile_readline(call, handle);
}

/* ---- WRITE and APPEND ------------------------------------------------------------------------- */

bool qfile_write_common(FileCall& call, const char* name, bool append) {
  QarviFileError* error = call.error;
  if (call.count != 2)
    return qfile_error_set(error, QARVI_FILE_INVALID_ARGUMENT, 0, kInvalid, "%s() expects a FILE and STRING",
                           name);
  QarviFileHandle* handle = qfile_payload(call.arguments[0], error);
  if (handle == nullptr) return false;
  if (!handle->writable)
    return qfile_error_set(error, QARVI_FILE_PERMISSION_ERROR, 0, kStateCode,
                           "FILE '%s' opened with mode '%s' is not writable", handle->path,
                           handle->mode_text);
  const YLValue& data = call.arguments[1];
  // The value checks precede the preparation of the stream, so a refused call neither moves the
  // position nor writes a part of the data.
  if (!is_text_without_nul(data))
    return qfile_error_set(error, QARVI_FILE_INVALID_ARGUMENT, 0, kInvalid,
                           "%s() data must be a STRING without embedded NUL bytes", name);
  const std::string_view bytes = string_bytes(data);
  if (!qfile_utf8_valid(bytes.data(), bytes.size()))
    return qfile_error_set(error, QARVI_FILE_ENCODING_ERROR, 0, kLimitCode,
                           "%s() data must be valid UTF-8 text", name);
  if (bytes.size() > QARVI_FILE_TEXT_MAX_BYTES)
    return qfile_error_set(error, QARVI_FILE_LIMIT_EXCEEDED, 0, kLimitCode,
                           "%s() data exceeds the %u-byte per-call limit", name, QARVI_FILE_TEXT_MAX_BYTES);
  if (!qfile_prepare_for_write(handle, error, name, append)) return false;
  errno = 0;
  // Empty data skips fwrite but still goes through the flush, and the call answers 0.
  const size_t written = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), handle->stream);
  // Noted even for a partial write, since the next read has to flush and reposition in that case
  // too.
  handle->last_operation = QARVI_FILE_LAST_WRITE;
  // Flushing inside the call makes a failure such as a full disk show up here, with the path and
  // the amount, not at some later operation. When only the flush fails, the message gives the full
  // count, as stdio had accepted those bytes.
  if (written < bytes.size() || std::fflush(handle->stream) != 0)
    return qfile_error_set(error, QARVI_FILE_WRITE_ERROR, errno, kWriteCode,
                           "%s() failed for '%s' after %zu of %zu bytes: %s", name, handle->path, written,
                           bytes.size(), system_text(errno, "write or flush failed"));
  *call.result = yl_value_integer(static_cast<int64_t>(written));
  return true;
}

// Writes at the current position and may overwrite what is there, except that a stream opened in
// an append mode puts its output at the end. The answer is a count of bytes, so a two-byte letter
// counts as 2.
bool file_write(FileCall& call) {
  return qfile_write_common(call, "WRITE", false);
}

bool file_append(FileCall& call) {
  return qfile_write_common(call, "APPEND", true);
}

/* ---- CLOSEFILE -------------------------------------------------------------------------------- */

bool file_close(FileCall& call) {
  QarviFileError* error = call.error;
  if (call.count != 1)
    return qfile_error_set(error, QARVI_FILE_INVALID_ARGUMENT, 0, kInvalid,
                           "CLOSEFILE() expects exactly one FILE or NULL");
  const YLValue& value = call.arguments[0];
  // NULL and an already closed FILE both succeed, so cleanup code may close without testing first
  // and may do it twice.
  if (value.kind == YL_VALUE_NULL) return true;
  if (!qarvi_file_value_is(&value))
    return qfile_error_set(error, QARVI_FILE_INVALID_ARGUMENT, 0, kInvalid,
                           "CLOSEFILE() expects a FILE or NULL");
  if (yl_native_resource_is_closed(&value)) return true;
  QarviFileHandle* handle = reachable_handle(value);
  if (handle == nullptr || handle->stream == nullptr)
    return qfile_error_set(error, QARVI_FILE_RUNTIME_ERROR, 0, kStateCode,
                           "FILE is unavailable in the current runtime or thread");
  if (handle->owner != qarvi_task_current_execution_id())
    return qfile_error_set(error, QARVI_FILE_RUNTIME_ERROR, 0, kTaskCode,
                           "FILE belongs to another Qarvi task and cannot be closed here");
  errno = 0;
  const bool stream_closed = std::fclose(handle->stream) == 0;
  // Saved at once, because closing the resource below may change errno before the failure is
  // reported.
  const int close_error = errno;
  // fclose gives up the stream even when it fails, so the pointer must go before the resource is
  // closed; otherwise the finalizer would close it a second time. The finalizer also frees the
  // handle, which is why the messages below do not name its path.
  handle->stream = nullptr;
  const YLRuntimeStatus status = yl_native_resource_close(call.context, const_cast<YLValue*>(&value));
  if (status != YL_RUNTIME_OK)
    return qfile_error_set(error, QARVI_FILE_RUNTIME_ERROR, 0, kResourceCode,
                           "cannot close FILE resource: %s", yl_runtime_status_name(status));
  // A failed fclose can mean that buffered output was lost, hence the write status. It is reported
  // last, so that the resource is closed in any case.
  if (!stream_closed)
    return qfile_error_set(error, QARVI_FILE_WRITE_ERROR, close_error, kResourceCode,
                           "closing FILE failed: %s", system_text(close_error, "close failed"));
  return true;
}

/* ---- Routing ---------------------------------------------------------------------------------- */

struct Builtin {
  uint32_t id;
  bool (*run)(FileCall& call);
};

// Routing goes by id alone. Each function checks its own argument count, so a new built-in needs a
// row here and such a check of its own.
constexpr Builtin kBuiltins[] = {
    {YL_BUILTIN_ID_OPEN, file_open},         {YL_BUILTIN_ID_READ, file_read},
    {YL_BUILTIN_ID_READLINE, file_readline}, {YL_BUILTIN_ID_WRITE, file_write},
    {YL_BUILTIN_ID_APPEND, file_append},     {YL_BUILTIN_ID_CLOSEFILE, file_close},
};

const Builtin* find_builtin(uint32_t id) {
  for (const Builtin& builtin : kBuiltins) {
    if (builtin.id == id) return &builtin;
  }
  return nullptr;
}

// A record larger than this code knows is accepted, and its extra part is left alone. One that
// never went through qarvi_file_error_init, or has been freed since, may have the wrong size and
// is not written to.
bool usable_record(const QarviFileError* error) {
  return error != nullptr && error->struct_size >= QARVI_FILE_ERROR_SIZE;
}

}  // namespace

extern "C" {

// Asks the catalog, whereas qarvi_file_serves looks at this family's own table; the two have to be
// kept in agreement when a built-in is added.
bool qarvi_file_is_builtin(const char* name) {
  return yl_builtin_group_for_name(name) == YL_BUILTIN_GROUP_FILES;
}

bool qarvi_file_serves(uint32_t id) {
  return find_builtin(id) != nullptr;
}

bool qarvi_file_builtin_invoke(YLExecutionContext* context, const char* name, const YLValue* arguments,
                               size_t argument_count, YLValue* result, QarviFileError* error) {
  return qarvi_file_builtin_run(context, yl_builtin_id_for_name(name), name, arguments, argument_count,
                                result, error);
}

bool qarvi_file_builtin_run(YLExecutionContext* context, uint32_t id, const char* name,
                            const YLValue* arguments, size_t argument_count, YLValue* result,
                            QarviFileError* error) {
  // Done before the other checks, so that a caller finds a defined value even when the record is
  // unusable and the call ends without any message.
  if (result != nullptr) *result = yl_value_null();
  if (!usable_record(error)) return false;
  clear_record(error);
  if (context == nullptr || name == nullptr || result == nullptr ||
      (argument_count > 0 && arguments == nullptr))
    return qfile_error_set(error, QARVI_FILE_INVALID_ARGUMENT, 0, kInvalid, "invalid file I/O invocation");
  const Builtin* builtin = find_builtin(id);
  if (builtin == nullptr)
    return qfile_error_set(error, QARVI_FILE_INVALID_ARGUMENT, 0, kInvalid, "unknown file I/O builtin '%s'",
                           name);
  FileCall call{context, arguments, argument_count, result, error};
  if (builtin->run(call)) return true;
  // Drops whatever the built-in may have stored before it failed, so the caller has no reference
  // to give back after a false answer.
  yl_value_release(result);
  return false;
}

// Compares the type name only, and a value without one is simply not a FILE. Closed files still
// pass, which lets callers report them as closed; whether the payload belongs to this family is
// decided in reachable_handle.
bool qarvi_file_value_is(const YLValue* value) {
  const char* type_name = yl_native_resource_type_name(value);
  return type_name != nullptr && std::strcmp(type_name, QARVI_FILE_TYPE_NAME) == 0;
}

void qarvi_file_error_init(QarviFileError* error) {
  if (error == nullptr) return;
  *error = QarviFileError{};
  error->struct_size = QARVI_FILE_ERROR_SIZE;
}

// Clears struct_size too, so the record must be initialised again before its next use. Freeing it
// twice is harmless, as the message is NULL the second time.
void qarvi_file_error_free(QarviFileError* error) {
  if (error == nullptr) return;
  std::free(error->message);
  *error = QarviFileError{};
}

// A number beyond the table gives "UNKNOWN", so a status from a newer component does not read past
// the end.
const char* qarvi_file_status_name(uint32_t status) {
  return status < std::size(kStatusNames) ? kStatusNames[status] : "UNKNOWN";
}

uint32_t qarvi_file_io_abi_version(void) {
  return QARVI_FILE_IO_ABI_VERSION;
}

// The high half is the major version and must be 1; the low half is the minor version and may be
// at most 2. So 0x00010002 is accepted, while 0x00010003 and 0x00020000 are refused.
bool qarvi_file_io_abi_is_compatible(uint32_t version) {
  return (version >> 16) == 1 && (version & 0xFFFFu) <= 2;
}

bool qarvi_file_position(YLExecutionContext* context, const YLValue* file, uint64_t* offset,
                         QarviFileError* error) {
  (void)context;  // the handle look-up goes by the calling thread's current context, as every built-in's
  if (offset == nullptr) return false;
  *offset = 0;
  if (!usable_record(error)) return false;
  clear_record(error);
  if (file == nullptr)
    return qfile_error_set(error, QARVI_FILE_INVALID_ARGUMENT, 0, kInvalid, "expected a FILE value");
  QarviFileHandle* handle = qfile_payload(*file, error);
  if (handle == nullptr) return false;
  errno = 0;
  // The stdio position already allows for data read ahead or not yet flushed, so nothing is
  // flushed or moved here and last_operation stays as it is.
  const long position = std::ftell(handle->stream);
  if (position < 0)
    return qfile_error_set(error, QARVI_FILE_READ_ERROR, errno, kReadCode,
                           "cannot obtain the current position of '%s': %s", handle->path,
                           system_text(errno, "position query failed"));
  *offset = static_cast<uint64_t>(position);
  return true;
}

bool qarvi_file_line_reader_start(YLExecutionContext* context, const YLValue* file,
                                  QarviFileLineReader* reader, QarviFileError* error) {
  if (reader == nullptr) return false;
  *reader = QarviFileLineReader{};
  // Also performs the type, closed, thread and task checks and fills the record, so the second
  // look-up below repeats one that has just succeeded.
  if (!qarvi_file_position(context, file, &reader->offset, error)) return false;
  // The handle is kept and not looked up again for each line. The FILE must therefore stay open
  // while the reader is in use, and nothing else may move its stream, because the offset is
  // carried forward by addition.
  reader->handle = qfile_payload(*file, error);
  reader->runtime = yl_execution_context_runtime(context);
  return true;
}

bool qarvi_file_line_reader_next(QarviFileLineReader* reader, YLValue* result, bool* at_end,
                                 uint64_t* line_start, uint64_t* text_end, uint64_t* next_offset,
                                 QarviFileError* error) {
  *result = yl_value_null();
  *at_end = false;
  *line_start = *text_end = *next_offset = 0;
  if (!usable_record(error)) return false;
  clear_record(error);
  if (reader->handle == nullptr)
    return qfile_error_set(error, QARVI_FILE_INVALID_ARGUMENT, 0, kInvalid, "line reader was not started");
  const uint64_t start = reader->offset;
  uint64_t consumed = 0;
  const bool read = read_line(reader->runtime, reader->handle, result, &consumed, error);
  // A refused line (too long, not UTF-8) has left the stream all the same: the next one starts after it.
  uint64_t after = 0;
  const bool placed = !__builtin_add_overflow(start, consumed, &after);
  if (placed) reader->offset = after;
  if (!read) {
    yl_value_release(result);
    return false;
  }
  *line_start = start;
  // NULL means that nothing was left, so no bytes were consumed and all three offsets equal the
  // start.
  if (result->kind == YL_VALUE_NULL) {
    *at_end = true;
    *text_end = start;
    *next_offset = start;
    return true;
  }
  uint64_t end = 0;
  // The text end comes from the length of the text, the next offset from the bytes consumed. A
  // line "ab\r\n" starting at 10 has its text end at 12 and the next line at 14; the gap is the
  // stripped line end.
  if (!placed || __builtin_add_overflow(start, yl_value_string_length(result), &end)) {
    yl_value_release(result);
    *line_start = 0;
    return qfile_error_set(error, QARVI_FILE_LIMIT_EXCEEDED, 0, kLimitCode,
                           "line position exceeds the supported 64-bit offset range");
  }
  *text_end = end;
  *next_offset = after;
  return true;
}

bool qarvi_file_readline_ex(YLExecutionContext* context, const YLValue* file, YLValue* result, bool* at_end,
                            uint64_t* line_start, uint64_t* text_end, uint64_t* next_offset,
                            QarviFileError* error) {
  if (result != nullptr) *result = yl_value_null();
  if (at_end != nullptr) *at_end = false;
  // The outputs that were given are zeroed before the NULL test, so even a call refused for one
  // missing pointer leaves the others defined.
  for (uint64_t* out : {line_start, text_end, next_offset}) {
    if (out != nullptr) *out = 0;
  }
  if (context == nullptr || file == nullptr || result == nullptr || at_end == nullptr ||
      line_start == nullptr || text_end == nullptr || next_offset == nullptr) {
    if (usable_record(error)) {
      clear_record(error);
      qfile_error_set(error, QARVI_FILE_INVALID_ARGUMENT, 0, kInvalid,
                      "invalid extended READLINE invocation");
    }
    return false;
  }
  // A fresh reader for each call takes its start from the stream's position, so this can be mixed
  // with READ and READLINE. A caller scanning many lines saves that look-up by keeping one reader.
  QarviFileLineReader reader;
  return qarvi_file_line_reader_start(context, file, &reader, error) &&
         qarvi_file_line_reader_next(&reader, result, at_end, line_start, text_end, next_offset, error);
}

}  // extern "C"
