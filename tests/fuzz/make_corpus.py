#!/usr/bin/env python3
"""Writes the seed corpus of the codec fuzzer into corpus/ (small hand-built payloads and frame streams)."""
import pathlib
import struct

def u32(n): return struct.pack("<I", n)
def u64(n): return struct.pack("<Q", n)
def text(s): b = s.encode(); return u64(len(b)) + b
def some(b): return b"\x01" + b
NONE = b"\x00"
def frame(payload): return struct.pack(">Q", len(payload)) + payload
def access(m, d): return text(m) + text(d)

SEEDS = {
    "ping-no-id": NONE + u32(8),
    "ping-id-7": some(text("7")) + u32(8),
    "backup-size-reply": some(text("ab")) + u32(7) + u32(1) + struct.pack("<q", 1024),
    "remove-backup-error": NONE + u32(3) + u32(0) + NONE,
    "backup-size-request": NONE + u32(4) + access("m", "d") + b"\x01",
    "auth-answer": some(text("")) + u32(0) + u32(1) + struct.pack("<i", -1),
    "create-endpoint-v2": some(text("id")) + u32(10) + access("mod", "dir") + text("user") + text("pw") + text("dev"),
    "get-alc-request": NONE + u32(7) + access("m", "d") + u64(2) + text("a/b") + text("ü"),
    "list-backup-reply": NONE + u32(4) + u32(1) + u64(2) + u32(0) + text("dir") + u32(1) + text("file"),
    "storage-info-reply": NONE + u32(5) + u32(1) + some(text("1G")) + NONE + some(text("9G")) + NONE + NONE,
    "get-alc-reply": NONE + u32(6) + u32(1) + u64(1) + text("a") + text("acl"),
    "auth-v2": NONE + u32(10) + struct.pack("<H", 2) + text("node") + text("secret"),
    "error-with-text": NONE + u32(1) + u32(0) + some(text("no such file")),
    "stream-two-frames": frame(NONE + u32(8)) + frame(NONE + u32(9)),
    "stream-bad-then-good": frame(b"") + frame(NONE + u32(6)),
    "stream-partial": frame(NONE + u32(8))[:10],
}

out = pathlib.Path(__file__).resolve().parent / "corpus"
out.mkdir(exist_ok=True)
for name, data in SEEDS.items():
    (out / name).write_bytes(data)
