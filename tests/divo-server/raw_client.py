#!/usr/bin/env python3
"""A streaming client written against the wire: the message server's text
protocol over TCP, and the streaming records made and read by protoc.

usage: raw_client.py HOST:PORT PROTO_FILE CLUSTER_ID
Prints one JSON object with what the server answered."""
import json
import os
import socket
import subprocess
import sys

addr, proto, cluster = sys.argv[1], sys.argv[2], sys.argv[3]
host, port = addr.rsplit(":", 1)
proto_dir, proto_name = os.path.split(proto)


def encode(msg, text):
    return subprocess.run(["protoc", "-I", proto_dir, "--encode=pb." + msg, proto_name],
                          input=text.encode(), capture_output=True, check=True, cwd=proto_dir).stdout


def decode(msg, data):
    out = subprocess.run(["protoc", "-I", proto_dir, "--decode=pb." + msg, proto_name],
                         input=data, capture_output=True, check=True, cwd=proto_dir).stdout.decode()
    fields = {}
    for line in out.splitlines():
        k, _, v = line.partition(": ")
        v = v.strip()
        if v.startswith('"'):
            v = bytes(v[1:-1], "utf-8").decode("unicode_escape")
        fields[k.strip()] = v
    return fields


class Wire:
    def __init__(self):
        self.s = socket.create_connection((host, int(port)), timeout=10)
        self.buf = b""
        info = self.line()
        assert info.startswith(b"INFO "), info
        self.s.sendall(b'CONNECT {"verbose":false,"pedantic":false}\r\nPING\r\n')
        while self.line() != b"PONG":
            pass
        self.sid = 0
        self.stash = []  # messages that arrived while waiting for a reply

    def line(self):
        while b"\r\n" not in self.buf:
            chunk = self.s.recv(65536)
            if not chunk:
                raise EOFError("closed")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def payload(self, n):
        while len(self.buf) < n + 2:
            self.buf += self.s.recv(65536)
        data, self.buf = self.buf[:n], self.buf[n + 2:]
        return data

    def sub(self, subject):
        self.sid += 1
        self.s.sendall(b"SUB %s %d\r\n" % (subject.encode(), self.sid))
        return self.sid

    def pub(self, subject, data, reply=""):
        head = "PUB %s %s%d\r\n" % (subject, reply + " " if reply else "", len(data))
        self.s.sendall(head.encode() + data + b"\r\n")

    def next_msg(self):
        if self.stash:
            return self.stash.pop(0)
        while True:
            line = self.line()
            if line == b"PING":
                self.s.sendall(b"PONG\r\n")
                continue
            if line.startswith(b"MSG "):
                parts = line.split(b" ")
                data = self.payload(int(parts[-1]))
                return parts[1].decode(), data
            # +OK, PONG and INFO updates are skipped

    def request(self, subject, data, reply):
        self.pub(subject, data, reply)
        held = []
        while True:
            subj, msg = self.next_msg()
            if subj == reply:
                self.stash = held + self.stash
                return msg
            held.append((subj, msg))


w = Wire()
w.sub("py.reply.>")
w.sub("py.deliver")
result = {}

conn = decode("ConnectResponse", w.request(
    "_DIVO.discover." + cluster,
    encode("ConnectRequest", 'clientID: "py" heartbeatInbox: "py.hb" protocol: 1'), "py.reply.1"))
result["connect"] = conn

bad = decode("SubscriptionResponse", w.request(
    conn["subRequests"],
    encode("SubscriptionRequest", 'clientID: "py" subject: "raw.ch" inbox: "py.*" maxInFlight: 10 ackWaitInSecs: 30'),
    "py.reply.2"))
result["bad_sub"] = bad.get("error", "")

sub = decode("SubscriptionResponse", w.request(
    conn["subRequests"],
    encode("SubscriptionRequest", 'clientID: "py" subject: "raw.ch" inbox: "py.deliver" maxInFlight: 10 '
                                  'ackWaitInSecs: 30 durableName: "pyd" startPosition: First'), "py.reply.3"))
result["sub_error"] = sub.get("error", "")
result["ack_inbox"] = sub.get("ackInbox", "")

ack = decode("PubAck", w.request(
    conn["pubPrefix"] + ".raw.ch",
    encode("PubMsg", 'clientID: "py" guid: "g1" subject: "raw.ch" data: "hello"'), "py.reply.4"))
result["pub_ack"] = ack

subj, data = w.next_msg()
while subj != "py.deliver":
    subj, data = w.next_msg()
msg = decode("MsgProto", data)
result["delivered"] = {"sequence": msg.get("sequence"), "data": msg.get("data"), "subject": msg.get("subject")}
w.pub(result["ack_inbox"], encode("Ack", 'subject: "raw.ch" sequence: %s' % msg["sequence"]))

# The acknowledgement just sent is handled before the close.
subclose = decode("SubscriptionResponse", w.request(
    conn["subCloseRequests"],
    encode("UnsubscribeRequest", 'clientID: "py" subject: "raw.ch" inbox: "%s"' % result["ack_inbox"]),
    "py.reply.5"))
result["subclose_error"] = subclose.get("error", "")

close = decode("CloseResponse", w.request(
    conn["closeRequests"], encode("CloseRequest", 'clientID: "py"'), "py.reply.6"))
result["close_error"] = close.get("error", "")
print(json.dumps(result))
