/* Binary files and streaming SHA-256: the thirteen built-ins over raw descriptors and the runtime's
 * SHA-256, with their byte arrays, value look-ups and constant error texts. */
#include "builtins/library/binary_files.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "builtins/library/file_builtins.h"
#include "host/task_pool.h"
#include "runtime/builtin_catalog.h"
#include "runtime/native_resource.h"
#include "runtime/platform.h"

namespace {

// Takes a built-in call from its id to its routine and back: qarvi_binary_builtin_run checks the
// context and argument count, then hands the routine a BinaryCall, and the routine fills either
// the result or the error record. Opening a file or beginning a digest wraps a payload in a native
// resource value. Later operations on that value reach the payload through qb_payload, which
// checks type, state and owning task. Closing, or finishing a digest, ends the value's use.
// Replacement works on paths alone and needs no open value. Octets pass through ByteBuffer, which
// wipes them on the way out.
constexpr size_t kPathMaxBytes = 32768;
// Fits the two-letter modes "rw" and "x+"; longer text is refused before the table is searched.
constexpr size_t kModeMaxBytes = 2;
// The length of "current", the longest origin.
constexpr size_t kOriginMaxBytes = 7;
// (2^61 - 1) * 8 = 2^64 - 8, the largest whole-byte length whose bit count does not wrap.
constexpr uint64_t kDigestMaxBytes = (uint64_t{1} << 61) - 1;  // the message length in bits fits 64 bits

// What a routine gets for one call. The pointers are borrowed and valid just for that call; result
// and error are known to be non-NULL by the time a routine runs, so routines write through them
// unchecked.
struct BinaryCall {
  YLExecutionContext* context;
  const YLValue* arguments;
  size_t count;
  YLValue* result;
  QarviBinaryError* error;
  YLRuntime* runtime() const { return yl_execution_context_runtime(context); }
};

// Always answers false, so that failures read `return fail(...)`.
bool fail(QarviBinaryError* error, const char* code, const char* message, int32_t number = 0) {
  error->code = code;
  error->message = message;
  error->number = number;
  return false;
}

// Needs errno set to 0 before the operation. If the operation fails without setting it, EINVAL
// stands in, so that the record does not pair a failure with number 0.
int32_t system_error_or_invalid() {
  return errno != 0 ? errno : EINVAL;
}

// The view borrows the value's bytes and must not outlive the value.
std::string_view string_bytes(const YLValue& value) {
  return {yl_value_string_data(&value), yl_value_string_length(&value)};
}

// A STRING of min_bytes to max_bytes without NUL, valid UTF-8.
bool is_text(const YLValue& value, size_t min_bytes, size_t max_bytes) {
  if (value.kind != YL_VALUE_STRING) return false;
  const std::string_view bytes = string_bytes(value);
  // Lengths are counted in bytes, not characters. An inner NUL is refused because paths go on as C
  // strings, which would end at it and name a different file.
  return bytes.size() >= min_bytes && bytes.size() <= max_bytes &&
         bytes.find('\0') == std::string_view::npos && qfile_utf8_valid(bytes.data(), bytes.size());
}

/* ---- Values ----------------------------------------------------------------------------------- */

void qb_file_finalizer(void* payload, void*) {
  auto* file = static_cast<QarviBinaryFile*>(payload);
  if (file == nullptr) return;
  // A descriptor of -1 was already closed by qb_close. Closing its old number again could hit an
  // unrelated file that has since been given the same number.
  if (file->descriptor >= 0) yl_file_descriptor_close(file->descriptor);
  yl_runtime_free(file->runtime, file);
}

void qb_digest_finalizer(void* payload, void*) {
  auto* state = static_cast<QarviSha256State*>(payload);
  if (state == nullptr) return;
  // The wipe also clears the runtime field, so the pointer needed for freeing is saved first.
  YLRuntime* runtime = state->runtime;
  yl_platform_wipe(state, sizeof *state);
  yl_runtime_free(runtime, state);
}

// A member of the family: its type name and finalizer (a payload is ours only with our finalizer).
struct ResourceKind {
  const char* type_name;
  YLNativeResourceFinalizer finalizer;
};

constexpr ResourceKind kFileKind{QARVI_BINARY_FILE_TYPE_NAME, qb_file_finalizer};
constexpr ResourceKind kDigestKind{QARVI_SHA256_STATE_TYPE_NAME, qb_digest_finalizer};

// Compares the names as text. A match says what the value claims to be, not that its payload has
// our layout; qb_payload checks that separately.
bool is_of_kind(const YLValue& value, const ResourceKind& kind) {
  const char* type_name = yl_native_resource_type_name(&value);
  return type_name != nullptr && std::strcmp(type_name, kind.type_name) == 0;
}

// The payload of an open value of the kind that the caller's thread and task may use, or NULL with the
// record filled.
template <typename Payload>
Payload* qb_payload(const YLValue& value, const ResourceKind& kind, QarviBinaryError* error) {
  if (!is_of_kind(value, kind)) {
    fail(error, "QBY1000", "Wrong binary resource type.");
    return nullptr;
  }
  if (yl_native_resource_is_closed(&value)) {
    fail(error, "QBY1002", "Binary resource is closed.");
    return nullptr;
  }
  // The cast is valid only for a payload made here, and the finalizer's address proves that:
  // another resource could carry the same type name with a different payload. A foreign finalizer
  // and a NULL payload both end in the same error.
  auto* payload = yl_value_as_native_resource(&value)->finalizer == kind.finalizer
                      ? static_cast<Payload*>(yl_native_resource_payload(&value))
                      : nullptr;
  if (payload == nullptr) {
    fail(error, "QBY1008", "Binary resource is unavailable in this runtime or thread.");
    return nullptr;
  }
  // The id was recorded when the value was made. A value handed to another task is refused even if
  // that task runs on the same thread.
  if (payload->owner != qarvi_task_current_execution_id()) {
    fail(error, "QBY1008", "Binary resource belongs to another Qarvi task.");
    return nullptr;
  }
  return payload;
}

QarviBinaryFile* file_argument(const BinaryCall& call) {
  return qb_payload<QarviBinaryFile>(call.arguments[0], kFileKind, call.error);
}

QarviSha256State* digest_argument(const BinaryCall& call) {
  return qb_payload<QarviSha256State>(call.arguments[0], kDigestKind, call.error);
}

// Wraps the payload in a new value in *call.result; on failure the finalizer frees the payload at once.
bool qb_resource(const BinaryCall& call, const ResourceKind& kind, void* payload) {
  YLNativeResourceDescriptor descriptor{};
  descriptor.struct_size = YL_NATIVE_RESOURCE_DESCRIPTOR_MIN_SIZE;
  descriptor.type_name = kind.type_name;
  descriptor.payload = payload;
  descriptor.finalizer = kind.finalizer;
  descriptor.affinity = YL_NATIVE_AFFINITY_OWNER_THREAD;
  YLRuntimeStatus status = YL_RUNTIME_OK;
  *call.result = yl_native_resource_create(call.context, &descriptor, &status);
  // The kind of the returned value decides success; the status only supplies the number for the
  // error record.
  if (call.result->kind == YL_VALUE_NATIVE_RESOURCE) return true;
  // No value owns the payload, so it is ended here. For a file this also closes the descriptor
  // just opened.
  kind.finalizer(payload, nullptr);
  return fail(call.error, "QBY1900", "Cannot create binary native resource.", static_cast<int32_t>(status));
}

/* ---- Byte arrays ------------------------------------------------------------------------------ */

// Bytes in runtime memory, wiped and freed when it goes.
class ByteBuffer {
 public:
  explicit ByteBuffer(YLRuntime* runtime) : runtime_(runtime) {}
  ~ByteBuffer() {
    yl_platform_wipe(data_, size_);
    yl_runtime_free(runtime_, data_);
  }
  // A copy would wipe and free the same block a second time.
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // Call at most once per buffer: a second call would overwrite data_ and lose the first block
  // unwiped.
  bool allocate(size_t size) {
    data_ = static_cast<uint8_t*>(yl_runtime_allocate(runtime_, size));
    // Stays 0 on failure, so that the destructor's wipe covers no bytes behind a NULL pointer.
    size_ = data_ != nullptr ? size : 0;
    return data_ != nullptr;
  }
  uint8_t* data() { return data_; }
  size_t size() const { return size_; }

 private:
  YLRuntime* runtime_;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// The octets of a byte array argument (`qb_bytes`).
bool qb_bytes(const BinaryCall& call, const YLValue& value, ByteBuffer* bytes) {
  if (value.kind != YL_VALUE_ARRAY)
    return fail(call.error, "QBY1000", "Binary input must be an ARRAY of INTEGER octets.");
  const size_t count = yl_array_count(&value);
  // Tested before allocating, which bounds the memory one call can ask for.
  if (count > QARVI_BINARY_MAX_BYTES)
    return fail(call.error, "QBY1000", "Binary input exceeds the per-operation byte limit.");
  // An empty array is valid input: the buffer stays unallocated with size 0.
  if (count == 0) return true;
  if (!bytes->allocate(count)) return fail(call.error, "QBY1900", "Cannot allocate a bounded binary buffer.");
  uint8_t* out = bytes->data();
  for (size_t i = 0; i < count; ++i) {
    const YLValue* octet = yl_array_at(&value, i);
    // The range test comes before narrowing to a byte, where 256 would turn into 0 and -1 into
    // 255.
    if (octet->kind != YL_VALUE_INTEGER || octet->as.integer < 0 || octet->as.integer > 255)
      return fail(call.error, "QBY1000", "Binary input contains a non-INTEGER or out-of-range octet.");
    out[i] = static_cast<uint8_t>(octet->as.integer);
  }
  return true;
}

/* ---- Opening and closing ---------------------------------------------------------------------- */

struct ModeRow {
  const char* text;
  uint32_t flags;
};

// "r" and "rw" lack the create flag and so need an existing file; "w" is the one mode that
// truncates; "x" and "x+" ask for a new file and differ in read access.
constexpr ModeRow kModes[] = {
    {"r", YL_FILE_OPEN_READ},
    {"w", YL_FILE_OPEN_WRITE | YL_FILE_OPEN_CREATE | YL_FILE_OPEN_TRUNCATE},
    {"rw", YL_FILE_OPEN_READ | YL_FILE_OPEN_WRITE},
    {"x", YL_FILE_OPEN_WRITE | YL_FILE_OPEN_CREATE | YL_FILE_OPEN_EXCLUSIVE},
    {"x+", YL_FILE_OPEN_READ | YL_FILE_OPEN_WRITE | YL_FILE_OPEN_CREATE | YL_FILE_OPEN_EXCLUSIVE},
};

bool binary_open(BinaryCall& call) {
  const YLValue& path = call.arguments[0];
  const YLValue& mode = call.arguments[1];
  if (!is_text(path, 1, kPathMaxBytes) || !is_text(mode, 1, kModeMaxBytes))
    return fail(call.error, "QBY1000", "BINOPEN requires a nonempty UTF-8 path and supported mode.");
  const ModeRow* row = nullptr;
  for (const ModeRow& candidate : kModes) {
    // The texts differ from each other, so at most one row matches and the loop needs no early
    // exit.
    if (string_bytes(mode) == candidate.text) row = &candidate;
  }
  if (row == nullptr) return fail(call.error, "QBY1000", "BINOPEN mode must be r, w, rw, x or x+.");
  YLRuntime* runtime = call.runtime();
  // Allocated before opening, because opening can already create or truncate the file. Running out
  // of memory here leaves the disk untouched and no descriptor to close.
  auto* file = static_cast<QarviBinaryFile*>(yl_runtime_allocate(runtime, sizeof(QarviBinaryFile)));
  if (file == nullptr) return fail(call.error, "QBY1900", "Cannot allocate binary file state.");
  errno = 0;
  const int descriptor = yl_file_open_regular(yl_value_string_data(&path), row->flags);
  if (descriptor < 0) {
    // Read before the payload is freed, since freeing may change errno.
    const int32_t number = system_error_or_invalid();
    yl_runtime_free(runtime, file);
    return fail(call.error, "QBY1001", "Cannot open a regular binary file with the requested mode.", number);
  }
  *file = QarviBinaryFile{};
  file->descriptor = descriptor;
  // Both flags are derived from the mode's row, so BINREAD, BINWRITE and durable BINFLUSH can
  // refuse a wrong mode without a system call.
  file->readable = (row->flags & YL_FILE_OPEN_READ) != 0;
  file->writable = (row->flags & YL_FILE_OPEN_WRITE) != 0;
  file->owner = qarvi_task_current_execution_id();
  file->runtime = runtime;
  return qb_resource(call, kFileKind, file);
}

// BINCLOSE and SHA256CLOSE: closing NULL or a closed value is no error.
bool qb_close(BinaryCall& call, const ResourceKind& kind) {
  const YLValue& value = call.arguments[0];
  if (value.kind == YL_VALUE_NULL) {
    *call.result = yl_value_logical(true);
    return true;
  }
  if (!is_of_kind(value, kind)) return fail(call.error, "QBY1000", "Wrong binary resource type for close.");
  // Comes before the closed test, so a value of another runtime is refused even when it is closed.
  if (yl_value_runtime(&value) != call.runtime())
    return fail(call.error, "QBY1008", "Binary resource belongs to another runtime.");
  // A closed value skips the task check as well and simply answers true, which makes repeated
  // closing harmless.
  if (!yl_native_resource_is_closed(&value)) {
    int descriptor = -1;
    // Kinds are told apart by address, so callers must pass kFileKind or kDigestKind themselves,
    // not copies. A digest has no descriptor; its payload is fetched just for the checks.
    if (&kind == &kFileKind) {
      QarviBinaryFile* file = file_argument(call);
      if (file == nullptr) return false;
      descriptor = file->descriptor;
      // Given up before the close below, so that the finalizer finds -1 and does not close the
      // same number again.
      file->descriptor = -1;
    } else if (digest_argument(call) == nullptr) {
      return false;
    }
    errno = 0;
    // A descriptor that was already -1 counts as closed.
    const bool descriptor_closed = descriptor < 0 || yl_file_descriptor_close(descriptor);
    // Saved because closing the resource may change errno before the error is reported.
    const int close_error = errno;
    // Done even when the descriptor failed to close: its state is then unknown, and the value must
    // not be used or closed again. That failure is reported afterwards.
    const YLRuntimeStatus status = yl_native_resource_close(call.context, const_cast<YLValue*>(&value));
    if (status != YL_RUNTIME_OK)
      return fail(call.error, "QBY1008", "Cannot close binary resource in this execution context.",
                  static_cast<int32_t>(status));
    if (!descriptor_closed)
      return fail(call.error, "QBY1004", "Binary file close failed; the resource is closed.", close_error);
  }
  *call.result = yl_value_logical(true);
  return true;
}

bool binary_close(BinaryCall& call) {
  return qb_close(call, kFileKind);
}

/* ---- Reading and writing ---------------------------------------------------------------------- */

// The octets as an ARRAY of INTEGERs beside the end-of-file flag, as {"Bytes": ..., "Eof": ...}.
bool read_result(BinaryCall& call, const uint8_t* bytes, size_t count, bool at_end) {
  YLValue array;
  // The descriptor has already moved past these octets, so after a failure here a repeated BINREAD
  // continues behind them.
  if (!yl_value_try_array_of_octets(call.runtime(), bytes, count, &array))
    return fail(call.error, "QBY1900", "Cannot allocate binary read result; position has advanced.");
  YLValue map = yl_value_map();
  if (!yl_map_set(&map, yl_value_string("Bytes"), array) ||
      !yl_map_set(&map, yl_value_string("Eof"), yl_value_logical(at_end))) {
    // Drops a map that may already hold "Bytes", so no half-filled result reaches the caller.
    yl_value_release(&map);
    return fail(call.error, "QBY1900", "Cannot allocate binary read result.");
  }
  *call.result = map;
  return true;
}

bool binary_read(BinaryCall& call) {
  QarviBinaryFile* file = file_argument(call);
  if (file == nullptr) return false;
  const YLValue& asked = call.arguments[1];
  if (!file->readable || asked.kind != YL_VALUE_INTEGER || asked.as.integer < 1 ||
      asked.as.integer > static_cast<int64_t>(QARVI_BINARY_MAX_BYTES))
    return fail(call.error, "QBY1000", "BINREAD requires a readable file and count within 1..1048576.");
  const auto count = static_cast<size_t>(asked.as.integer);
  ByteBuffer buffer(call.runtime());
  if (!buffer.allocate(count))
    return fail(call.error, "QBY1900", "Cannot allocate bounded binary read buffer.");
  size_t got = 0;
  bool at_end = false;
  // A read may return less than asked, so reading goes on until count is reached or a read gives
  // 0. Asking 100 with 60 left returns 60 octets and Eof true. With exactly 100 left it returns
  // 100 and Eof false, and the next call returns an empty array and Eof true.
  while (got < count) {
    errno = 0;
    const int64_t n = yl_file_descriptor_read(file->descriptor, buffer.data() + got, count - got);
    // Octets from earlier rounds of the loop are discarded with the buffer, although the position
    // has moved past them.
    if (n < 0)
      return fail(call.error, "QBY1003", "Binary read failed; the position may have advanced.", errno);
    if (n == 0) {
      at_end = true;
      break;
    }
    got += static_cast<size_t>(n);
  }
  return read_result(call, buffer.data(), got, at_end);
}

bool binary_write(BinaryCall& call) {
  QarviBinaryFile* file = file_argument(call);
  if (file == nullptr) return false;
  if (!file->writable) return fail(call.error, "QBY1000", "BINWRITE requires a writable binary file.");
  ByteBuffer bytes(call.runtime());
  if (!qb_bytes(call, call.arguments[1], &bytes)) return false;
  errno = 0;
  uint64_t offset = 0;
  // Checked before the first byte goes out, so this error means nothing was written. The
  // subtraction cannot wrap, as the size is at most 1048576, while adding to the offset could.
  if (!yl_file_descriptor_offset(file->descriptor, &offset) ||
      offset > static_cast<uint64_t>(INT64_MAX) - bytes.size())
    return fail(call.error, "QBY1005", "Binary write would exceed the signed 64-bit file position.", errno);
  // A short write resumes at the first unwritten byte. An empty array skips the loop and answers
  // 0.
  for (size_t done = 0; done < bytes.size();) {
    errno = 0;
    const int64_t n = yl_file_descriptor_write(file->descriptor, bytes.data() + done, bytes.size() - done);
    // Zero counts as failure too: done would not advance and the loop would never end.
    if (n <= 0)
      return fail(call.error, "QBY1004", "Binary write failed; a prefix may already have been written.",
                  errno);
    done += static_cast<size_t>(n);
  }
  *call.result = yl_value_integer(static_cast<int64_t>(bytes.size()));
  return true;
}

/* ---- Offsets, sizes and durability ------------------------------------------------------------ */

bool seek_base(const QarviBinaryFile& file, std::string_view origin, uint64_t* base) {
  if (origin == "start") {
    *base = 0;
    return true;
  }
  if (origin == "current") return yl_file_descriptor_offset(file.descriptor, base);
  return yl_file_descriptor_size(file.descriptor, base);
}

bool binary_seek(BinaryCall& call) {
  QarviBinaryFile* file = file_argument(call);
  if (file == nullptr) return false;
  const YLValue& offset = call.arguments[1];
  const bool has_origin = call.count == 3;
  if (offset.kind != YL_VALUE_INTEGER ||
      (has_origin &&
       (call.arguments[2].kind != YL_VALUE_STRING || yl_value_string_length(&call.arguments[2]) < 1 ||
        yl_value_string_length(&call.arguments[2]) > kOriginMaxBytes)))
    return fail(call.error, "QBY1000",
                "BINSEEK requires an INTEGER offset and start, current or end origin.");
  // Without a third argument the offset counts from the start of the file.
  const std::string_view origin = has_origin ? string_bytes(call.arguments[2]) : "start";
  if (origin != "start" && origin != "current" && origin != "end")
    return fail(call.error, "QBY1000", "BINSEEK origin must be start, current or end.");
  uint64_t base = 0;
  int64_t target = 0;
  // The base must fit a signed integer before it is cast, and the sum is checked for overflow
  // before its sign. In a 10-byte file, "end" with -3 gives 7 and with -11 gives -1, which is
  // refused. "end" with 5 gives 15: a target past the end is not refused here.
  if (!seek_base(*file, origin, &base) || base > static_cast<uint64_t>(INT64_MAX) ||
      __builtin_add_overflow(static_cast<int64_t>(base), offset.as.integer, &target) || target < 0)
    return fail(call.error, "QBY1005", "BINSEEK target is outside the signed 64-bit nonnegative range.");
  errno = 0;
  if (!yl_file_descriptor_seek(file->descriptor, static_cast<uint64_t>(target)))
    return fail(call.error, "QBY1005", "Cannot seek binary file.", errno);
  *call.result = yl_value_integer(target);
  return true;
}

// BINTELL and BINSIZE.
bool qb_measure(BinaryCall& call, bool size) {
  QarviBinaryFile* file = file_argument(call);
  if (file == nullptr) return false;
  uint64_t answer = 0;
  // Cleared so that an answer too large for an INTEGER is not reported with the error number of
  // some earlier call.
  errno = 0;
  const bool measured = size ? yl_file_descriptor_size(file->descriptor, &answer)
                             : yl_file_descriptor_offset(file->descriptor, &answer);
  if (!measured || answer > static_cast<uint64_t>(INT64_MAX))
    return fail(call.error, "QBY1005", "Cannot obtain signed 64-bit binary file position or size.", errno);
  *call.result = yl_value_integer(static_cast<int64_t>(answer));
  return true;
}

bool binary_tell(BinaryCall& call) {
  return qb_measure(call, false);
}

bool binary_size(BinaryCall& call) {
  return qb_measure(call, true);
}

bool binary_flush(BinaryCall& call) {
  QarviBinaryFile* file = file_argument(call);
  if (file == nullptr) return false;
  bool durable = false;
  // Without the second argument the flush is not durable, and it then succeeds on a read-only file
  // too.
  if (call.count == 2) {
    if (call.arguments[1].kind != YL_VALUE_LOGICAL)
      return fail(call.error, "QBY1000", "Durable option must be LOGICAL.");
    durable = call.arguments[1].as.logical != 0;
  }
  // Writes go straight to the operating system: only durability has anything to do.
  if (durable) {
    if (!file->writable) return fail(call.error, "QBY1000", "Durable BINFLUSH requires a writable file.");
    errno = 0;
    if (!yl_file_descriptor_sync(file->descriptor))
      return fail(call.error, "QBY1006", "Binary file durability could not be confirmed.", errno);
  }
  *call.result = yl_value_logical(true);
  return true;
}

/* ---- Atomic replacement ----------------------------------------------------------------------- */

struct SplitPath {
  std::string_view parent;
  const char* name; /* the rest of the NUL-terminated path after its last "/" */
};

// Splits at the last "/" (`qb_parent`); false when the final name is empty, "." or "..".
bool qb_parent(const YLValue& path, SplitPath* split) {
  const std::string_view text = string_bytes(path);
  const size_t slash = text.rfind('/');
  const size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  split->name = yl_value_string_data(&path) + name_start;
  if (slash == std::string_view::npos) {
    split->parent = ".";
  } else {
    split->parent = slash == 0 ? std::string_view("/") : text.substr(0, slash);
  }
  const std::string_view name = text.substr(name_start);
  return !name.empty() && name != "." && name != "..";
}

bool binary_replace(BinaryCall& call) {
  const YLValue& source = call.arguments[0];
  const YLValue& target = call.arguments[1];
  const bool has_durable = call.count == 3;
  if (!is_text(source, 1, kPathMaxBytes) || !is_text(target, 1, kPathMaxBytes) ||
      (has_durable && call.arguments[2].kind != YL_VALUE_LOGICAL))
    return fail(call.error, "QBY1000",
                "BINREPLACE requires valid UTF-8 source/target paths and a LOGICAL durable option.");
  const bool durable = has_durable && call.arguments[2].as.logical != 0;
  SplitPath from{};
  SplitPath to{};
  // Parents are compared as text, not resolved: "a/x" and "./a/y" are refused even though they
  // mean the same directory.
  if (!qb_parent(source, &from) || !qb_parent(target, &to) || from.parent != to.parent ||
      std::strcmp(from.name, to.name) == 0)
    return fail(call.error, "QBY1000", "BINREPLACE requires different names in the same parent directory.");
  // The parent is a slice of the path without a NUL of its own, so it is copied and terminated for
  // the C call. The names already end with the path.
  ByteBuffer parent(call.runtime());
  if (!parent.allocate(from.parent.size() + 1))
    return fail(call.error, "QBY1900", "Cannot allocate a bounded binary buffer.");
  std::memcpy(parent.data(), from.parent.data(), from.parent.size());
  parent.data()[from.parent.size()] = '\0';
  errno = 0;
  const YLFileReplaceOutcome outcome = yl_file_replace_within_directory(
      reinterpret_cast<const char*>(parent.data()), from.name, to.name, durable);
  if (outcome == YL_FILE_REPLACE_FAILED)
    return fail(call.error, "QBY1006", "Atomic binary replacement failed before completion.",
                system_error_or_invalid());
  // The target has been replaced by now in spite of the error. The separate code lets a caller
  // tell this from QBY1006, where the replacement did not complete.
  if (outcome == YL_FILE_REPLACE_NOT_DURABLE)
    return fail(call.error, "QBY1007",
                "Binary replacement completed, but directory durability could not be confirmed.", errno);
  *call.result = yl_value_logical(true);
  return true;
}

/* ---- Streaming SHA-256 ------------------------------------------------------------------------ */

bool digest_begin(BinaryCall& call) {
  YLRuntime* runtime = call.runtime();
  auto* state = static_cast<QarviSha256State*>(yl_runtime_allocate(runtime, sizeof(QarviSha256State)));
  if (state == nullptr) return fail(call.error, "QBY1900", "Cannot allocate streaming digest state.");
  *state = QarviSha256State{};
  yl_sha256_init(&state->digest);
  // Later updates and the final call must come from this same task.
  state->owner = qarvi_task_current_execution_id();
  state->total = 0;
  state->runtime = runtime;
  return qb_resource(call, kDigestKind, state);
}

bool digest_update(BinaryCall& call) {
  QarviSha256State* state = digest_argument(call);
  if (state == nullptr) return false;
  ByteBuffer bytes(call.runtime());
  if (!qb_bytes(call, call.arguments[1], &bytes)) return false;
  // total never exceeds the limit, so the subtraction cannot wrap. The test precedes the update,
  // and a refused call therefore leaves the digest and its total as they were.
  if (bytes.size() > kDigestMaxBytes - state->total)
    return fail(call.error, "QBY1000", "Streaming digest exceeds its 64-bit bit-length limit.");
  yl_sha256_update(&state->digest, bytes.data(), bytes.size());
  state->total += bytes.size();
  *call.result = yl_value_logical(true);
  return true;
}

bool digest_final(BinaryCall& call) {
  QarviSha256State* state = digest_argument(call);
  if (state == nullptr) return false;
  uint8_t digest[YL_SHA256_DIGEST_SIZE];
  char hex[2 * YL_SHA256_DIGEST_SIZE + 1];
  // Finishing changes the running state, so no update may follow it. The raw digest is wiped as
  // soon as its hexadecimal form exists.
  yl_sha256_final(&state->digest, digest);
  yl_hex_encode(digest, sizeof digest, hex, sizeof hex);
  yl_platform_wipe(digest, sizeof digest);
  // A finished digest cannot go on: the state closes whatever happens next.
  yl_native_resource_close(call.context, const_cast<YLValue*>(&call.arguments[0]));
  // The length leaves out the closing NUL: 32 digest bytes give 64 characters. The state pointer
  // must not be used from here on.
  const bool made = yl_value_try_string_n(call.runtime(), hex, sizeof hex - 1, call.result);
  // Comes before the test of made, so the text is wiped on the failing path as well.
  yl_platform_wipe(hex, sizeof hex);
  if (!made) return fail(call.error, "QBY1900", "Cannot allocate digest result; digest state is closed.");
  return true;
}

bool digest_close(BinaryCall& call) {
  return qb_close(call, kDigestKind);
}

/* ---- Routing ---------------------------------------------------------------------------------- */

// The routine of each BINARY row of the built-in table; the argument bounds are the table's.
struct Builtin {
  uint32_t id;
  bool (*run)(BinaryCall& call);
};

// A new built-in of this group needs a row here as well as in the built-in table; without one its
// id is answered as an unknown operation.
constexpr Builtin kBuiltins[] = {
    {YL_BUILTIN_ID_BINOPEN, binary_open},        {YL_BUILTIN_ID_BINREAD, binary_read},
    {YL_BUILTIN_ID_BINWRITE, binary_write},      {YL_BUILTIN_ID_BINSEEK, binary_seek},
    {YL_BUILTIN_ID_BINTELL, binary_tell},        {YL_BUILTIN_ID_BINSIZE, binary_size},
    {YL_BUILTIN_ID_BINFLUSH, binary_flush},      {YL_BUILTIN_ID_BINCLOSE, binary_close},
    {YL_BUILTIN_ID_BINREPLACE, binary_replace},  {YL_BUILTIN_ID_SHA256BEGIN, digest_begin},
    {YL_BUILTIN_ID_SHA256UPDATE, digest_update}, {YL_BUILTIN_ID_SHA256FINAL, digest_final},
    {YL_BUILTIN_ID_SHA256CLOSE, digest_close},
};

const Builtin* find_builtin(uint32_t id) {
  for (const Builtin& builtin : kBuiltins) {
    if (builtin.id == id) return &builtin;
  }
  return nullptr;
}

// The context must be the one currently entered and the calling thread its owner. The NULL test
// comes first and guards the other two.
bool is_entered_owner(YLExecutionContext* context) {
  return context != nullptr && context == yl_execution_context_current() &&
         yl_execution_context_is_owner_thread(context);
}

}  // namespace

extern "C" {

// Asks the built-in table by name, while qarvi_binary_serves asks the routine table by id, so the
// two must be kept in step.
bool qarvi_binary_is_builtin(const char* name) {
  return yl_builtin_group_for_name(name) == YL_BUILTIN_GROUP_BINARY;
}

bool qarvi_binary_serves(uint32_t id) {
  return find_builtin(id) != nullptr;
}

// Looks up the id by name and leaves all checking to qarvi_binary_builtin_run.
bool qarvi_binary_builtin_invoke(YLExecutionContext* context, const char* name, const YLValue* arguments,
                                 size_t argument_count, YLValue* result, QarviBinaryError* error) {
  return qarvi_binary_builtin_run(context, yl_builtin_id_for_name(name), name, arguments, argument_count,
                                  result, error);
}

bool qarvi_binary_builtin_run(YLExecutionContext* context, uint32_t id, const char* name,
                              const YLValue* arguments, size_t argument_count, YLValue* result,
                              QarviBinaryError* error) {
  // Set before any check, so that the caller finds NULL in the slot even after an early refusal.
  if (result != nullptr) *result = yl_value_null();
  // Without an error record a failure could not be explained, so nothing is run.
  if (error == nullptr) return false;
  *error = QarviBinaryError{};
  if (context == nullptr) context = yl_execution_context_current();
  if (!is_entered_owner(context))
    return fail(error, "QBY1008", "Binary operations require an entered owner execution context.");
  if (name == nullptr || result == nullptr || (argument_count > 0 && arguments == nullptr))
    return fail(error, "QBY1000", "Invalid binary operation arguments.");
  // The id alone selects the routine; name is only required to be non-NULL.
  const Builtin* builtin = find_builtin(id);
  const YLBuiltinDefinition* bounds = yl_builtin_definition_for_id(id);
  // bounds is read only after the routine was found, so an unknown id does not reach it. The count
  // test is also what lets routines index their required arguments unchecked.
  if (builtin == nullptr || argument_count < bounds->min_arguments || argument_count > bounds->max_arguments)
    return fail(error, "QBY1000", "Unknown binary operation or wrong argument count.");
  BinaryCall call{context, arguments, argument_count, result, error};
  if (builtin->run(call)) return true;
  // A routine may fail after storing something in the slot, as qb_resource does with whatever a
  // failed creation returned; it is released so that failure hands over no reference.
  yl_value_release(result);
  return false;
}

}  // extern "C"
