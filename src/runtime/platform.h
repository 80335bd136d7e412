/* Platform layer: the only place that names the operating system. Platform names, environment settings
 * with their legacy fallback, clocks, sleeping, the process's own thread numbers, mutexes, conditions
 * with millisecond time-outs, threads, shared libraries, file and directory operations, sibling
 * temporary files, durable flushes, raw descriptors of regular files and access relative to an open
 * directory; beside them the toolchain allocation wrappers that end the process on exhaustion, the ASCII
 * case-insensitive name comparison and a whole-file reader.
 *
 * Ownership: every handle (mutex, condition, thread, library) is created by its create/open function and
 * freed by its destroy/close function; texts returned by this layer live on the process heap and the
 * caller frees them with free(). Every function is safe to call from any thread. Only the yl_x*
 * allocation wrappers end the process (a "fatal: " line on standard error, exit status 2). */
#ifndef QARVI_RUNTIME_PLATFORM_H
#define QARVI_RUNTIME_PLATFORM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Exit status of every "fatal: " condition of the allocation wrappers. */
#define YL_PLATFORM_FATAL_EXIT_STATUS 2

/* A non-recursive thread mutex with default attributes. */
typedef struct YLPlatformMutex YLPlatformMutex;
/* A condition variable whose timed waits run on the monotonic clock. */
typedef struct YLPlatformCondition YLPlatformCondition;
/* A started thread: its handle and whether it has been joined. */
typedef struct YLPlatformThread YLPlatformThread;
/* An opened shared library. */
typedef struct YLPlatformLibrary YLPlatformLibrary;
/* An exclusive advisory lock held on a lock file. */
typedef struct YLPlatformFileLock YLPlatformFileLock;

/* The routine a thread runs; its result is handed to yl_platform_thread_join. */
typedef void* (*YLPlatformThreadStart)(void* argument);

/* ---- Names and process ---- */

/* "Linux". */
const char* yl_platform_os_name(void);
/* "linux". */
const char* yl_platform_os_id(void);
/* "x86_64". */
const char* yl_platform_arch_name(void);
/* "GCC". */
const char* yl_platform_compiler_name(void);
/* Process start-up and shut-down hooks; nothing to do on this platform. */
void yl_platform_process_initialize(void);
void yl_platform_process_shutdown(void);
/* The process id. */
int yl_file_process_id(void);

/* The value of the environment variable `primary` when it is set (an empty value counts as set),
 * otherwise the value of `legacy`; NULL when neither is set or a name is NULL. The text belongs to the
 * environment. */
const char* yl_platform_getenv_compat(const char* primary, const char* legacy);

/* ---- Time and threads ---- */

/* The monotonic clock in nanoseconds; 0 when it cannot be read. */
uint64_t yl_platform_monotonic_time_ns(void);
/* The wall clock in milliseconds since the Unix epoch; 0 when it cannot be read. */
uint64_t yl_platform_wall_time_ms(void);
/* The calling thread's process-unique number: never 0, handed out from 1 on each thread's first call
 * and kept thread-locally. Every owner-thread check of the system compares these numbers. */
uint64_t yl_platform_current_thread_id(void);
/* Sleeps `milliseconds`, resuming with the remaining time after every interruption by a signal. */
void yl_platform_sleep_ms(uint64_t milliseconds);

/* A new mutex, or NULL on failure. */
YLPlatformMutex* yl_platform_mutex_create(void);
/* Destroys and frees the mutex, which must be unlocked; NULL is ignored. */
void yl_platform_mutex_destroy(YLPlatformMutex* mutex);
/* Lock and unlock; 0 on success, an error number otherwise (EINVAL for NULL). */
int yl_platform_mutex_lock(YLPlatformMutex* mutex);
int yl_platform_mutex_unlock(YLPlatformMutex* mutex);

/* A new condition, or NULL on failure. */
YLPlatformCondition* yl_platform_condition_create(void);
/* Destroys and frees the condition, which must have no waiters; NULL is ignored. */
void yl_platform_condition_destroy(YLPlatformCondition* condition);
/* Waits with `mutex` held until woken; ignored when either is NULL. Wake-ups may be spurious. */
void yl_platform_condition_wait(YLPlatformCondition* condition, YLPlatformMutex* mutex);
/* Waits with `mutex` held until woken or until `milliseconds` have passed on the monotonic clock (so
 * changes of the system clock neither lengthen nor shorten the wait). True when woken (possibly
 * spuriously); false on time-out, on error, when the clock cannot be read or when either is NULL. */
bool yl_platform_condition_wait_ms(YLPlatformCondition* condition, YLPlatformMutex* mutex,
                                   uint64_t milliseconds);
/* Wake one or every waiter; NULL is ignored. */
void yl_platform_condition_signal(YLPlatformCondition* condition);
void yl_platform_condition_broadcast(YLPlatformCondition* condition);

/* Starts a joinable thread running start(argument); the handle, or NULL when `start` is NULL or the
 * thread cannot start. Every thread of the system is started here. */
YLPlatformThread* yl_platform_thread_create(YLPlatformThreadStart start, void* argument);
/* The same with a stack of `stack_bytes` (0: the default size); every other attribute is the process's
 * default for new threads. NULL also when the size is refused. */
YLPlatformThread* yl_platform_thread_create_with_stack(YLPlatformThreadStart start, void* argument,
                                                       size_t stack_bytes);
/* Waits for the thread's end and stores its result in `result` (when not NULL). True when it joined
 * now; false for NULL, an already joined thread or a failed join. */
bool yl_platform_thread_join(YLPlatformThread* thread, void** result);
/* Frees the handle, detaching the thread first when it was never joined (it then runs on detached);
 * NULL is ignored. */
void yl_platform_thread_destroy(YLPlatformThread* thread);

/* ---- Shared libraries ----
 * Each failure text is written with "%s" into `message` when it is not NULL and `message_size` > 0. */

/* Opens the library with immediate symbol binding. NULL with "empty dynamic-library path" for a NULL or
 * empty path, the loader's text ("unknown platform error" when it has none) when opening fails, or
 * "out of memory" when the handle cannot be allocated (the library is closed again). */
YLPlatformLibrary* yl_platform_library_open(const char* path, char* message, size_t message_size);
/* The address of symbol `name`. NULL with "invalid dynamic-library symbol request" for a NULL library or
 * a NULL or empty name, or with the loader's text when the lookup reports an error. */
void* yl_platform_library_symbol(YLPlatformLibrary* library, const char* name, char* message,
                                 size_t message_size);
/* Closes the library and frees the handle; NULL is ignored. */
void yl_platform_library_close(YLPlatformLibrary* library);

/* ---- Files and paths ----
 * Paths are NUL-terminated texts. Boolean answers are true on success; on failure errno holds the
 * system's error code (EINVAL for a NULL argument). */

/* fopen(path, mode); NULL for a NULL path or mode or a failed open. */
FILE* yl_platform_fopen(const char* path, const char* mode);
/* True when the path names a regular file (links followed). */
bool yl_platform_file_exists(const char* path);
/* True when the path names a directory (links followed). */
bool yl_platform_directory_exists(const char* path);
/* Sets *size to 0 first; true with the size for a regular file, false for anything else. */
bool yl_platform_file_size(const char* path, uint64_t* size);
/* Renames `from` over `to` in one step, replacing an existing target. */
bool yl_platform_atomic_replace(const char* from, const char* to);
/* Removes the file (never a directory). */
bool yl_platform_remove_file(const char* path);
/* Creates the directory and every missing parent with mode 0775. Existing directories (also ones that
 * another process creates meanwhile) and trailing slashes are accepted; false for a NULL or empty path
 * or any other failure. */
bool yl_platform_create_directories(const char* path);
/* Writes the running executable's path (from "/proc/self/exe") into `buffer` as a NUL-terminated text.
 * False for a NULL buffer, a size below 2, a failed read, or a path that with its NUL does not fit; a
 * link text that fills all but the last byte counts as not fitting, since it may have been cut. The
 * buffer holds the empty text after a failure (when it has room). */
bool yl_platform_executable_path(char* buffer, size_t size);
/* Gives `target` the permission bits (mask 0777) of `source`, which must be a regular file. */
bool yl_platform_copy_file_mode(const char* source, const char* target);
/* For a regular file, adds execute permission for owner, group and others wherever that class has read
 * permission, keeping the other bits of mask 0777. False, changing nothing, for anything else. */
bool yl_platform_make_executable(const char* path);
/* A new text joining the two parts with exactly one "/" between them: one "/" is inserted when neither
 * side has one, one of two is dropped when both have one, and only one leading "/" of `second` is ever
 * removed. A NULL part counts as empty; when either part is empty the result is (a copy of) the other.
 * NULL on exhaustion; the caller frees the text. */
char* yl_platform_path_join(const char* first, const char* second);

/* Opens the file at `path` (creating it when missing) and waits until this holds an exclusive advisory
 * lock (flock) on it; every process and thread locking the same file here waits its turn. The handle, or
 * NULL with errno set on failure. */
YLPlatformFileLock* yl_platform_file_lock_exclusive(const char* path);
/* Releases the lock, closes the file and frees the handle; NULL is ignored. */
void yl_platform_file_unlock(YLPlatformFileLock* lock);

/* Creates and opens (mode "w+b") a new file beside `target_path`, named target_path "." tag ".XXXXXX"
 * with the six characters made unique, created exclusively with mode 0600. A NULL or empty tag becomes
 * "tmp". On success returns the stream and stores the name (process heap, caller frees) in *path_out.
 * On failure returns NULL with *path_out cleared, no file left behind, and errno set: EINVAL for a NULL
 * path_out or a NULL or empty target, ENAMETOOLONG when the name is too long.
 * Callers write the content, yl_file_flush_durable it, close it and move it over the target with
 * yl_platform_atomic_replace (removing it instead when anything fails). */
FILE* yl_file_create_sibling_temporary(const char* target_path, const char* tag, char** path_out);
/* Seeks to an absolute offset; false and EINVAL for a NULL stream or an offset of 2^63 or more. */
bool yl_file_seek_u64(FILE* stream, uint64_t offset);
/* Flushes the stream's buffers and forces its data to the storage device; false and EINVAL for NULL. */
bool yl_file_flush_durable(FILE* stream);
/* Sets the permission bits (mask 07777). */
bool yl_file_set_mode(const char* path, unsigned int mode);
/* Sets the permission bits to 0600 (owner read and write only). */
bool yl_file_set_private_mode(const char* path);
/* fopen(path, mode), refusing a directory with EISDIR: opened for reading, a directory would give a
 * stream whose every read fails. NULL for a NULL path or mode or a failed open. */
FILE* yl_file_open_stream(const char* path, const char* mode);
/* The bytes an input stream has read ahead and not handed out yet, which its next getc calls would
 * return, without reading more: their count, with *bytes at the first (0 when its buffer is empty or the
 * stream is not reading). Lets a reader scan the buffer instead of taking it a byte at a time. */
size_t yl_file_buffered_input(FILE* stream, const char** bytes);
/* Hands out `count` of those bytes as that many getc calls would; count is at most the last answer of
 * yl_file_buffered_input for the stream. */
void yl_file_consume_buffered_input(FILE* stream, size_t count);
/* Overwrites `size` bytes with zeros in a way the compiler never drops (buffers that held file contents
 * or secrets, before they are freed). NULL or 0 is ignored. */
void yl_platform_wipe(void* memory, size_t size);

/* ---- Raw descriptors of regular files ----
 * Descriptors are plain integers (negative: none). Interrupted calls are retried; failures answer
 * false or -1 and leave errno. */

/* How yl_file_open_regular opens; READ and/or WRITE is required. */
enum {
  YL_FILE_OPEN_READ = 1u,
  YL_FILE_OPEN_WRITE = 2u,
  YL_FILE_OPEN_CREATE = 4u,    /* create a missing file with mode 0600 (less the file-creation mask) */
  YL_FILE_OPEN_EXCLUSIVE = 8u, /* with CREATE: fail with EEXIST when the name exists */
  YL_FILE_OPEN_TRUNCATE = 16u  /* cut to 0 bytes, only once the file is known to be regular */
};

/* Opens `path` as a regular file: close-on-exec, never following a symbolic link in the final component
 * and never blocking in the open (a FIFO cannot stall it). The descriptor, or -1 with errno: EINVAL for
 * a NULL path, no access flag, or a file that is not regular (nothing is truncated then). */
int yl_file_open_regular(const char* path, uint32_t flags);
/* One read of at most `size` bytes at the descriptor's offset: the count, 0 at end of file, -1. */
int64_t yl_file_descriptor_read(int descriptor, void* buffer, size_t size);
/* One write of at most `size` bytes at the descriptor's offset: the count written, -1. */
int64_t yl_file_descriptor_write(int descriptor, const void* data, size_t size);
/* The descriptor's current offset. */
bool yl_file_descriptor_offset(int descriptor, uint64_t* offset);
/* Moves the offset to `offset` from the start (past the end is allowed); EINVAL from 2^63 on. */
bool yl_file_descriptor_seek(int descriptor, uint64_t offset);
/* The size of the regular file behind the descriptor; EINVAL for anything else. */
bool yl_file_descriptor_size(int descriptor, uint64_t* size);
/* Forces the file's data and metadata to the storage device. */
bool yl_file_descriptor_sync(int descriptor);
/* Closes the descriptor (it is gone afterwards even when the answer is false). */
bool yl_file_descriptor_close(int descriptor);

/* Outcome of yl_file_replace_within_directory. */
typedef enum YLFileReplaceOutcome {
  YL_FILE_REPLACE_DONE = 0,
  YL_FILE_REPLACE_FAILED = 1,     /* nothing changed; errno tells why */
  YL_FILE_REPLACE_NOT_DURABLE = 2 /* renamed, but the directory could not be forced to the device */
} YLFileReplaceOutcome;

/* Moves the regular file `source_name` over `target_name`, both plain names inside `directory`, in one
 * rename. The source is opened without following links and must stay the same file (device and inode)
 * up to the rename, so a name swapped meanwhile is refused; an existing target must be a regular file
 * other than the source. With `durable` the source's data is forced to the device before the rename
 * and the directory after it. Refusals give FAILED with EINVAL. */
YLFileReplaceOutcome yl_file_replace_within_directory(const char* directory, const char* source_name,
                                                      const char* target_name, bool durable);

/* ---- Access relative to an open directory ----
 * A chain of these reaches a file one component at a time, so that no symbolic link and no directory
 * renamed meanwhile can redirect it. `directory` is an open directory descriptor; a name is one path
 * component (an absolute name ignores `directory`). Interrupted calls are retried; failures answer
 * false or -1 and leave errno. */

typedef enum YLFileType {
  YL_FILE_TYPE_REGULAR = 0,
  YL_FILE_TYPE_DIRECTORY = 1,
  YL_FILE_TYPE_SYMLINK = 2,
  YL_FILE_TYPE_OTHER = 3
} YLFileType;

/* What the system tells of one file. */
typedef struct YLFileFacts {
  uint32_t type;        /* YLFileType */
  uint32_t permissions; /* mode bits, mask 07777 */
  uint64_t link_count;
  uint64_t size;                   /* bytes */
  uint8_t owned_by_effective_user; /* 1 when its owner is the process's effective user */
} YLFileFacts;

/* Opens `name` as a directory, close-on-exec, never following a symbolic link (a link gives ELOOP or
 * ENOTDIR, as does any other file that is not a directory). The descriptor, or -1. */
int yl_platform_directory_open_at(int directory, const char* name);
/* Creates the directory `name` with the permission bits `mode` (less the file-creation mask). */
bool yl_platform_directory_create_at(int directory, const char* name, unsigned int mode);
/* The facts of the file behind the descriptor. */
bool yl_file_descriptor_facts(int descriptor, YLFileFacts* facts);
/* The facts of `name` itself: a symbolic link is described, never followed. */
bool yl_file_facts_at(int directory, const char* name, YLFileFacts* facts);
/* yl_file_open_regular for `name` inside `directory`. */
int yl_file_open_regular_at(int directory, const char* name, uint32_t flags);
/* Removes the file `name` (never a directory). */
bool yl_file_remove_at(int directory, const char* name);
/* yl_file_replace_within_directory inside the open `directory` (forced to the device when durable). */
YLFileReplaceOutcome yl_file_replace_at(int directory, const char* source_name, const char* target_name,
                                        bool durable);

/* Outcome of yl_file_descriptor_try_lock. */
typedef enum YLFileLockAttempt {
  YL_FILE_LOCK_TAKEN = 0,
  YL_FILE_LOCK_BUSY = 1,  /* another open file holds a lock on it */
  YL_FILE_LOCK_FAILED = 2 /* errno tells why */
} YLFileLockAttempt;

/* Takes an exclusive advisory whole-file lock (flock) on the open file without waiting. The lock lasts
 * until every descriptor of this open file is closed (a second open of the same file, even in this
 * process, is refused with BUSY). */
YLFileLockAttempt yl_file_descriptor_try_lock(int descriptor);

/* ---- Toolchain allocation and texts (process heap; free with free()) ----
 * The yl_x* wrappers never return NULL for a request: on exhaustion they write their "fatal: " line to
 * standard error and exit with status 2. */

/* malloc; size 0 becomes 1. "fatal: out of memory allocating %zu bytes". */
void* yl_xmalloc(size_t size);
/* calloc; 0 becomes 1 for each. "fatal: allocation size overflow" when count * size overflows,
 * otherwise "fatal: out of memory allocating %zu bytes" with the product. */
void* yl_xcalloc(size_t count, size_t size);
/* realloc; size 0 becomes 1. "fatal: out of memory reallocating %zu bytes". */
void* yl_xrealloc(void* pointer, size_t size);
/* A copy of the text through yl_xmalloc; NULL for NULL. */
char* yl_xstrdup(const char* text);
/* A NUL-terminated copy of exactly `length` bytes (NULs included) through yl_xmalloc. NULL bytes with
 * length 0 give the empty text; NULL bytes with a non-zero length give NULL. */
char* yl_xstrndup(const char* bytes, size_t length);

/* Compares two texts ignoring ASCII case (only a to z fold to A to Z; bytes compare unsigned): -1, 0
 * or 1. The same pointer (also two NULLs) gives 0, a NULL first text -1, a NULL second text 1; a text
 * that ends first sorts first. */
int yl_ascii_casecmp(const char* a, const char* b);
/* True when yl_ascii_casecmp answers 0: two NULLs are equal, one NULL equals nothing. Used for every
 * name of the language. */
bool yl_ascii_iequal(const char* a, const char* b);
/* A copy with a to z turned into A to Z, through yl_xmalloc; NULL for NULL. */
char* yl_ascii_upper_dup(const char* text);

/* The whole file as a NUL-terminated buffer from yl_xmalloc, its byte count in *size (when not NULL).
 * On failure writes one line to standard error ("error: cannot open %s: %s", "error: cannot seek %s:
 * %s", "error: cannot get size of %s: %s", "error: cannot rewind %s: %s" or "error: cannot read %s: %s"
 * with the path and the system's error text) and returns NULL. A short read without an error yields
 * what was read. */
char* yl_read_file(const char* path, size_t* size);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* QARVI_RUNTIME_PLATFORM_H */
