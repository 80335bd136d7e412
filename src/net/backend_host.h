/* The backend HTTP server as one object: reads its configuration, loads and links the application once,
 * listens on one TCP socket, accepts connections on the caller's thread into a bounded queue served by a
 * fixed pool of request workers (each with its own VM and session), optionally runs a background
 * service thread, keeps statistics, and on stop drains the queue within a grace period and joins every
 * thread.
 *
 * Ownership: qarvi_backend_host_create returns a host owned by the caller and freed by
 * qarvi_backend_host_destroy. Every operation that takes an error record clears it first. Calling order:
 * create, start, poll while running, stop, destroy, all from one thread; the host's own threads never
 * call them. */
#ifndef QARVI_NET_BACKEND_HOST_H
#define QARVI_NET_BACKEND_HOST_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "net/backend_config.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define QARVI_BACKEND_ABI_VERSION 0x10000u
#define QARVI_BACKEND_STATS_STRUCT_SIZE 112u

typedef struct QarviBackendHost QarviBackendHost;

typedef struct QarviBackendStats {
  uint32_t struct_size; /* at least 112 on entry; set to 112 */
  uint64_t accepted;
  uint64_t dispatched;
  uint64_t active;
  uint64_t completed;
  uint64_t rejected;
  uint64_t client_errors;
  uint64_t server_errors;
  uint64_t bytes_received;
  uint64_t bytes_sent;
  uint64_t workers;
  uint64_t queue_capacity;
  uint64_t queued;
  bool running;
  bool stopping;
} QarviBackendStats;

uint32_t qarvi_backend_abi_version(void);
bool qarvi_backend_abi_is_compatible(uint32_t version);

/* A host over the application (a ".qbc" module file) and the configuration file, logging to
 * `log_stream` (NULL: standard error); NULL with *error filled on failure. */
QarviBackendHost* qarvi_backend_host_create(const char* application_path, const char* configuration_path,
                                            FILE* log_stream, QarviBackendError* error);
/* Binds the listener and starts every worker (and the service thread): 0 once all initialised. */
QarviBackendStatus qarvi_backend_host_start(QarviBackendHost* host, QarviBackendError* error);
/* Waits up to timeout_ms (0: 100 ms) for connections and queues every pending one. */
QarviBackendStatus qarvi_backend_host_poll(QarviBackendHost* host, uint32_t timeout_ms,
                                           QarviBackendError* error);
/* Stops accepting, drains within graceful_shutdown_ms and joins every thread; safe when never started
 * and when called again. */
QarviBackendStatus qarvi_backend_host_stop(QarviBackendHost* host, QarviBackendError* error);
/* Stops the host when needed and frees it. NULL is ignored. */
void qarvi_backend_host_destroy(QarviBackendHost* host);

bool qarvi_backend_host_is_running(const QarviBackendHost* host);
uint16_t qarvi_backend_host_port(const QarviBackendHost* host);
const char* qarvi_backend_host_bind_address(const QarviBackendHost* host);
bool qarvi_backend_host_uses_tls(const QarviBackendHost* host);
/* Fills *stats: false without a host or record or for a struct_size below 112 (nothing written). */
bool qarvi_backend_host_get_stats(const QarviBackendHost* host, QarviBackendStats* stats);

/* Writes one formatted text to the log stream under the log lock and flushes. */
void backend_log(QarviBackendHost* host, const char* format, ...) __attribute__((format(printf, 2, 3)));
/* Whether `text` ends with `suffix` (false for NULL). */
bool backend_has_suffix(const char* text, const char* suffix);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
