#!/usr/bin/env python3
"""A WebSocket echo server on python3 websockets (Debian's python3-websockets), for the WebSocket client's
tests and benchmark: listens on 127.0.0.1 on a port of its choosing, prints "READY <port>" once it
accepts connections, and answers every message with the same message, except these texts:
  "fragments:A,B,C"   answers the text "ABC" sent as three frames;
  "close:CODE:REASON" closes the connection with that code and reason;
  "request"           answers a JSON text with the request path, the selected subprotocol and the
                      headers the client sent (names lower case).
Subprotocols "chat" and "superchat" are offered. With "--tls CERT KEY CA" it serves wss and requires a
client certificate issued by CA. It runs until it is stopped by a signal."""
import asyncio
import json
import signal
import ssl
import sys

import websockets


async def handler(ws, path=None):
    try:
        await echo(ws)
    except websockets.ConnectionClosed:
        pass


async def echo(ws):
    async for message in ws:
        if isinstance(message, str) and message.startswith("fragments:"):
            await ws.send(message[len("fragments:"):].split(","))
        elif isinstance(message, str) and message.startswith("close:"):
            _, code, reason = message.split(":", 2)
            await ws.close(int(code), reason)
        elif message == "request":
            headers = {name.lower(): value for name, value in ws.request_headers.raw_items()}
            await ws.send(json.dumps({"path": ws.path, "protocol": ws.subprotocol or "", "headers": headers}))
        else:
            await ws.send(message)


async def main():
    context = None
    if len(sys.argv) >= 5 and sys.argv[1] == "--tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        context.load_verify_locations(sys.argv[4])
        context.verify_mode = ssl.CERT_REQUIRED
    stop = asyncio.get_running_loop().create_future()
    for number in (signal.SIGTERM, signal.SIGINT):
        asyncio.get_running_loop().add_signal_handler(number, stop.set_result, None)
    async with websockets.serve(handler, "127.0.0.1", 0, subprotocols=["chat", "superchat"], ssl=context,
                                max_size=None, compression=None) as server:
        port = server.sockets[0].getsockname()[1]
        print(f"READY {port}", flush=True)
        await stop


asyncio.run(main())
