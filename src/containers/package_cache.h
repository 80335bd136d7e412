/* The local package cache: verified packages on disk, one file per name, version and identity at
 * "v1/NAME/VERSION/ID.qpkg" under a root directory, listed in the text index "index.ylcache", which
 * every addition rewrites atomically in one fixed order (two caches holding the same packages have
 * byte-identical indexes). Lookups never trust the index: a package is found through the path its
 * name, version and identity determine, then opened and compared with the request.
 *
 * Ownership: a YLPackageCache owns its texts and is freed by yl_package_cache_close. Paths handed out
 * are on the process heap and the caller frees them (free()). Additions from several threads or
 * processes may run at once: each index rewrite holds an exclusive lock on "index.ylcache.lock" in the
 * root. Failures are YLPackageError records (status 13, "YLPKG8013", unless documented otherwise).
 *
 * Nothing below the root is read, written or created through a symbolic link: every operation walks
 * the tree one name at a time without following links, and one that meets a link (a folder of the
 * tree, a package file, the index, its lock or temporary file) fails with "package cache path '%s' is
 * a symbolic link, which the cache never follows", naming where the link stands. The root itself may
 * be reached through links. */
#ifndef QARVI_CONTAINERS_PACKAGE_CACHE_H
#define QARVI_CONTAINERS_PACKAGE_CACHE_H

#include <stdbool.h>
#include <stdio.h>

#include "containers/package.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define YL_PACKAGE_CACHE_INDEX_NAME "index.ylcache"
#define YL_PACKAGE_CACHE_LOCK_NAME "index.ylcache.lock"

typedef struct YLPackageCache {
  char* root;       /* owned copy */
  char* index_path; /* root joined with "index.ylcache" */
} YLPackageCache;

/* Opens the cache at `root`, creating the directory and its parents. NULL with `error` set on failure
 * (status 1 for a missing or empty root). */
YLPackageCache* yl_package_cache_open(const char* root, YLPackageError* error);
/* Frees the cache record (nothing on disk changes). NULL is ignored. */
void yl_package_cache_close(YLPackageCache* cache);
/* The root text; "" for NULL. */
const char* yl_package_cache_root(const YLPackageCache* cache);
/* A proposed root: QARVI_PACKAGE_CACHE (legacy YLANG_PACKAGE_CACHE) when set and not empty, else
 * HOME/.qarvi/cache when HOME is set and not empty, else ".qarvi/cache". The caller frees it. */
char* yl_package_default_cache_path(void);

/* Opens and verifies the package at `package_path` (default policy), copies it into the cache and
 * records it in the index. A package whose name or version is not one plain path segment ("", ".",
 * "..", or holding '/') or holds bytes the index cannot carry (control bytes, '"', '\') is refused
 * before anything is written. On success stores the full path of the cached file (caller frees) in
 * `cached_path` when given. */
bool yl_package_cache_add(YLPackageCache* cache, const char* package_path, char** cached_path,
                          YLPackageError* error);
/* The full path (caller frees) of the cached package with exactly this name, version and id (64 hex
 * digits), opened and compared with the request; NULL with `error` set (status 1 bad request, 12 not
 * present, 7 identity mismatch, or the package's own error). */
char* yl_package_cache_find_exact(const YLPackageCache* cache, const char* name, const char* version,
                                  const char* id, YLPackageError* error);
/* Finds the package exactly, checks that its module has the identity `module_id` (status 7 otherwise)
 * and writes the module atomically to `destination`. */
bool yl_package_cache_restore_module(const YLPackageCache* cache, const char* name, const char* version,
                                     const char* id, const char* module_id, const char* destination,
                                     YLPackageError* error);
/* Writes the root, the record count and one line per record on `stream` (standard output when NULL). */
bool yl_package_cache_print(const YLPackageCache* cache, FILE* stream, YLPackageError* error);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
