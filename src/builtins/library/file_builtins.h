/* FILE built-ins: sequential access to UTF-8 text files through FILE values. OPEN makes one from a path
 * and a mode, READ and READLINE take text from it, WRITE and APPEND put text into it (flushed at once),
 * CLOSEFILE ends it. A FILE value is a NATIVE_RESOURCE of type "QARVI.FILE", usable only on its
 * runtime's owner thread and only by the task that opened it. The operations the dispatcher calls are
 * declared in builtins/core/library_groups.h; here stand the rest: the payload record, the position,
 * extended line reads and line reader of the FIND engine and the one UTF-8 rule of the library families.
 *
 * Ownership: argument values are borrowed; a result slot receives one reference for the caller. The
 * caller owns every QarviFileError and frees its message with qarvi_file_error_free. A FILE value owns
 * its QarviFileHandle, which its finalizer closes and frees. No locks. */
#ifndef QARVI_BUILTINS_LIBRARY_FILE_BUILTINS_H
#define QARVI_BUILTINS_LIBRARY_FILE_BUILTINS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "builtins/core/library_groups.h"
#include "runtime/runtime.h"
#include "runtime/value.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define QARVI_FILE_IO_ABI_VERSION 0x10002u
#define QARVI_FILE_TYPE_NAME "QARVI.FILE"

/* Limits of the family. */
#define QARVI_FILE_PATH_MAX_BYTES 32768u
#define QARVI_FILE_MODE_MAX_BYTES 3u
#define QARVI_FILE_TEXT_MAX_BYTES 67108864u /* per READ, per line, per WRITE or APPEND */

typedef uint32_t QarviFileStatus;
enum {
  QARVI_FILE_OK = 0,
  QARVI_FILE_INVALID_ARGUMENT = 1,
  QARVI_FILE_INVALID_MODE = 2,
  QARVI_FILE_OPEN_ERROR = 3,
  QARVI_FILE_NOT_OPEN = 4,
  QARVI_FILE_PERMISSION_ERROR = 5,
  QARVI_FILE_READ_ERROR = 6,
  QARVI_FILE_WRITE_ERROR = 7,
  QARVI_FILE_ENCODING_ERROR = 8,
  QARVI_FILE_LIMIT_EXCEEDED = 9,
  QARVI_FILE_RUNTIME_ERROR = 10,
  QARVI_FILE_OUT_OF_MEMORY = 11
};

/* Last operation on a FILE, which decides the stream transition before the next read or write. */
enum { QARVI_FILE_LAST_NONE = 0, QARVI_FILE_LAST_READ = 1, QARVI_FILE_LAST_WRITE = 2 };

/* The payload of a FILE value. */
typedef struct QarviFileHandle {
  FILE* stream;      /* NULL once CLOSEFILE has closed it */
  char* path;        /* copy of the path given to OPEN */
  char mode_text[4]; /* the mode as the program spelled it */
  uint8_t readable;
  uint8_t writable;
  uint8_t append;
  uint8_t last_operation; /* QARVI_FILE_LAST_* */
  uint64_t owner;         /* task execution id of the opening thread, 0 outside tasks */
  YLRuntime* runtime;     /* whose allocator holds the handle and the path */
} QarviFileHandle;

/* 0x10002 (1.2); compatible versions have major 1 and a minor of at most 2. */
uint32_t qarvi_file_io_abi_version(void);
bool qarvi_file_io_abi_is_compatible(uint32_t version);

/* The current byte offset of an open FILE of the caller. False when `offset` is NULL; otherwise *offset
 * becomes 0 and the answer is false when `error` is unusable (NULL or struct_size below 40), or false
 * with the record filled when the FILE cannot be used or the offset cannot be read. */
bool qarvi_file_position(YLExecutionContext* context, const YLValue* file, uint64_t* offset,
                         QarviFileError* error);

/* READLINE with the offsets of the line: *line_start before it, *text_end after its text, *next_offset
 * after its line end. At end of file *at_end is true, *result NULL and both end offsets equal the start.
 * Every out value is cleared first; any missing pointer gives false (INVALID_ARGUMENT in a usable
 * record). On failure *result is NULL and the record filled. */
bool qarvi_file_readline_ex(YLExecutionContext* context, const YLValue* file, YLValue* result, bool* at_end,
                            uint64_t* line_start, uint64_t* text_end, uint64_t* next_offset,
                            QarviFileError* error);

/* Successive lines of one FILE with their offsets, for a caller that reads many in one go (the FIND
 * engine): the FILE is checked and its position asked of the system once, at the start, and each line's
 * offsets are then counted from the bytes it took from the stream. Between the start and the last line
 * read nothing else may use the FILE; the reader holds no reference, so the caller keeps the FILE alive. */
typedef struct QarviFileLineReader {
  QarviFileHandle* handle; /* NULL until started */
  YLRuntime* runtime;      /* where the line texts are made */
  uint64_t offset;         /* where the next line starts */
} QarviFileLineReader;

/* Starts a reader at the FILE's current position. False for a NULL reader; otherwise false with the
 * record filled as qarvi_file_position fills it. */
bool qarvi_file_line_reader_start(YLExecutionContext* context, const YLValue* file,
                                  QarviFileLineReader* reader, QarviFileError* error);

/* The next line, with the out values and failures of qarvi_file_readline_ex (every pointer required). */
bool qarvi_file_line_reader_next(QarviFileLineReader* reader, YLValue* result, bool* at_end,
                                 uint64_t* line_start, uint64_t* text_end, uint64_t* next_offset,
                                 QarviFileError* error);

/* The UTF-8 rule of every text check of the library families: true when the `length` bytes are
 * well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF, no cut sequence; the
 * NUL byte stands alone and is valid here). The empty range is valid; NULL bytes only with length 0. */
bool qfile_utf8_valid(const char* bytes, size_t length);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
