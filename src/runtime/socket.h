/* Socket layer: the thin face of TCP sockets that the network services, database clients and the web
 * host use around their own socket, connect, bind and accept calls: SIGPIPE handling, descriptor
 * operations and options, readiness waits (poll-based, so any descriptor number works), sends that
 * never raise SIGPIPE, error classification and texts, random bytes from the system device, and the
 * desktop's URL opener.
 * Ownership: sockets are plain descriptors owned by the caller. Nothing here keeps state, writes to the
 * standard streams or ends the process; every operation may be called from any thread. */
#ifndef QARVI_RUNTIME_SOCKET_H
#define QARVI_RUNTIME_SOCKET_H

#include <stdbool.h>
#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* ---- Set-up and descriptors ---------------------------------------------------------------------- */

/* Makes SIGPIPE harmless: a still-default disposition becomes "ignored" (empty mask, no flags); any
 * other disposition is left alone. False on failure with "cannot inspect SIGPIPE disposition: %s" or
 * "cannot ignore SIGPIPE: %s" in the message buffer (when given with a non-zero size). */
bool yl_socket_runtime_initialize(char* message, size_t message_size);

/* Does nothing: SIGPIPE handling is never undone. */
void yl_socket_runtime_shutdown(void);

/* True for a non-negative descriptor. */
bool yl_socket_valid(int socket);

/* Closes a non-negative descriptor and answers close()'s result; a negative one is ignored (0). */
int yl_socket_close(int socket);

/* Shuts down both directions of a non-negative descriptor; answers shutdown()'s result (0 for a
 * negative descriptor, which is ignored). */
int yl_socket_shutdown(int socket);

/* ---- Errors -------------------------------------------------------------------------------------- */

/* The calling thread's last system error code (errno). */
int yl_socket_last_error(void);

/* The system's text for an error code: copied into the buffer and the buffer returned when one with a
 * non-zero size is given, else a text owned by the system. */
const char* yl_socket_error_text(int code, char* buffer, size_t size);

/* True for EINTR. */
bool yl_socket_error_interrupted(int code);

/* True for EAGAIN (which is EWOULDBLOCK). */
bool yl_socket_error_would_block(int code);

/* True for EINPROGRESS and EALREADY. */
bool yl_socket_error_in_progress(int code);

/* The text of a getaddrinfo result code. With a buffer of non-zero size the text is copied there and
 * the buffer returned ("address resolution error %d" for unlisted codes); without one a constant text
 * ("address resolution error" for unlisted codes). */
const char* yl_socket_address_error_text(int code, char* buffer, size_t size);

/* ---- Options (true on success) -------------------------------------------------------------------- */

/* Sets or clears O_NONBLOCK, keeping the other status flags. */
bool yl_socket_set_nonblocking(int socket, bool on);

/* Sets SO_REUSEADDR to 1 or 0. */
bool yl_socket_set_reuse_address(int socket, bool on);

/* Sets SO_KEEPALIVE to 1 or 0. */
bool yl_socket_set_keepalive(int socket, bool on);

/* Sets the receive, then the send time-out; 0 ms becomes 1 ms (a zero time-out would mean none). True
 * only when both are set. */
bool yl_socket_set_timeouts(int socket, unsigned int milliseconds);

/* Reads and clears the socket's pending error: true with that code (0 when none) in *code; false with
 * the system error of the failed query in *code (code may be NULL). */
bool yl_socket_get_error(int socket, int* code);

/* ---- Data and waiting ---------------------------------------------------------------------------- */

/* One send with MSG_NOSIGNAL (a closed peer gives EPIPE, never SIGPIPE): the byte count or -1. */
ssize_t yl_socket_send(int socket, const void* bytes, size_t length);

/* One receive: the byte count, 0 at the peer's end of stream, or -1. */
ssize_t yl_socket_receive(int socket, void* buffer, size_t size);

/* Waits up to `milliseconds` for the socket to become readable and/or writable (as asked). Answers the
 * number of ready directions (positive), 0 on time-out, or -1 with the system error in *code (code may
 * be NULL; it is set to 0 first). Interrupted waits resume with the time remaining. With neither
 * direction asked it just sleeps for the time-out and answers 0. A negative time-out, or a negative or
 * closed descriptor when a direction is asked, fails (EINVAL, EBADF). */
int yl_socket_wait(int socket, bool want_read, bool want_write, int milliseconds, int* code);

/* Fills the buffer from "/dev/urandom", resuming short and interrupted reads. True when every byte was
 * read (a length of 0 is true once the device opened). */
bool yl_socket_random_bytes(void* buffer, size_t length);

/* Starts "xdg-open URL" from PATH with the current environment and its standard streams on /dev/null,
 * without waiting; the child's id goes to *process_id, and the caller must reap it (waitpid). The child
 * inherits no descriptor above 2 and gets the default SIGPIPE disposition back. False with "cannot
 * initialize browser launcher: %s", "cannot configure browser launcher: %s" or "cannot launch default
 * browser using xdg-open: %s" in the message buffer (when given with a non-zero size); also false
 * (EINVAL) for an absent URL or process-id slot. */
bool yl_socket_open_default_browser(const char* url, char* message, size_t message_size, pid_t* process_id);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
