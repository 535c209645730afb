#!/usr/bin/env python3
"""TLS peers for the black-box tests, on Python's ssl module.

client: connects, sends a message, reads the reply and prints one JSON line of what it saw (the
server's certificate as hexadecimal DER among it); with
--resume, connects again that many times with the first connection's session (by ticket, or by
session id from the server's cache with --no-tickets); with --split-pause,
sends its message's record in two parts with that many seconds between them.
server: listens on an ephemeral port (printing "ready PORT"), echoes every connection and prints one
JSON line per connection with the server name the client offered and the client certificate's name.
"""
import argparse
import json
import socket
import ssl
import sys
import time

VERSIONS = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}


def client(args):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if args.cert:
        ctx.load_cert_chain(args.cert, args.key)
    if args.max_version:
        ctx.maximum_version = VERSIONS[args.max_version]
    if args.ciphers:
        ctx.set_ciphers(args.ciphers)
    if args.alpn:
        ctx.set_alpn_protocols(args.alpn.split(","))
    if args.no_tickets:
        ctx.options |= ssl.OP_NO_TICKET
    seen = {"handshake": False, "reply": ""}
    session = None
    try:
        for attempt in range(1 + args.resume):
            with socket.create_connection(("127.0.0.1", args.port), timeout=10) as raw:
                with ctx.wrap_socket(raw, server_hostname=args.name or None, session=session) as tls:
                    seen.update(handshake=True, version=tls.version(), cipher=tls.cipher()[0],
                                alpn=tls.selected_alpn_protocol(), served=tls.getpeercert(True).hex())
                    if attempt:
                        seen.setdefault("resumed", []).append(tls.session_reused)
                    tls.sendall(args.send.encode())
                    reply = b""
                    # A TLS 1.3 server refuses a client certificate after the client's handshake is
                    # done: the refusal shows here, as a failed read. The session's tickets come here too.
                    while len(reply) < len(args.send):
                        chunk = tls.recv(65536)
                        if not chunk:
                            break
                        reply += chunk
                    seen["reply"] = reply.decode(errors="replace")
                    session = session or tls.session
                    if args.no_tickets:
                        # A server drops from its cache the session of a connection that ends without
                        # close_notify.
                        tls.unwrap()
    except (OSError, ssl.SSLError) as e:
        seen["error"] = str(e)
    print(json.dumps(seen), flush=True)


def split_client(args):
    """The client's message as one record whose second part comes after a pause: the library on the
    socket objects gives no hold of records, so this one drives its TLS through memory."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    seen = {"handshake": False, "reply": ""}
    try:
        with socket.create_connection(("127.0.0.1", args.port), timeout=10) as raw:
            def pump():
                raw.sendall(outgoing.read())
                data = raw.recv(65536)
                if not data:
                    raise OSError("the tunnel closed the connection")
                incoming.write(data)
            while True:
                try:
                    tls.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    pump()
            raw.sendall(outgoing.read())
            seen["handshake"] = True
            tls.write(args.send.encode())
            record = outgoing.read()
            raw.sendall(record[:10])
            time.sleep(args.split_pause)
            raw.sendall(record[10:])
            reply = b""
            while len(reply) < len(args.send):
                try:
                    reply += tls.read(65536)
                except ssl.SSLWantReadError:
                    pump()
            seen["reply"] = reply.decode(errors="replace")
    except (OSError, ssl.SSLError) as e:
        seen["error"] = str(e)
    print(json.dumps(seen), flush=True)


def server(args):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    if args.ca:
        ctx.load_verify_locations(args.ca)
        ctx.verify_mode = ssl.CERT_REQUIRED
    # Connections are served one after the other, so the name offered last is this connection's.
    offered = {}
    ctx.sni_callback = lambda _sock, name, _ctx: offered.update(name=name)
    with socket.create_server(("127.0.0.1", 0)) as listener:
        print("ready", listener.getsockname()[1], flush=True)
        while True:
            raw, _ = listener.accept()
            raw.settimeout(10)
            seen = {"handshake": False}
            offered.clear()
            try:
                with ctx.wrap_socket(raw, server_side=True) as tls:
                    peer = tls.getpeercert()
                    seen.update(handshake=True, name=offered.get("name"),
                                peer=dict(x[0] for x in peer["subject"])["commonName"] if peer else None)
                    while True:
                        data = tls.recv(65536)
                        if not data:
                            break
                        tls.sendall(data)
            except (OSError, ssl.SSLError) as e:
                seen["error"] = str(e)
            print(json.dumps(seen), flush=True)


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="role", required=True)
    c = sub.add_parser("client")
    c.add_argument("--port", type=int, required=True)
    c.add_argument("--cert")
    c.add_argument("--key")
    c.add_argument("--name")
    c.add_argument("--max-version")
    c.add_argument("--ciphers")
    c.add_argument("--alpn")
    c.add_argument("--send", default="ping")
    c.add_argument("--resume", type=int, default=0, help="connect this many times more, resuming the session")
    c.add_argument("--no-tickets", action="store_true", help="resume by session id, the server's cache")
    c.add_argument("--split-pause", type=float, help="seconds between the two parts of the message's record")
    s = sub.add_parser("server")
    s.add_argument("--cert", required=True)
    s.add_argument("--key", required=True)
    s.add_argument("--ca")
    args = parser.parse_args()
    if args.role == "server":
        server(args)
    elif args.split_pause is not None:
        split_client(args)
    else:
        client(args)


if __name__ == "__main__":
    sys.exit(main())
