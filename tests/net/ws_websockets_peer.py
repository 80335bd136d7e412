#!/usr/bin/env python3
"""A client of the loopback WebSocket server made with the python3 `websockets` package, for the
peer-server program's tests: a first connection offering no subprotocol must be refused with its HTTP
status; a second one offers the subprotocol "relay.python", sends a text, a binary message and a text
of 65536 bytes, prints each answer, says "bye" and prints how the server closed it. Usage:
ws_websockets_peer.py PORT. The whole run is bounded by one time-out."""
import asyncio
import sys

import websockets


def describe(message):
    if isinstance(message, bytes):
        return "binary %s" % list(message)
    if len(message) > 64:
        return "text %d bytes, all %s: %s" % (len(message.encode()), message[0],
                                              "true" if message == message[0] * len(message) else "false")
    return "text " + message


async def run(url):
    try:
        async with websockets.connect(url):
            print("a peer without subprotocol was let in")
    except websockets.InvalidStatusCode as refused:
        print("refused", refused.status_code)
    async with websockets.connect(url, subprotocols=["relay.python"], ping_interval=None) as ws:
        print("open", ws.subprotocol)
        for message in ("hello äö", bytes([1, 2, 3, 255]), "a" * 65536):
            await ws.send(message)
            print(describe(await ws.recv()))
        await ws.send("bye")
        await ws.wait_closed()
        print("closed", ws.close_code, ws.close_reason)


asyncio.run(asyncio.wait_for(run("ws://127.0.0.1:%d/relay" % int(sys.argv[1])), 15))
