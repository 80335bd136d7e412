/* TLS for the backend host: the server context built from the configured PEM files (TLS 1.2 at least,
 * no renegotiation, no compression, no encrypted keys, a currently valid certificate that covers the
 * configured server name), the per-connection handshake, and deadline-bounded reads and writes.
 *
 * Ownership: the context belongs to the host (backend_tls_context_free); a connection's TLS session
 * belongs to the connection until backend_tls_close. The context is read by every worker without
 * locks; each session is used by the one worker serving its connection. */
#ifndef QARVI_NET_BACKEND_TLS_H
#define QARVI_NET_BACKEND_TLS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "net/backend_config.h"
#include "net/backend_connection.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* True when the connection's socket became readable (`want_read`) or writable before the monotonic
 * deadline (false at once when none is set); interrupted waits are retried. Plain connections wait
 * through it too. */
bool backend_wait_tls(QarviBackendConnection* connection, bool want_read, uint64_t deadline_ns);

#pragma GCC visibility pop
#ifdef __cplusplus
}

namespace qarvi::net {

/* The server context for the configuration's TLS files, or NULL with *error set (QBE1512, status 2). */
void* backend_tls_context_create(const QarviBackendConfig* config, QarviBackendError* error);
void backend_tls_context_free(void* context);

/* Runs the server handshake on the connection's (non-blocking) socket until it completes or
 * `timeout_ms` has passed; false with the TLS-failed flag set otherwise. */
bool backend_tls_handshake(QarviBackendConnection* connection, void* context, uint32_t timeout_ms);

/* Reads until data arrives or the read deadline passes: bytes read, 0 at a clean TLS close, -1. */
ssize_t backend_tls_receive(QarviBackendConnection* connection, void* buffer, size_t size);
/* Writes some bytes before the write deadline: bytes written, or -1. */
ssize_t backend_tls_send(QarviBackendConnection* connection, const void* bytes, size_t length);

/* Sends the close notification once when the handshake completed and nothing failed, frees the session
 * and clears the library's error queue. */
void backend_tls_close(QarviBackendConnection* connection);

}  // namespace qarvi::net
#endif

#endif
