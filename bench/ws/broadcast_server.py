#!/usr/bin/env python3
"""The WebSocket server benchmark's python3 side, doing what broadcast.qarvi does with the websockets
package: prints its port, and once as many peers as their requests name have asked ({"clients": K,
"messages": N}) sends each of them N texts of 32 bytes, round by round, each send waiting whenever
the connection's write buffer is full; ends when every peer has closed (or after five minutes)."""
import asyncio
import json

import websockets

TEXT = "0123456789abcdef0123456789abcdef"


async def main():
    peers = []
    everyone = asyncio.Event()
    closed = asyncio.Event()
    wanted = {}

    async def handler(ws):
        wanted.update(json.loads(await ws.recv()))
        peers.append(ws)
        if len(peers) == wanted["clients"]:
            everyone.set()
        await ws.wait_closed()
        if all(peer.closed for peer in peers):
            closed.set()

    async with websockets.serve(handler, "127.0.0.1", 0, ping_interval=None, compression=None) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.wait_for(everyone.wait(), 300)
        for _ in range(wanted["messages"]):
            for ws in peers:
                await ws.send(TEXT)
        await asyncio.wait_for(closed.wait(), 300)


asyncio.run(main())
