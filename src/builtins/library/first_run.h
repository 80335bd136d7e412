/* First-run built-ins: what an application needs on its first start and on every start after.
 * APPARGUMENTS hands out the program arguments that the command line stored; APPDATADIR creates and
 * names a private state directory under the user's data directory; APPLOCK keeps a second instance out
 * through the lock file ".qarvi-app.lock" inside it; PRIVATEWRITE and PRIVATEREAD write small private
 * text files atomically and read them back under strict ownership rules; PROMPT asks for one line on the
 * controlling terminal, hidden for secrets; POSTGRESOPEN checks its options and fails clearly while
 * this build has no database layer. Every way to the data refuses symbolic links, foreign ownership and
 * permissions for group or others. The dispatcher's entry points are declared in
 * builtins/core/library_groups.h; here stand those of the command line and the hosts.
 *
 * Ownership: argument values are lent; a result slot receives one reference for the caller. Texts
 * returned here live on the process heap (free()). Buffers that held private file contents or typed
 * prompt input are wiped before they are freed, and no error text holds a path or a secret. The argument
 * store is process-wide and replaced whole; the process-lock list and PROMPT each have a lock of their
 * own, and held locks last until the process ends. */
#ifndef QARVI_BUILTINS_LIBRARY_FIRST_RUN_H
#define QARVI_BUILTINS_LIBRARY_FIRST_RUN_H

#include <stdbool.h>
#include <stddef.h>

#include "builtins/core/library_groups.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Limits of the argument store (terminating NULs not counted). */
#define QARVI_FIRST_RUN_MAX_ARGUMENTS 128
#define QARVI_FIRST_RUN_ARGUMENT_MAX_BYTES 4096u
#define QARVI_FIRST_RUN_ARGUMENTS_MAX_BYTES 65536u

/* The lock file inside an application-state directory. */
#define QARVI_FIRST_RUN_LOCK_FILE_NAME ".qarvi-app.lock"

/* Replaces the stored program arguments with copies of the `count` NUL-terminated texts. False, keeping
 * the previous list, when the count is negative or above 128, `arguments` is NULL with a positive count,
 * an argument is NULL or longer than 4096 bytes, they pass 65,536 bytes in all, or memory runs out. */
bool qarvi_first_run_set_arguments(int count, const char* const* arguments);

/* Validates the application ID (1 to 128 bytes: an ASCII letter, then letters, digits, "-", "." and
 * "_", never ".."), finds the base directory (QARVI_APP_DATA_HOME, else XDG_DATA_HOME, else HOME
 * "/.local/share"), creates the private state directory base "/" ID if needed and answers its path
 * (process heap; the caller frees). On failure answers NULL and, when `message` is given, stores there a
 * heap copy of the reason (NULL when even that cannot be allocated); the reason names no path. */
char* qarvi_first_run_app_data_dir(const char* application_id, char** message);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
