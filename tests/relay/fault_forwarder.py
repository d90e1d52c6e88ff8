#!/usr/bin/env python3
"""A relay-side forwarder that sends the faults of a real network.

It stands where the engine dials its relay: plain TCP on --plain-port and,
with --cert/--key, TLS on --tls-port (terminated here with OpenSSL through
Python's ssl module; --tls12 caps it at TLS 1.2). Every connection is
forwarded as plain TCP to --upstream (relay.js's WebSocket port), until the
fault armed in --fault-file strikes it.

The fault file holds one JSON object, read again whenever it changes:

    {"fault": "none"}
    {"fault": F, "trigger": "down" | "up" | "idle", "at": N, "new_only": false}

- trigger "down": once N more bytes have gone from the relay to the engine
  (counted in plaintext, from when the fault was armed or the connection
  accepted, whichever is later); "up": the same, from the engine to the
  relay; "idle": once the connection, its upgrade answered, has carried
  nothing for N ms.
- new_only: only connections accepted after the fault was armed.
- F, what the engine's side of the connection gets:
    rst           a TCP reset
    fin           the end of the stream, with no close_notify
    close_notify  TLS: close_notify, then the end of the stream
    alert         TLS: a fatal alert (OpenSSL's answer to a record it
                  cannot open, made here on purpose), then the end of the
                  stream, as a TLS peer closes after one
    bitflip       TLS: the next record with one bit of its body flipped
    oversize      TLS: a record header announcing 2^14+257 bytes, and them
    badtype       TLS: a record of the handshake type after the handshake
    stall         nothing more either way; what the engine sends is read
                  and dropped
    midframe      half of a WebSocket frame, then the end of the stream
                  (after close_notify on TLS)
  Each connection takes a fault once; after it the forwarder sends the
  engine nothing more and waits for the engine to close its side.

Events go to --events, one JSON line each: {"conn": id, "event": E, ...}
with E one of accepted, faulted, engine_closed (the engine closed or reset
its side), closed (the forwarder let go of the connection). It prints
"forwarder ready" once listening. It connects only to --upstream.
"""
import argparse
import json
import os
import select
import socket
import ssl
import struct
import threading
import time

RECORD_APPLICATION_DATA = 0x17
RECORD_HANDSHAKE = 0x16
RECORD_HEADER_LENGTH = 5
TLS_MAX_PLAINTEXT = 1 << 14


class FaultBoard:
    """The armed fault, read again from its file when the file changes."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.stamp = None
        self.armed = {'fault': 'none'}
        self.armed_at = 0.0
        self.generation = 0

    def current(self):
        with self.lock:
            try:
                st = os.stat(self.path)
                stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
            except FileNotFoundError:
                stamp = None
            if stamp != self.stamp:
                self.stamp = stamp
                try:
                    self.armed = json.load(open(self.path)) if stamp else {'fault': 'none'}
                except ValueError:
                    self.armed = {'fault': 'none'}
                self.armed_at = time.monotonic()
                self.generation += 1
            return self.armed, self.armed_at, self.generation


class Events:
    def __init__(self, path):
        self.file = open(path, 'a', buffering=1)
        self.lock = threading.Lock()

    def write(self, conn, event, **extra):
        with self.lock:
            self.file.write(json.dumps(dict(conn=conn, event=event, at=time.time(), **extra)) + '\n')


class WsFrameTracker:
    """Follows the WebSocket frames of the relay's side (after the HTTP
    answer), to cut one in its middle."""

    def __init__(self):
        self.in_http = True
        self.http_tail = b''
        self.header = b''
        self.payload_left = 0

    def _header_size(self):
        if len(self.header) < 2:
            return None
        n = 2 + (4 if self.header[1] & 0x80 else 0)
        size7 = self.header[1] & 0x7F
        n += 2 if size7 == 126 else 8 if size7 == 127 else 0
        return n

    def _payload_size(self):
        size7 = self.header[1] & 0x7F
        if size7 == 126:
            return struct.unpack('>H', self.header[2:4])[0]
        if size7 == 127:
            return struct.unpack('>Q', self.header[2:10])[0]
        return size7

    def cut(self, data):
        """Walks `data`; returns the offset just after the first payload
        byte of a frame that still has at least one more byte after it in
        the stream, or None when `data` holds no such place."""
        i = 0
        while i < len(data):
            if self.in_http:
                joined = self.http_tail + data[i:]
                end = joined.find(b'\r\n\r\n')
                if end < 0:
                    self.http_tail = joined[-3:]
                    return None
                i += end + 4 - len(self.http_tail)
                self.in_http = False
                continue
            if self.payload_left == 0:
                self.header += data[i:i + 1]
                i += 1
                size = self._header_size()
                if size is not None and len(self.header) == size:
                    self.payload_left = self._payload_size()
                    self.header = b''
                continue
            if self.payload_left >= 2:
                return i + 1
            take = min(self.payload_left, len(data) - i)
            self.payload_left -= take
            i += take
        return None


class WholeRecords:
    """Cuts the engine's TLS stream after its last whole record, so that
    the TLS state here is always between two of the engine's records: a
    record of our own put in after them is read as the next record."""

    def __init__(self):
        self.tail = b''

    def take(self, data):
        """The whole records of what has come so far; the rest is kept."""
        self.tail += data
        end = 0
        while len(self.tail) - end >= RECORD_HEADER_LENGTH:
            size = RECORD_HEADER_LENGTH + struct.unpack('>H', self.tail[end + 3:end + 5])[0]
            if len(self.tail) - end < size:
                break
            end += size
        whole, self.tail = self.tail[:end], self.tail[end:]
        return whole


class Connection:
    def __init__(self, cid, engine, tls_context, board, events, upstream):
        self.cid = cid
        self.engine = engine
        self.board = board
        self.events = events
        self.upstream_address = upstream
        self.upstream = None
        self.tls = None
        self.incoming = self.outgoing = None
        if tls_context is not None:
            self.incoming = ssl.MemoryBIO()
            self.outgoing = ssl.MemoryBIO()
            self.tls = tls_context.wrap_bio(self.incoming, self.outgoing, server_side=True)
        self.records = WholeRecords()
        self.accepted_at = time.monotonic()
        self.generation = None
        self.armed = {'fault': 'none'}
        self.down = self.up = 0
        self.last_activity = time.monotonic()
        self.upgraded = False
        self.faulted = False
        self.frames = WsFrameTracker()
        self.cutting = False

    # -- the engine's side ------------------------------------------------
    def send_engine(self, data):
        if data:
            self.engine.sendall(data)

    def flush_tls(self):
        if self.tls is not None:
            self.send_engine(self.outgoing.read())

    def send_plain(self, data):
        if self.tls is None:
            self.send_engine(data)
            return
        for at in range(0, len(data), TLS_MAX_PLAINTEXT):
            self.tls.write(data[at:at + TLS_MAX_PLAINTEXT])
        self.flush_tls()

    def handshake(self):
        if self.tls is None:
            return True
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                self.tls.do_handshake()
                self.flush_tls()
                return True
            except ssl.SSLWantReadError:
                self.flush_tls()
                r, _, _ = select.select([self.engine], [], [], 1)
                if r:
                    data = self.engine.recv(65536)
                    if not data:
                        return False
                    self.incoming.write(self.records.take(data))
            except (ssl.SSLError, OSError):
                self.flush_tls()
                return False
        return False

    # -- the armed fault --------------------------------------------------
    def refresh_fault(self):
        armed, armed_at, generation = self.board.current()
        if generation != self.generation:
            self.generation = generation
            self.armed = armed
            if armed.get('new_only') and armed_at > self.accepted_at:
                self.armed = {'fault': 'none'}
            self.down = self.up = 0

    def fault_due(self, direction, n):
        """How many of the next n bytes in `direction` still go before the
        fault strikes, or None when it does not strike within them."""
        armed = self.armed
        if self.faulted or armed.get('fault', 'none') == 'none' or armed.get('trigger') != direction:
            return None
        counted = self.down if direction == 'down' else self.up
        at = int(armed.get('at', 0))
        if counted + n < at:
            return None
        return max(0, at - counted)

    def idle_fault_due(self):
        armed = self.armed
        return (not self.faulted and self.upgraded and armed.get('trigger') == 'idle'
                and armed.get('fault', 'none') != 'none'
                and (time.monotonic() - self.last_activity) * 1000 >= int(armed.get('at', 0)))

    def strike(self, pending_down=b''):
        """Sends the armed fault to the engine; returns False when the
        connection is over at once (a reset)."""
        fault = self.armed['fault']
        self.faulted = True
        self.events.write(self.cid, 'faulted', fault=fault, down=self.down, up=self.up)
        if self.upstream is not None:
            self.upstream.close()
            self.upstream = None
        if fault == 'rst':
            self.engine.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
            self.engine.close()
            return False
        if fault == 'fin':
            self.engine.shutdown(socket.SHUT_WR)
        elif fault == 'close_notify':
            self.close_notify()
        elif fault == 'alert':
            # A record that no key opens: OpenSSL answers with a fatal alert.
            self.incoming.write(bytes([RECORD_APPLICATION_DATA, 3, 3, 0, 32]) + os.urandom(32))
            try:
                self.tls.read(1)
            except ssl.SSLError:
                pass
            self.flush_tls()
            self.engine.shutdown(socket.SHUT_WR)
        elif fault == 'bitflip':
            self.tls.write(pending_down or os.urandom(64))
            record = bytearray(self.outgoing.read())
            record[5 + 8] ^= 0x10
            self.send_engine(bytes(record))
        elif fault == 'oversize':
            size = TLS_MAX_PLAINTEXT + 257
            self.send_engine(bytes([RECORD_APPLICATION_DATA, 3, 3]) + struct.pack('>H', size) + os.urandom(size))
        elif fault == 'badtype':
            self.send_engine(bytes([RECORD_HANDSHAKE, 3, 3, 0, 20]) + os.urandom(20))
        elif fault == 'midframe':
            self.send_plain(pending_down)
            if self.tls is not None:
                self.close_notify()
            else:
                self.engine.shutdown(socket.SHUT_WR)
        # stall: nothing at all.
        return True

    def close_notify(self):
        try:
            self.tls.unwrap()
        except ssl.SSLError:
            pass
        self.flush_tls()
        self.engine.shutdown(socket.SHUT_WR)

    # -- forwarding -------------------------------------------------------
    def relay_down(self, data):
        """Forwards the relay's bytes, striking the fault where it falls."""
        if not self.upgraded and b'\r\n\r\n' in data:
            self.upgraded = True
        if self.cutting:
            at = self.frames.cut(data)
            if at is None:
                self.send_plain(data)
                return True
            return self.strike(data[:at])
        due = self.fault_due('down', len(data))
        if due is None:
            self.frames.cut(data)  # keeps the frame tracker in step
            self.down += len(data)
            self.send_plain(data)
            return True
        head, rest = data[:due], data[due:]
        self.frames.cut(head)
        self.down += len(head)
        if self.armed['fault'] == 'midframe':
            self.send_plain(head)
            self.cutting = True
            return self.relay_down(rest) if rest else True
        if self.armed['fault'] == 'bitflip':
            self.send_plain(head)
            return self.strike(rest)
        self.send_plain(head)
        return self.strike()

    def relay_up(self, data):
        due = self.fault_due('up', len(data))
        if due is None:
            self.up += len(data)
            self.upstream.sendall(data)
            return True
        if due:
            self.upstream.sendall(data[:due])
        self.up += due
        if self.armed['fault'] == 'midframe':
            # The next frame from the relay is the one cut.
            self.upstream.sendall(data[due:])
            self.cutting = True
            return True
        return self.strike()

    def read_engine(self):
        """What the engine sent, as plaintext; None at its end."""
        try:
            data = self.engine.recv(65536)
        except OSError:
            return None
        if not data:
            return None
        if self.tls is None:
            return data
        if self.faulted:
            return b''  # the TLS state is left where the fault put it
        self.incoming.write(self.records.take(data))
        return self.read_tls_plaintext()

    def read_tls_plaintext(self):
        """The plaintext of every whole record taken in so far; None at
        the end of the engine's stream."""
        plain = b''
        while True:
            try:
                chunk = self.tls.read(65536)
            except ssl.SSLWantReadError:
                break
            except ssl.SSLZeroReturnError:
                return plain or None
            except ssl.SSLError:
                self.flush_tls()
                return plain or None
            if not chunk:
                break
            plain += chunk
        self.flush_tls()
        return plain

    def run(self):
        self.events.write(self.cid, 'accepted', tls=self.tls is not None)
        try:
            if not self.handshake():
                self.events.write(self.cid, 'engine_closed', during='handshake')
                return
            self.upstream = socket.create_connection(self.upstream_address)
            self.upstream.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if self.tls is not None:
                # Records that came with the end of the handshake.
                early = self.read_tls_plaintext()
                if early is None:
                    self.events.write(self.cid, 'engine_closed')
                    return
                if early:
                    self.relay_up(early)
            self.pump()
        except OSError as e:
            self.events.write(self.cid, 'engine_closed', error=str(e))
        finally:
            for s in (self.engine, self.upstream):
                try:
                    if s is not None:
                        s.close()
                except OSError:
                    pass
            self.events.write(self.cid, 'closed')

    def pump(self):
        while True:
            self.refresh_fault()
            if self.idle_fault_due():
                if not self.strike():
                    return
            waiting = [self.engine] + ([self.upstream] if self.upstream is not None else [])
            readable, _, _ = select.select(waiting, [], [], 0.05)
            if self.engine in readable:
                data = self.read_engine()
                if data is None:
                    self.events.write(self.cid, 'engine_closed')
                    return
                if data and not self.faulted:
                    self.last_activity = time.monotonic()
                    if not self.relay_up(data):
                        return
            if self.upstream is not None and self.upstream in readable:
                data = self.upstream.recv(65536)
                if not data:
                    # The relay ended the tunnel: the engine gets a clean end.
                    if self.tls is not None:
                        self.close_notify()
                    else:
                        self.engine.shutdown(socket.SHUT_WR)
                    self.upstream.close()
                    self.upstream = None
                    continue
                self.last_activity = time.monotonic()
                if not self.relay_down(data):
                    return


def tls_context(args):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    if args.tls12:
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    return ctx


def serve(listener, context, board, events, upstream, counter):
    while True:
        engine, _ = listener.accept()
        engine.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with counter['lock']:
            counter['next'] += 1
            cid = counter['next']
        conn = Connection(cid, engine, context, board, events, upstream)
        threading.Thread(target=conn.run, daemon=True).start()


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--bind', required=True)
    p.add_argument('--plain-port', type=int)
    p.add_argument('--tls-port', type=int)
    p.add_argument('--cert')
    p.add_argument('--key')
    p.add_argument('--tls12', action='store_true')
    p.add_argument('--upstream', required=True, help='host:port of the WebSocket relay')
    p.add_argument('--fault-file', required=True)
    p.add_argument('--events', required=True)
    args = p.parse_args()
    host, port = args.upstream.rsplit(':', 1)
    upstream = (host, int(port))
    board = FaultBoard(args.fault_file)
    events = Events(args.events)
    counter = {'lock': threading.Lock(), 'next': 0}
    servers = []
    if args.plain_port:
        servers.append((args.plain_port, None))
    if args.tls_port:
        servers.append((args.tls_port, tls_context(args)))
    for port_number, context in servers:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((args.bind, port_number))
        listener.listen(128)
        threading.Thread(target=serve, args=(listener, context, board, events, upstream, counter),
                         daemon=True).start()
    print('forwarder ready', flush=True)
    while True:
        time.sleep(3600)


if __name__ == '__main__':
    main()
