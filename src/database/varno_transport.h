/* The VarnoDB client's transport: the TCP connection (non-blocking connect bounded by poll(), then
 * blocking with send and receive time-outs and keep-alive, close-on-exec), the optional TLS layer over
 * OpenSSL (TLS 1.2 or later, trust store, server name, host or address check, client certificate), and
 * the exact sends and receives of messages on either.
 *
 * Ownership: the socket and TLS objects live in the client record; qdb_varno_close_transport frees
 * them. Failures fill the caller's QarviDatabaseError; none of these functions closes the transport on
 * a send or receive failure (the exchange decides). */
#ifndef QARVI_DATABASE_VARNO_TRANSPORT_H
#define QARVI_DATABASE_VARNO_TRANSPORT_H

#include <stdbool.h>
#include <stddef.h>

#include "database/database_error.h"
#include "database/varno_client.h"

#ifdef __cplusplus
#include <string_view>

/* Connects a closed client to its host and port, and sets up TLS when the client asks for it. Every
 * failure leaves the client closed. */
bool qdb_varno_connect(QarviVarnoDBClient* client, QarviDatabaseError* error);

/* Shuts down and frees the TLS connection and context, closes the socket (then -1) and clears
 * logged_in. Settings, active database and counters stay. */
void qdb_varno_close_transport(QarviVarnoDBClient* client);

/* Sends one message: the 4-byte big-endian length of `payload`, then the payload, in one write. */
bool qdb_varno_send_message(QarviVarnoDBClient* client, std::string_view payload, QarviDatabaseError* error);

/* Receives exactly `length` bytes. */
bool qdb_varno_receive(QarviVarnoDBClient* client, void* buffer, size_t length, QarviDatabaseError* error);
#endif

#endif
