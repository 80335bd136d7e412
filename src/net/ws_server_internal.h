/* What the parts of the loopback WebSocket server share inside it: the budget charges, connection
 * buffers, and the reactor's per-connection steps. Everything here runs with the server's lock held. */
#ifndef QARVI_NET_WS_SERVER_INTERNAL_H
#define QARVI_NET_WS_SERVER_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "net/ws_server.h"

/* Charges n bytes to the connection (when given) and to the server; false, charging nothing, when
 * either budget has no room. */
bool qsv_charge(QarviWsServer* server, QarviWsConnection* connection, uint64_t n);
/* Gives back exactly what qsv_charge took. */
void qsv_release(QarviWsServer* server, QarviWsConnection* connection, uint64_t n);
/* The bytes both budgets still allow the connection. */
uint64_t qsv_budget_room(const QarviWsServer* server, const QarviWsConnection* connection);

/* Appends n bytes to a connection buffer of at most `limit` bytes, growing it to exactly the length
 * needed and charging the growth; false, with nothing changed, when the limit, a budget or the
 * allocator refuses. */
bool qsv_buffer_append(QarviWsServer* server, QarviWsConnection* connection, QarviWsBuffer* buffer,
                       const uint8_t* bytes, size_t n, uint64_t limit);
/* Frees the buffer and releases its charge. */
void qsv_buffer_free(QarviWsServer* server, QarviWsConnection* connection, QarviWsBuffer* buffer);
/* Frees the stored request head and releases its charge. */
void qsv_request_head_free(QarviWsServer* server, QarviWsConnection* connection);
/* Drops every send-queue entry with its charge. */
void qsv_send_queue_clear(QarviWsServer* server, QarviWsConnection* connection);

/* Handles at most 8 whole frames at the front of an OPEN or CLOSING connection's receive buffer, at the
 * pass's monotonic and wall-clock instants. A final data frame met while MaxEvents events are pending
 * waits untouched (and, as the read then waits too, the peer is slowed down). */
void qsv_receive_frames(QarviWsServer* server, QarviWsConnection* connection, uint64_t now, uint64_t wall);

#endif
