"""The write log of cairnvault-write-log-fs, and the disk images of the cuts through it.

The log (its format is in write_log_fs.cc) is a list of records in the order they completed: writes and
zeroed ranges (which change the disk), flushes (which make what came before durable) and marks (which say
what the test or the daemon had done by then). A cut is a moment of the run at which the power went:

  plain     the disk holds every write that completed before the cut, nothing after it;
  volatile  the disk's cache was lost too: it holds only the writes before the last flush before the cut.

Either way the disk is one of the log's prefixes of writes (an image state, `writes` = how many writes were
applied), and what had happened by the cut is a prefix of its marks (`marks` = how many). A state is judged
once, with a fresh daemon on its disk; what that finds is then held against every mark prefix that goes
with the state.
"""

import ctypes
import dataclasses
import mmap
import os
import struct
import subprocess

HEADER = b"cairnvault write log 1\n"
_libc = ctypes.CDLL(None, use_errno=True)
_PUNCH_HOLE = 0x03  # FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE: the range reads as zeros


@dataclasses.dataclass(frozen=True)
class Mark:
    index: int  # the mark's place among the marks
    position: int  # how many writes, zeroings and flushes came before it
    writes: int  # how many of them were writes or zeroings
    text: str


class WriteLog:
    """A parsed log: the disk records (writes, zeroings and flushes) and the marks between them."""

    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self._data = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        if not self._data[:len(HEADER)] == HEADER:
            raise ValueError(f"{path} is not a write log")
        # ("W", offset, length, where the bytes are in the log), ("Z", offset, length), ("F",)
        self.records = []
        self.marks = []
        self._parse()

    def _parse(self):
        data, at, writes = self._data, len(HEADER), 0
        while at < len(data):
            kind = data[at:at + 1]
            at += 1
            if kind == b"W":
                offset, length = struct.unpack_from("<QI", data, at)
                at += 12
                self.records.append(("W", offset, length, at))
                at += length
                writes += 1
            elif kind == b"Z":
                offset, length = struct.unpack_from("<QQ", data, at)
                at += 16
                self.records.append(("Z", offset, length))
                writes += 1
            elif kind == b"F":
                at += 1
                self.records.append(("F",))
            elif kind == b"M":
                (length,) = struct.unpack_from("<I", data, at)
                at += 4
                text = bytes(data[at:at + length]).decode("utf-8", "replace")
                at += length
                self.marks.append(Mark(len(self.marks), len(self.records), writes, text))
            else:
                raise ValueError(f"{self.path}: unknown record {kind!r} at byte {at - 1} (a log cut short?)")
            if at > len(data):
                raise ValueError(f"{self.path}: the last record is cut short")

    @property
    def write_count(self):
        return sum(1 for r in self.records if r[0] != "F")

    def flushed_writes(self):
        """For each position (0 to the number of records): how many writes the disk held at the last flush
        among the records before it, that is, what a disk that lost its cache there still holds."""
        flushed, writes, last = [0], 0, 0
        for record in self.records:
            if record[0] == "F":
                last = writes
            else:
                writes += 1
            flushed.append(last)
        return flushed

    def build_image(self, base, target, writes):
        """`target`: a sparse copy of the image `base` with the log's first `writes` writes and zeroings
        applied."""
        subprocess.run(["cp", "--sparse=always", str(base), str(target)], check=True)
        fd = os.open(target, os.O_WRONLY)
        try:
            applied = 0
            for record in self.records:
                if applied == writes:
                    break
                if record[0] == "W":
                    _, offset, length, at = record
                    os.pwrite(fd, self._data[at:at + length], offset)
                elif record[0] == "Z":
                    _, offset, length = record
                    if _libc.fallocate(fd, _PUNCH_HOLE, ctypes.c_int64(offset), ctypes.c_int64(length)) != 0:
                        raise OSError(ctypes.get_errno(), f"{target}: a range cannot be zeroed")
                else:
                    continue
                applied += 1
        finally:
            os.close(fd)



@dataclasses.dataclass(frozen=True)
class Cut:
    writes: int  # the image state: how many writes and zeroings the disk holds
    marks: int  # how many marks came before the cut
    model: str  # "plain" or "volatile"
    position: int  # where the power went: before this many records of the log


def every_cut(log):
    """Every distinct cut of the log, both models: for each place between two records, each mark prefix
    that ends there (marks logged together are cut between too)."""
    cuts = {}
    marks_at = {}  # position -> the mark counts that end at it
    for mark in log.marks:
        marks_at.setdefault(mark.position, []).append(mark.index + 1)
    marks_before, writes, last_flush_writes = 0, 0, 0
    for position in range(len(log.records) + 1):
        counts = [marks_before] + marks_at.get(position, [])
        for count in counts:
            cuts.setdefault((writes, count, "plain"), Cut(writes, count, "plain", position))
            if last_flush_writes != writes:
                cuts.setdefault((last_flush_writes, count, "volatile"),
                                Cut(last_flush_writes, count, "volatile", position))
        marks_before = counts[-1]
        if position < len(log.records):
            if log.records[position][0] == "F":
                last_flush_writes = writes
            else:
                writes += 1
    return list(cuts.values())


def chosen_states(log, cuts, how, extra):
    """The image states to judge:
      all      every one (every cut of the run);
      flushes  the disk at every flush and at every mark (every volatile cut, and every plain cut at a mark);
      sample   the disk at each mark (the test's: requests sent, replies received, backups freed; the daemon's:
               each sync, rename, unlink, mkdir), both as the cut there leaves it and as a lost cache leaves it
               (the disk at the flush before the mark), the end of the run, and `extra` more flush states spread
               evenly over the run."""
    if how == "all":
        return sorted({c.writes for c in cuts})
    flush_states = sorted({c.writes for c in cuts if c.model == "volatile"} | {0})
    if how == "flushes":
        return sorted(set(flush_states) | {m.writes for m in log.marks} | {log.write_count})
    if how != "sample":
        raise ValueError(f"unknown choice of cuts {how!r} (all, flushes or sample)")
    flushed = log.flushed_writes()
    chosen = {log.write_count}
    for mark in log.marks:
        chosen |= {mark.writes, flushed[mark.position]}
    rest = [s for s in flush_states if s not in chosen]
    if rest and extra:
        step = len(rest) / extra
        chosen |= {rest[int(i * step)] for i in range(min(extra, len(rest)))}
    return sorted(chosen)
