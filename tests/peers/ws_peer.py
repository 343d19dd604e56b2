#!/usr/bin/python3
"""A WebSocket server for the client's tests, built on python3-websockets.

It listens on 127.0.0.1 (a port the system chooses) or on a Unix socket, with TLS and HTTP Basic
authentication on request, and prints one line per event on standard output:

    listening URL        once, first: ws://127.0.0.1:PORT, wss://127.0.0.1:PORT or unix:PATH
    request PATH         each HTTP request that asks for an upgrade (also the refused ones)
    open PATH            each WebSocket connection
    recv TEXT            each text message (binary ones as "recv-binary N")
    closed CODE          each connection's end, with the close code the client sent

Modes:
    echo   sends every text message back; "bye" makes the server close with code 1000, "drop"
           makes it go without a closing handshake
    qoru   answers JSON-RPC requests of the qoru service: getSupported with a small catalogue,
           subscribe with its subscription ID followed by --notifications notify messages (and,
           with --drop-after, an abrupt end of the connection after that many), notify with {};
           with --refuse every request is answered with an error; --big-supported N pads the
           getSupported catalogue with topics until its text has at least N bytes
    silent takes each connection (TCP or Unix socket) and never answers, not even the HTTP
           upgrade; prints "accepted" for each
"""

import argparse
import asyncio
import json
import os
import ssl
import sys

import websockets
from websockets.legacy.auth import BasicAuthWebSocketServerProtocol, basic_auth_protocol_factory
from websockets.legacy.server import WebSocketServerProtocol

SUPPORTED = {
    "styles": ["keyvalue", "ttMessage"],
    "topics": ["tns1:Device/tns1:Trigger/tns1:Relay"],
    "infos": [{"topic": "tns1:Device/tns1:Trigger/tns1:Relay", "isProperty": True,
               "keyvalues": [{"key": "RelayToken", "values": [{"value": "3"}]}]}],
    "functions": ["qoru:notify"],
}


def say(*words):
    print(*words, flush=True)


class LoggingProtocol(WebSocketServerProtocol):
    async def process_request(self, path, headers):
        say("request", path)
        return await super().process_request(path, headers)


class LoggingAuthProtocol(BasicAuthWebSocketServerProtocol):
    async def process_request(self, path, headers):
        say("request", path)
        return await super().process_request(path, headers)


def notification(index):
    return {"jsonrpc": "2.0", "method": "notify", "params": {"notifications": [{
        "topic": "tns1:Device/tns1:Trigger/tns1:Relay", "property": "CHANGED",
        "timestamp": "2026-12-22T15:17:58.123Z", "eventId": "00000000000000aa-%d" % (index + 1),
        "data": {"Source": {"SimpleItem": [{"Name": "RelayToken", "Value": str(index)}]}}}]}}


def padded_catalogue(size):
    catalogue = dict(SUPPORTED, topics=list(SUPPORTED["topics"]))
    index = 0
    while size and len(json.dumps(catalogue)) < size:
        catalogue["topics"] += ["tns1:Padding/tns1:Topic%d/tns1:Level%d" % (index + i, i) for i in range(500)]
        index += 500
    return catalogue


async def serve_silently(reader, writer):
    say("accepted")
    await reader.read()  # until the client goes
    writer.close()


async def drop(ws):
    ws.transport.abort()


async def echo(ws, message, options):
    if message == "bye":
        await ws.close(1000)
    elif message == "drop":
        await drop(ws)
    else:
        await ws.send(message)


async def qoru(ws, message, options):
    try:
        request = json.loads(message)
    except ValueError:
        return
    method, ident = request.get("method"), request.get("id")
    answer = None
    if options.refuse:
        answer = {"error": {"code": -32603, "message": "Internal error"}}
    elif method == "getSupported":
        answer = {"result": padded_catalogue(options.big_supported)}
    elif method == "subscribe":
        answer = {"result": {"subscriptionId": "topic0=Device topic1=Trigger topic2=Relay"}}
    elif method == "notify":
        answer = {"result": {}}
    else:
        answer = {"error": {"code": -32601, "message": "Method not found"}}
    if ident is not None:
        await ws.send(json.dumps(dict(jsonrpc="2.0", id=ident, **answer)))
    if method == "subscribe":
        for index in range(options.notifications):
            if options.drop_after is not None and index == options.drop_after:
                await drop(ws)
                return
            await ws.send(json.dumps(notification(index)))


async def serve_connection(ws, options):
    say("open", ws.path)
    handle = echo if options.mode == "echo" else qoru
    try:
        async for message in ws:
            if isinstance(message, bytes):
                say("recv-binary", len(message))
                continue
            say("recv", message)
            await handle(ws, message, options)
    except websockets.ConnectionClosed:
        pass
    say("closed", ws.close_code)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--unix")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--auth", help="USER:PASSWORD")
    parser.add_argument("--mode", choices=["echo", "qoru", "silent"], default="echo")
    parser.add_argument("--big-supported", type=int, default=0)
    parser.add_argument("--notifications", type=int, default=0)
    parser.add_argument("--drop-after", type=int)
    parser.add_argument("--refuse", action="store_true", help="qoru mode: answer every request with an error")
    options = parser.parse_args()

    kwargs = {"create_protocol": LoggingProtocol}
    if options.auth:
        user, password = options.auth.split(":", 1)
        kwargs["create_protocol"] = basic_auth_protocol_factory(
            realm="qoru", credentials=(user, password), create_protocol=LoggingAuthProtocol)
    context = None
    if options.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options.cert, options.key)

    async def handler(ws):
        await serve_connection(ws, options)

    if options.mode == "silent":
        if options.unix:
            server = await asyncio.start_unix_server(serve_silently, options.unix)
            say("listening", "unix:" + options.unix)
        else:
            server = await asyncio.start_server(serve_silently, "127.0.0.1", 0)
            say("listening", "ws://127.0.0.1:%d" % server.sockets[0].getsockname()[1])
    elif options.unix:
        server = await websockets.unix_serve(handler, options.unix, **kwargs)
        say("listening", "unix:" + options.unix)
    else:
        server = await websockets.serve(handler, "127.0.0.1", 0, ssl=context, **kwargs)
        port = server.sockets[0].getsockname()[1]
        say("listening", ("wss" if context else "ws") + "://127.0.0.1:%d" % port)
    async with server:
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
    sys.exit(0)
