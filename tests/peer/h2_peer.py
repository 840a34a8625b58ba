#!/usr/bin/python3
"""An HTTP/2 server over TLS for the retry tests, on python3-h2.

  h2_peer.py MODE CERT KEY

Prints its port, then one line per request ("request CONNECTION STREAM
PATH"). Every request is answered with 200 and "first" (on the first
connection) or "again" (on any later one), but for the second request on
the first connection, which MODE decides:
  refused  RST_STREAM with REFUSED_STREAM; the connection stays
  goaway   GOAWAY whose last stream is the one before, then the end of TCP
  reset    the connection reset (TCP RST), not a byte of an answer
  partial  the answer's HEADERS, then the connection reset
  late     answered as the others, but the first request on the first
           connection is answered last: once two more have come on that
           connection, or 2 s after it came
  goaway-two  the second request unanswered until a third comes, then
           GOAWAY whose last stream is the first, and the end of TCP
Runs until killed; never longer than a minute.
"""

import socket
import ssl
import struct
import sys
import threading
import time

import h2.config
import h2.connection
import h2.errors
import h2.events

MODE, CERT, KEY = sys.argv[1:4]
LOCK = threading.Lock()


def log(*words):
    with LOCK:
        print(*words, flush=True)


def answer(conn, stream, body):
    conn.send_headers(stream, [(":status", "200"), ("content-length", str(len(body)))])
    conn.send_data(stream, body, end_stream=True)


def reset(raw):
    # SO_LINGER with a zero timeout makes close() send RST, not FIN.
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def serve(context, raw, number):
    raw.settimeout(30)
    try:
        tls = context.wrap_socket(raw, server_side=True)
    except (OSError, ssl.SSLError):
        raw.close()
        return
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
    conn.initiate_connection()
    tls.sendall(conn.data_to_send())
    requests = 0
    held = None  # late: the stream answered last, and when its request came
    try:
        while True:
            if held is not None and (requests >= 3 or time.monotonic() - held[1] >= 2):
                answer(conn, held[0], b"first")
                tls.sendall(conn.data_to_send())
                held = None
            tls.settimeout(0.05 if held is not None else 30)
            try:
                data = tls.recv(65536)
            except TimeoutError:
                if held is None:
                    break
                continue
            if not data:
                break
            for event in conn.receive_data(data):
                if not isinstance(event, h2.events.RequestReceived):
                    continue
                requests += 1
                stream = event.stream_id
                log("request", number, stream, dict(event.headers)[":path"])
                if MODE == "late" and number == 0 and requests == 1:
                    held = (stream, time.monotonic())
                elif MODE == "goaway-two" and number == 0 and requests >= 2:
                    if requests == 3:
                        conn.close_connection(error_code=h2.errors.ErrorCodes.NO_ERROR, last_stream_id=1)
                        tls.sendall(conn.data_to_send())
                        return
                elif MODE == "late" or number != 0 or requests != 2:
                    answer(conn, stream, b"first" if number == 0 else b"again")
                elif MODE == "refused":
                    conn.reset_stream(stream, error_code=h2.errors.ErrorCodes.REFUSED_STREAM)
                elif MODE == "goaway":
                    conn.close_connection(error_code=h2.errors.ErrorCodes.NO_ERROR, last_stream_id=stream - 2)
                    tls.sendall(conn.data_to_send())
                    return
                elif MODE == "reset":
                    reset(raw)
                    return
                elif MODE == "partial":
                    conn.send_headers(stream, [(":status", "200"), ("content-length", "5")])
                    tls.sendall(conn.data_to_send())
                    reset(raw)
                    return
            tls.sendall(conn.data_to_send())
    except (OSError, ssl.SSLError, h2.exceptions.ProtocolError):
        pass
    finally:
        tls.close()


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, KEY)
    context.set_alpn_protocols(["h2"])
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.settimeout(60)
    print(listener.getsockname()[1], flush=True)
    number = 0
    while True:
        try:
            raw, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=serve, args=(context, raw, number), daemon=True).start()
        number += 1


main()
