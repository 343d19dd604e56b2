#!/usr/bin/python3
"""A WebSocket server for the client's tests, built on python3-websockets.

It listens on 127.0.0.1 (a port the system chooses) or on a Unix socket, with TLS and HTTP Basic
authentication on request, and prints one line per event on standard output:

    listening URL        once, first: ws://127.0.0.1:PORT, wss://127.0.0.1:PORT or unix:PATH
    request PATH         each HTTP request that asks for an upgrade (also the refused ones)
    authorization VALUE  with --show-authorization: each such request's Authorization header
                         ("-" for none)
    client-cert CN       with --client-ca: the common name of the client's certificate, once a
                         connection is open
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

Modes of a WebSocket server written by hand here (TCP only), for what python3-websockets will not
do; each answers the upgrade and prints "open PATH", "recv TEXT" and "closed CODE" as above:
    ping     sends a ping every 0.1 s and nothing else; answers a close
    mute     sends nothing at all; answers a close
    deaf     answers getSupported like qoru mode, but never answers a close (nor ends the TCP
             connection)
    bad-utf8 answers the first text with a text message that is not valid UTF-8
    close    answers the first text with a close of --close-code and --close-reason
"""

import argparse
import asyncio
import base64
import hashlib
import json
import os
import re
import ssl
import struct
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


SHOW_AUTHORIZATION = False


def log_request(path, headers):
    say("request", path)
    if SHOW_AUTHORIZATION:
        say("authorization", headers.get("Authorization", "-"))


class LoggingProtocol(WebSocketServerProtocol):
    async def process_request(self, path, headers):
        log_request(path, headers)
        return await super().process_request(path, headers)


class LoggingAuthProtocol(BasicAuthWebSocketServerProtocol):
    async def process_request(self, path, headers):
        log_request(path, headers)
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


def client_common_name(ws):
    ssl_object = ws.transport.get_extra_info("ssl_object")
    certificate = ssl_object.getpeercert() if ssl_object else None
    for field in (certificate or {}).get("subject", ()):
        for key, value in field:
            if key == "commonName":
                return value
    return "-"


RAW_MODES = ["ping", "mute", "deaf", "bad-utf8", "close"]
WEBSOCKET_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def frame(opcode, payload):
    if len(payload) < 126:
        return bytes([0x80 | opcode, len(payload)]) + payload
    return bytes([0x80 | opcode, 126]) + struct.pack("!H", len(payload)) + payload


async def read_frame(reader):
    """(opcode, payload) of the client's next frame, unmasked."""
    first, second = await reader.readexactly(2)
    length = second & 0x7F
    if length == 126:
        (length,) = struct.unpack("!H", await reader.readexactly(2))
    elif length == 127:
        (length,) = struct.unpack("!Q", await reader.readexactly(8))
    mask = await reader.readexactly(4) if second & 0x80 else b"\0\0\0\0"
    payload = bytearray(await reader.readexactly(length))
    for i in range(length):
        payload[i] ^= mask[i % 4]
    return first & 0x0F, bytes(payload)


async def ping_forever(writer):
    while True:
        writer.write(frame(0x9, b"ping"))
        await asyncio.sleep(0.1)


async def serve_raw(reader, writer, options):
    head = await reader.readuntil(b"\r\n\r\n")
    path = head.split(b" ")[1].decode()
    say("request", path)
    key = re.search(rb"(?im)^Sec-WebSocket-Key: *(\S+)", head).group(1)
    accept = base64.b64encode(hashlib.sha1(key + WEBSOCKET_GUID).digest())
    writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    say("open", path)
    pinger = asyncio.ensure_future(ping_forever(writer)) if options.mode == "ping" else None
    try:
        while True:
            opcode, payload = await read_frame(reader)
            if opcode == 0x1:
                say("recv", payload.decode())
                if options.mode == "bad-utf8":
                    writer.write(frame(0x1, b"\xff\xfe not UTF-8"))
                elif options.mode == "close":
                    writer.write(frame(0x8, struct.pack("!H", options.close_code) + options.close_reason.encode()))
                elif options.mode == "deaf" and json.loads(payload).get("method") == "getSupported":
                    answer = {"jsonrpc": "2.0", "id": json.loads(payload).get("id"), "result": SUPPORTED}
                    writer.write(frame(0x1, json.dumps(answer).encode()))
            elif opcode == 0x8:
                code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 1005
                say("closed", code)
                if options.mode == "deaf":
                    await reader.read()  # never answers; waits for the client to go
                    break
                writer.write(frame(0x8, payload[:2]))
                await writer.drain()
                break
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        if pinger:
            pinger.cancel()
        writer.close()


async def serve_connection(ws, options):
    say("open", ws.path)
    if options.client_ca:
        say("client-cert", client_common_name(ws))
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
    parser.add_argument("--client-ca", help="ask for a client certificate that this CA file vouches for")
    parser.add_argument("--show-authorization", action="store_true")
    parser.add_argument("--mode", choices=["echo", "qoru", "silent"] + RAW_MODES, default="echo")
    parser.add_argument("--close-code", type=int, default=4000)
    parser.add_argument("--close-reason", default="")
    parser.add_argument("--big-supported", type=int, default=0)
    parser.add_argument("--notifications", type=int, default=0)
    parser.add_argument("--drop-after", type=int)
    parser.add_argument("--refuse", action="store_true", help="qoru mode: answer every request with an error")
    options = parser.parse_args()
    global SHOW_AUTHORIZATION
    SHOW_AUTHORIZATION = options.show_authorization

    kwargs = {"create_protocol": LoggingProtocol}
    if options.auth:
        user, password = options.auth.split(":", 1)
        kwargs["create_protocol"] = basic_auth_protocol_factory(
            realm="qoru", credentials=(user, password), create_protocol=LoggingAuthProtocol)
    context = None
    if options.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options.cert, options.key)
        if options.client_ca:
            context.verify_mode = ssl.CERT_REQUIRED
            context.load_verify_locations(options.client_ca)

    async def handler(ws):
        await serve_connection(ws, options)

    if options.mode in RAW_MODES:
        async def raw(reader, writer):
            await serve_raw(reader, writer, options)
        server = await asyncio.start_server(raw, "127.0.0.1", 0)
        say("listening", "ws://127.0.0.1:%d" % server.sockets[0].getsockname()[1])
    elif options.mode == "silent":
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
