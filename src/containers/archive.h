/* The archive container that carries packages (".qpkg") and application bundles (".qapp", ".yapp"): a
 * 128-byte header, a sorted table of text metadata, a sorted table of entries with a SHA-256 digest
 * each, the entries' data and an optional signature block. This layer builds such images, writes them
 * atomically, opens and fully verifies them (every digest on open, nothing read lazily), looks up
 * metadata and entries, extracts entries and rewrites an archive with another signature block. It
 * gives metadata keys and signature bytes no meaning: the bundle and package layers do.
 *
 * Ownership: an opened YLArchive owns a private copy of the whole image, its metadata texts and entry
 * paths; entry data pointers point into the image copy and live until yl_archive_free. Build recipes and
 * their texts and data are borrowed for the call; a built image belongs to the caller (free()). An error
 * record owns its message until yl_archive_error_free. Nothing is kept between calls, so distinct
 * archives may be used on distinct threads and one opened archive may be read by many threads at once.
 * Memory exhaustion ends the process (the yl_x* allocators). */
#ifndef QARVI_CONTAINERS_ARCHIVE_H
#define QARVI_CONTAINERS_ARCHIVE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define YL_ARCHIVE_HEADER_SIZE 128u
#define YL_ARCHIVE_PACKAGE_MAGIC "YLPKG11"     /* and a NUL: 8 bytes at offset 0 */
#define YL_ARCHIVE_APPLICATION_MAGIC "YLAPP11" /* and a NUL */
#define YL_ARCHIVE_FORMAT_MAJOR 1u
#define YL_ARCHIVE_FORMAT_MINOR 0u
#define YL_ARCHIVE_FLAG_SIGNED 0x1u
#define YL_ARCHIVE_ENTRY_RECORD_SIZE 64u
#define YL_ARCHIVE_SIGNATURE_HEADER_SIZE 16u

/* Limits of the format. */
#define YL_ARCHIVE_MAX_IMAGE_BYTES 1073741824ull /* every image, entry and data region: 1 GiB */
#define YL_ARCHIVE_MAX_ENTRIES 100000u
#define YL_ARCHIVE_MAX_METADATA_FIELDS 4096u
#define YL_ARCHIVE_MAX_TEXT_BYTES 16777216u /* every metadata or signature text, and the signature */
#define YL_ARCHIVE_MAX_KEY_BYTES 255u
#define YL_ARCHIVE_MAX_PATH_BYTES 4096u

/* The texts hashed (21 bytes, no terminator) before the archive identity to make the signing identity;
 * one per kind, so a package signature can never pass for a bundle's. */
#define YL_ARCHIVE_PACKAGE_SIGNING_DOMAIN "qarvi-package-sign-v1"
#define YL_ARCHIVE_APPLICATION_SIGNING_DOMAIN "qarvi-appbndl-sign-v1"
#define YL_ARCHIVE_SIGNING_DOMAIN_SIZE 21u

typedef enum YLArchiveKind {
  YL_ARCHIVE_KIND_ANY = 0, /* only as the requested kind of an open */
  YL_ARCHIVE_KIND_PACKAGE = 1,
  YL_ARCHIVE_KIND_APPLICATION = 2
} YLArchiveKind;

typedef enum YLArchiveEntryKind {
  YL_ARCHIVE_ENTRY_MODULE = 1,   /* a bytecode module image */
  YL_ARCHIVE_ENTRY_RESOURCE = 2, /* a resource file */
  YL_ARCHIVE_ENTRY_NATIVE = 3,   /* a native file */
  YL_ARCHIVE_ENTRY_RESERVED = 4  /* accepted by builder and reader, written by no creator, meaning nothing */
} YLArchiveEntryKind;

typedef enum YLArchiveErrorCategory {
  YL_ARCHIVE_ERROR_NONE = 0,
  YL_ARCHIVE_ERROR_INVALID_ARGUMENT = 1,  /* "YLA8001" */
  YL_ARCHIVE_ERROR_IO = 2,                /* "YLA8002" */
  YL_ARCHIVE_ERROR_BAD_MAGIC = 3,         /* "YLA8004": bad magic or wrong container kind */
  YL_ARCHIVE_ERROR_UNSUPPORTED = 4,       /* "YLA8005": unsupported format version */
  YL_ARCHIVE_ERROR_TRUNCATED = 5,         /* "YLA8006" */
  YL_ARCHIVE_ERROR_CORRUPT = 6,           /* "YLA8007" */
  YL_ARCHIVE_ERROR_LIMIT = 7,             /* "YLA8008" */
  YL_ARCHIVE_ERROR_CHECKSUM = 8,          /* "YLA8009" */
  YL_ARCHIVE_ERROR_INVALID_SIGNATURE = 9, /* never set here: for the mapping tables of the layers above */
  YL_ARCHIVE_ERROR_NOT_FOUND = 10         /* never set here: likewise */
} YLArchiveErrorCategory;

/* The error record of the layer (no size word). `offset` is diagnostic: a file offset for the header
 * and metadata checks, the cursor within the metadata region or signature block for string fields, the
 * cursor within the entry table for entry records, the data offset for an entry digest mismatch. */
typedef struct YLArchiveError {
  uint32_t category; /* YLArchiveErrorCategory */
  uint64_t offset;
  char code[16]; /* NUL-terminated, such as "YLA8007" */
  char* message; /* owned by the record */
} YLArchiveError;

/* One metadata field. In an opened archive both texts are owned by it; in a build recipe they are
 * borrowed. */
typedef struct YLArchiveMetadataField {
  const char* key;
  const char* value;
} YLArchiveMetadataField;

/* One entry of an opened archive. */
typedef struct YLArchiveEntry {
  char* path;           /* owned by the archive */
  uint32_t kind;        /* YLArchiveEntryKind */
  uint32_t reserved;    /* the record's word at offset 8, carried as stored */
  uint64_t data_offset; /* within the data region */
  uint64_t size;        /* bytes of data */
  uint8_t sha256[32];   /* digest of the data, verified on open */
  const uint8_t* data;  /* into the archive's image copy */
} YLArchiveEntry;

/* An opened, fully verified archive; immutable. */
typedef struct YLArchive {
  uint32_t kind;  /* YLArchiveKind: 1 or 2 */
  uint32_t flags; /* YL_ARCHIVE_FLAG_SIGNED or 0 */
  uint8_t archive_id[32];
  uint8_t signing_id[32];
  YLArchiveMetadataField* metadata; /* sorted by key (strcmp) */
  size_t metadata_count;
  YLArchiveEntry* entries; /* sorted by path (strcmp) */
  size_t entry_count;
  char* signature_algorithm; /* these three NULL when unsigned */
  char* signer_name;
  uint8_t* signature;
  uint64_t signature_size;
  uint8_t* image; /* private copy of the whole image */
  uint64_t image_size;
  char* origin; /* the path read from, the given name, or "<memory>" */
} YLArchive;

/* One entry to build: exactly one of `data` (with `size`; size 0 is an empty entry) and `source_path`
 * (read whole when building). */
typedef struct YLArchiveBuildEntry {
  const char* path;
  uint32_t kind;     /* YLArchiveEntryKind */
  uint32_t reserved; /* written to the record's word at offset 8; 0 for every creator */
  const void* data;
  uint64_t size;
  const char* source_path;
} YLArchiveBuildEntry;

/* A signature block to write; a `signature_size` of 0 means unsigned whatever the other fields hold. */
typedef struct YLArchiveSignatureSpec {
  const char* algorithm;
  const char* signer;
  const uint8_t* signature;
  uint64_t signature_size;
} YLArchiveSignatureSpec;

/* What to build; metadata and entries in any order. */
typedef struct YLArchiveBuildSpec {
  uint32_t kind; /* YLArchiveKind: 1 or 2 */
  const YLArchiveMetadataField* metadata;
  size_t metadata_count;
  const YLArchiveBuildEntry* entries;
  size_t entry_count;
  const YLArchiveSignatureSpec* signature; /* NULL: unsigned */
} YLArchiveBuildSpec;

/* ---- Errors ---- */

/* Clears the record. NULL is ignored. */
void yl_archive_error_init(YLArchiveError* error);
/* Frees the message and clears the record. NULL is ignored. */
void yl_archive_error_free(YLArchiveError* error);
/* Frees any previous message, stores category, offset and code (cut to 15 characters) and the
 * formatted message ("archive error" when the format is NULL or formatting fails). NULL is ignored. */
void yl_archive_error_set(YLArchiveError* error, uint32_t category, uint64_t offset, const char* code,
                          const char* format, ...) __attribute__((format(printf, 5, 6)));

/* ---- Building and writing ----
 * Every failure fills `error` (which may be NULL) and leaves no output behind. */

/* Builds the image into a new allocation stored through the outputs (set to NULL and 0 first). */
bool yl_archive_build_memory(const YLArchiveBuildSpec* recipe, uint8_t** out_bytes, size_t* out_size,
                             YLArchiveError* error);
/* Builds the image and writes it atomically to `path` ("archive output path is required" for a NULL or
 * empty path). The directories on the way are created. */
bool yl_archive_write_file(const YLArchiveBuildSpec* recipe, const char* path, YLArchiveError* error);

/* ---- Opening ---- */

/* Checks and decodes `size` bytes (copied; the caller may free them afterwards). `origin` names the
 * image ("<memory>" when NULL or empty); `requested_kind` 0 accepts both kinds. NULL on failure. */
YLArchive* yl_archive_open_memory(const void* bytes, size_t size, const char* origin, uint32_t requested_kind,
                                  YLArchiveError* error);
/* Reads the whole file (at most 1 GiB) and opens it with the path as origin. */
YLArchive* yl_archive_open_file(const char* path, uint32_t requested_kind, YLArchiveError* error);
/* Frees the archive and everything it owns. NULL is ignored. */
void yl_archive_free(YLArchive* archive);

/* ---- Lookups (bisection, exact byte comparison; NULL for a missing archive or key) ---- */

const char* yl_archive_metadata_get(const YLArchive* archive, const char* key);
const YLArchiveEntry* yl_archive_find_entry(const YLArchive* archive, const char* path);
/* 64 lowercase hex digits and a NUL into `out` (65 bytes); the empty text for a NULL archive. */
void yl_archive_id_hex(const YLArchive* archive, char* out);
void yl_archive_signing_id_hex(const YLArchive* archive, char* out);

/* ---- Files ---- */

/* Writes the entry's data atomically to `destination`. */
bool yl_archive_extract_entry(const YLArchive* archive, const YLArchiveEntry* entry, const char* destination,
                              YLArchiveError* error);
/* Writes the archive again to `output_path` with `signature` (NULL: unsigned) in place of its signature
 * block. Identity and signing identity stay the same, and so does every region byte. */
bool yl_archive_rewrite_signature(const YLArchive* archive, const YLArchiveSignatureSpec* signature,
                                  const char* output_path, YLArchiveError* error);
/* Reads `source` whole (at most 1 GiB) and writes it atomically to `destination`. */
bool yl_archive_copy_file_atomic(const char* source, const char* destination, YLArchiveError* error);

/* True when `path` is a valid entry path: 1 to 4096 bytes, not starting with '/', '/'-separated
 * segments none of which is empty, "." or "..", no byte 0x01 to 0x1F, no 0x7F and no backslash (bytes
 * from 0x80 are allowed). */
bool yl_archive_valid_relative_path(const char* path);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(YLArchiveError) == 40, "YLArchiveError layout");
static_assert(sizeof(YLArchiveEntry) == 72, "YLArchiveEntry layout");
static_assert(sizeof(YL_ARCHIVE_PACKAGE_SIGNING_DOMAIN) - 1 == YL_ARCHIVE_SIGNING_DOMAIN_SIZE, "domain size");
static_assert(sizeof(YL_ARCHIVE_APPLICATION_SIGNING_DOMAIN) - 1 == YL_ARCHIVE_SIGNING_DOMAIN_SIZE,
              "domain size");
#endif

#endif
