#!/usr/bin/python3
"""A page's side of the web host's channel, with the websockets library: connects to
ws://127.0.0.1:PORT/TOKEN/__qarvi/ws with the host's own origin (or the one after --origin), prints
the first message, then sends each further argument as a text message and prints each answer:
"shutdown" sends the host's shutdown message, "oversized" a message of 1 MiB and one byte. A refused
handshake prints "refused STATUS", a connection that ends prints "closed CODE". Every wait is bounded."""
import asyncio
import sys

import websockets

SHUTDOWN = '{"type":"shutdown"}'


async def run(port, token, origin, actions):
    uri = f"ws://127.0.0.1:{port}/{token}/__qarvi/ws"
    try:
        async with websockets.connect(uri, origin=origin, open_timeout=5, close_timeout=2,
                                      compression=None) as page:
            print(await asyncio.wait_for(page.recv(), 5), flush=True)
            for action in actions:
                message = {"shutdown": SHUTDOWN, "oversized": "x" * (1048576 + 1)}.get(action, action)
                try:
                    await page.send(message)
                    print(await asyncio.wait_for(page.recv(), 5), flush=True)
                except websockets.ConnectionClosed as closed:
                    print("closed", closed.code, flush=True)
                    return
    except websockets.InvalidStatusCode as refused:
        print("refused", refused.status_code, flush=True)


def main():
    port, token, rest = sys.argv[1], sys.argv[2], sys.argv[3:]
    origin = f"http://127.0.0.1:{port}"
    if rest[:1] == ["--origin"]:
        origin, rest = rest[1], rest[2:]
    asyncio.run(asyncio.wait_for(run(port, token, origin, rest), 20))


if __name__ == "__main__":
    main()
