/* The message slots of the task components (pool, transfers, TASK and synchronisation values): a
 * failure's text is handed out through a `char** message` that the caller frees with free().
 *
 * Ownership: the slot's old text is freed before the new one is stored; the new text lives on the
 * process heap. */
#ifndef QARVI_HOST_TASK_MESSAGE_H
#define QARVI_HOST_TASK_MESSAGE_H

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Stores the printf-formatted text in *slot, freeing what it held; a NULL slot is ignored. Exhaustion
 * ends the process as the yl_x* wrappers do. */
void qarvi_task_message_set(char** slot, const char* format, ...) __attribute__((format(printf, 2, 3)));
/* The same with the arguments in a va_list, which is left unused for the caller to end. */
void qarvi_task_message_setv(char** slot, const char* format, va_list arguments)
    __attribute__((format(printf, 2, 0)));

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
