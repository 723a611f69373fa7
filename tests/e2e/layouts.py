"""The disk layouts operators use for backups, made for real: ext4, XFS and btrfs in loop images and a mergerfs
pool over two of them, under a session's workspace, mounted inside the test process's own mount namespace (enter
one first: test_removal_mounts.enter_a_mount_namespace_of_its_own). Needs root, mkfs.ext4, mkfs.xfs, mkfs.btrfs,
btrfs, xfs_io, mergerfs and rsync (scripts/install-deps).

    disks = Disks(s)                       # s a harness Session, not started yet
    placed = LAYOUTS["mergerfs pool"](disks)
    s.backup_dir = placed.backup_dir       # before s.start()
    s.start(); placed.fill()               # a full disk is filled once the daemon runs

Each builder of LAYOUTS, REFUSED_LAYOUTS (and customer_volume, for the unmounted volume) makes backup_dir and
the module MODULE holding the backup BACKUP (BACKUP_FILES files of random bytes, BACKUP_BYTES in all, in four
directories) and KEPT, a small backup beside it, and gives a Placed:

  ext4 full of blocks    backup_dir on ext4 that a root rsync fills to its last block (root's reserve
                         included): no new directory and no byte of a file fits
  ext4 full of inodes    the same with no free inode (an ext4 made with few)
  mergerfs pool          backup_dir on a mergerfs pool (its default options and policies) over two ext4
                         branches; the module and the backup's four directories are on both branches, half of
                         the files on each
  customer's volume      an ext4 of its own mounted at backup_dir/MODULE
  bind of another disk   a directory of another ext4 bind-mounted at backup_dir/MODULE
  bind of the same disk  a directory of backup_dir's own disk bind-mounted at backup_dir/MODULE
  btrfs subvolume        backup_dir on btrfs, the module a subvolume, the backups plain directories
  XFS projects           backup_dir on XFS in project 1 with the inherit flag, the module in project 2 with it
                         (ids set with xfs_io; this kernel enforces no quota)
and, refused:
  btrfs read-only snapshot   the backup a read-only snapshot of a subvolume beside it
  mounted backup             the backup itself the mount point of an ext4 of its own

A rename can leave none of them: not a mount (a bind mount of the same disk counts), a btrfs subvolume, an XFS
project whose directory has the inherit flag, a pool's branch (mergerfs answers RENAME_NOREPLACE with EINVAL).

Disks unmounts everything below its directory, the last mounted first, once the session's processes have ended
and before its workspace goes (Session.on_stop), whether the test passed or not; `mount -o loop` lets each loop
device go with its file system. When a test is killed with the processes it started (as ctest does at its
timeout), the mounts go with the last process of the namespace, and their loop devices with them; mergerfs ends
with the test process whatever kills it.
"""

import ctypes
import errno
import os
import pathlib
import re
import stat
import subprocess
import unittest

from harness import TIMEOUT, poll_until

MODULE, BACKUP, KEPT, INCOMING = "m", "b", "keep", "incoming"
BACKUP_TAG = "backup"  # BACKUP's files are named BACKUP_TAG-NN, a name found nowhere else
BACKUP_FILES, FILE_BYTES = 48, 64 * 1024
BACKUP_BYTES = BACKUP_FILES * FILE_BYTES
NODE_PREFIX = ".cairnvault-"  # the start of every name the node keeps for itself in a module
VOLUME_MARKER = ".cairnvault-volume-id"  # the node's mark on a module that is a file system of its own
HIDDEN = re.compile(r"\.cairnvault-removed-[0-9a-f]{16}")

_libc = ctypes.CDLL(None, use_errno=True)


def run(*args):
    """Runs a command; AssertionError with its output when it fails."""
    done = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=10 * TIMEOUT)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, args))} failed ({done.returncode}): {done.stderr.strip()}")
    return done.stdout


def write_tree(root, tag, files, size, first=0):
    """Files `tag`-NN of `size` random bytes, numbered from `first`, in the directories d0 to d3 of `root`."""
    for i in range(first, first + files):
        directory = pathlib.Path(root) / f"d{i % 4}"
        directory.mkdir(parents=True, exist_ok=True)
        (directory / f"{tag}-{i:02}").write_bytes(os.urandom(size))


def write_backups(module_dir, room=True):
    """BACKUP and KEPT in `module_dir`; without `room`, also INCOMING, the backup moved to BACKUP's name once it
    was removed (nothing new fits on a full disk)."""
    write_tree(module_dir / BACKUP, BACKUP_TAG, BACKUP_FILES, FILE_BYTES)
    write_tree(module_dir / KEPT, KEPT, 4, 1024)
    if not room:
        write_tree(module_dir / INCOMING, INCOMING, 4, 1024)


class Space:
    """The free blocks (in bytes, root's reserve included) and inodes of the file system holding `path`, once
    it has written out what it holds (btrfs and XFS count freed space a little later)."""

    def __init__(self, path):
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
        try:
            _libc.syncfs(fd)
            status = os.fstatvfs(fd)
        finally:
            os.close(fd)
        self.bytes = status.f_bfree * status.f_frsize
        self.inodes = status.f_ffree

    def __repr__(self):
        return f"{self.bytes} bytes and {self.inodes} inodes free"


def hidden_names(directory):
    """The names of `directory` that a removal hides a backup under."""
    return sorted(name for name in os.listdir(directory) if HIDDEN.fullmatch(name))


def visible_bytes(module_dir):
    """The bytes of every regular file in the module but below the node's own names."""
    total = 0
    for top, dirs, files in os.walk(module_dir):
        dirs[:] = [d for d in dirs if not d.startswith(NODE_PREFIX)]
        for name in files:
            status = os.lstat(os.path.join(top, name))
            if stat.S_ISREG(status.st_mode) and not name.startswith(NODE_PREFIX):
                total += status.st_size
    return total


def _refuses_new_entries(directory):
    """Whether neither a directory nor a file of one byte can be made in `directory` (ENOSPC)."""
    probe = directory / ".fill-probe"
    try:
        probe.mkdir()
    except OSError as e:
        if e.errno != errno.ENOSPC:
            raise
    else:
        probe.rmdir()
        return False
    try:
        fd = os.open(probe, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    except OSError as e:
        if e.errno != errno.ENOSPC:
            raise
        return True
    try:
        os.write(fd, b"x")
        os.fsync(fd)
        return False
    except OSError as e:
        if e.errno != errno.ENOSPC:
            raise
        return True
    finally:
        os.close(fd)
        probe.unlink()


def fill_blocks(directory, scratch):
    """Fills the file system of `directory` to its last block as root, with rsync: one file written in place
    until the disk refuses, then rounds of one-byte files (ext4 keeps back blocks for delayed writes under way)
    until neither a directory nor a byte of a file fits."""
    scratch.mkdir()
    big = scratch / "big"
    with open(big, "wb") as f:
        f.truncate(Space(directory).bytes + (1 << 20))
    subprocess.run(["rsync", "--inplace", str(big), str(directory / "filler")], capture_output=True)
    for n in range(32):
        if _refuses_new_entries(directory):
            return
        source = scratch / f"round{n}"
        source.mkdir()
        for i in range(64):
            (source / f"r{n}-{i}").write_bytes(b"x")
        subprocess.run(["rsync", "-r", f"{source}/", str(directory / "fillers")], capture_output=True)
    raise AssertionError(f"{directory}: not full after 32 rounds of rsync ({Space(directory)})")


def fill_inodes(directory, scratch):
    """Takes every free inode of the file system of `directory` as root, with rsync: empty files until none
    more can be made."""
    scratch.mkdir()
    for n in range(8):
        if Space(directory).inodes == 0 and _refuses_new_entries(directory):
            return
        source = scratch / f"round{n}"
        source.mkdir()
        for i in range(Space(directory).inodes + 16):
            (source / f"e{n}-{i}").touch()
        subprocess.run(["rsync", "-r", f"{source}/", str(directory / f"fillers{n}")], capture_output=True)
    raise AssertionError(f"{directory}: inodes left after 8 rounds of rsync ({Space(directory)})")


class Placed:
    """Where a layout put the backup to remove. `room`: whether a backup can be made before space is freed.
    `fill()` fills the disk, once the daemon has begun (its own files in backup_dir made)."""

    def __init__(self, backup_dir, room=True, fill=None, inodes=False):
        self.backup_dir = pathlib.Path(backup_dir)
        self.module_dir = self.backup_dir / MODULE
        self.backup = self.module_dir / BACKUP
        self.room = room
        self.counts_inodes = inodes  # whether the freed inodes are what tells the space is back
        self._fill = fill

    def fill(self):
        if self._fill:
            self._fill()

    def make_again(self):
        """A backup under BACKUP's name, made as soon as the name is free: written anew where there is room,
        INCOMING moved there where the disk is full."""
        if self.room:
            write_tree(self.backup, "again", 4, 1024)
        else:
            os.rename(self.module_dir / INCOMING, self.backup)


class Disks:
    """File systems in images under {session.root}/disks, mounted there; all unmounted when the session stops."""

    def __init__(self, session):
        self.root = session.root / "disks"
        self.root.mkdir()
        self.images = {}  # name: image file
        self._options = {}  # image file: its mount options
        self._pools = []
        session.on_stop(self.clean_up)

    def _image(self, name, mib, mkfs, options="loop"):
        image = self.root / f"{name}.img"
        with open(image, "wb") as f:
            f.truncate(mib << 20)  # sparse: only what the file system writes takes room
        run(*mkfs, image)
        self.images[name] = image
        self._options[image] = options
        return image

    def ext4(self, name, mib=24, inodes=None, at=None):
        """A new ext4 of `mib` MiB (4 KiB blocks, `inodes` inodes or mkfs's count) mounted at `at` or
        disks/`name`; gives the mount point. Its inode tables are never written out in full, so that a large
        one takes little room."""
        mkfs = ["mkfs.ext4", "-q", "-F", "-b", "4096", "-E", "lazy_itable_init=1,lazy_journal_init=1"]
        mkfs += ["-N", inodes] if inodes else []
        return self.mount(self._image(name, mib, mkfs, "loop,noinit_itable"), at or self.root / name)

    def xfs(self, name):
        return self.mount(self._image(name, 300, ["mkfs.xfs", "-q", "-f"]), self.root / name)  # XFS's smallest

    def btrfs(self, name):
        return self.mount(self._image(name, 128, ["mkfs.btrfs", "-q", "-f"]), self.root / name)

    def mount(self, image, point):
        """Mounts the `image` made here at `point` (again, after unmount)."""
        point.mkdir(parents=True, exist_ok=True)
        run("mount", "-o", self._options[image], image, point)
        return point

    def bind(self, source, point):
        point.mkdir(parents=True, exist_ok=True)
        run("mount", "--bind", source, point)

    def pool(self, branches, point):
        """mergerfs over `branches` at `point`, with its default options and policies; it ends with the test
        process (setpriv's parent-death signal) if nothing unmounts it."""
        if not os.path.exists("/dev/fuse"):
            raise unittest.SkipTest("no /dev/fuse for a mergerfs pool")
        point.mkdir(parents=True, exist_ok=True)
        log = open(self.root / "mergerfs.log", "wb")
        pool = subprocess.Popen(["setpriv", "--pdeathsig", "TERM", "mergerfs", "-f",
                                 ":".join(map(str, branches)), str(point)],
                                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        log.close()
        self._pools.append(pool)
        poll_until(lambda: pool.poll() is not None or mount_type(point) == "fuse.mergerfs",
                   f"mergerfs mounted at {point}", timeout=TIMEOUT)
        if pool.poll() is not None:
            raise AssertionError(f"mergerfs ended ({pool.returncode}): {(self.root / 'mergerfs.log').read_text()}")
        return point

    def unmount(self, point):
        """Unmounts `point` as an operator would; fails, naming who holds it, when it is busy."""
        done = subprocess.run(["umount", str(point)], capture_output=True, text=True)
        if done.returncode != 0:
            raise AssertionError(f"umount {point}: {done.stderr.strip()}; open there: {holders(point)}")

    def clean_up(self):
        for point in reversed(mounts_below(self.root)):
            if subprocess.run(["umount", point], capture_output=True).returncode != 0:
                subprocess.run(["umount", "--lazy", point], check=True)
        for pool in self._pools:
            pool.terminate()
            pool.wait(TIMEOUT)


def _unescape(field):
    return re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), field)


def _mounts():
    """(mount point, file system type) of every mount of this namespace, in the order they were made."""
    with open("/proc/self/mountinfo") as info:
        for line in info:
            fields = line.split()
            yield _unescape(fields[4]), fields[fields.index("-") + 1]


def mounts_below(root):
    return [point for point, _ in _mounts() if point.startswith(f"{root}/")]


def mount_type(point):
    """The type of the file system last mounted at `point`; None when nothing is mounted there."""
    types = [kind for mounted, kind in _mounts() if mounted == str(point)]
    return types[-1] if types else None


def holders(point):
    """The processes with a file open or their working directory below `point`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            links = [os.readlink(f"/proc/{pid}/cwd")]
            links += [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")]
            with open(f"/proc/{pid}/comm") as comm:
                name = comm.read().strip()
        except OSError:
            continue
        found += [f"{name} ({pid}): {link}" for link in links if link == str(point) or link.startswith(f"{point}/")]
    return found or "nobody"


# --- the layouts


def ext4_full_of_blocks(disks):
    backup_dir = disks.ext4("full") / "backups"
    write_backups(backup_dir / MODULE, room=False)
    return Placed(backup_dir, room=False, fill=lambda: fill_blocks(backup_dir / MODULE, disks.root / "fill"))


def ext4_full_of_inodes(disks):
    backup_dir = disks.ext4("full", inodes=256) / "backups"
    write_backups(backup_dir / MODULE, room=False)
    return Placed(backup_dir, room=False, inodes=True,
                  fill=lambda: fill_inodes(backup_dir / MODULE, disks.root / "fill"))


def mergerfs_pool(disks):
    # mergerfs makes nothing on a branch with less than 4 GiB free (its default minfreespace).
    branches = [disks.ext4("branch-a", mib=5 << 10), disks.ext4("branch-b", mib=5 << 10)]
    for n, branch in enumerate(branches):
        half = BACKUP_FILES // 2
        write_tree(branch / "backups" / MODULE / BACKUP, BACKUP_TAG, half, FILE_BYTES, first=n * half)
    write_tree(branches[0] / "backups" / MODULE / KEPT, KEPT, 4, 1024)
    return Placed(disks.pool(branches, disks.root / "pool") / "backups")


def customer_volume(disks):
    backup_dir = disks.ext4("disk") / "backups"
    disks.ext4("volume", at=backup_dir / MODULE)
    write_backups(backup_dir / MODULE)
    return Placed(backup_dir)


def bind_of_another_disk(disks):
    backup_dir = disks.ext4("disk") / "backups"
    exported = disks.ext4("other-disk") / "exports" / MODULE
    write_backups(exported)
    disks.bind(exported, backup_dir / MODULE)
    return Placed(backup_dir)


def bind_of_the_same_disk(disks):
    disk = disks.ext4("disk")
    write_backups(disk / "customers" / MODULE)
    disks.bind(disk / "customers" / MODULE, disk / "backups" / MODULE)
    return Placed(disk / "backups")


def btrfs_subvolume(disks):
    backup_dir = disks.btrfs("btrfs") / "backups"
    backup_dir.mkdir()
    run("btrfs", "-q", "subvolume", "create", backup_dir / MODULE)
    write_backups(backup_dir / MODULE)
    return Placed(backup_dir)


def xfs_projects(disks):
    backup_dir = disks.xfs("xfs") / "backups"
    write_backups(backup_dir / MODULE)
    for directory, project in ((backup_dir, 1), (backup_dir / MODULE, 2)):
        run("xfs_io", "-c", f"chproj -R {project}", "-c", "chattr -R +P", directory)
    return Placed(backup_dir)


def btrfs_read_only_snapshot(disks):
    backup_dir = disks.btrfs("btrfs") / "backups"
    backup_dir.mkdir()
    run("btrfs", "-q", "subvolume", "create", backup_dir / MODULE)
    live = backup_dir / MODULE / "live"
    run("btrfs", "-q", "subvolume", "create", live)
    write_tree(live, BACKUP_TAG, BACKUP_FILES, FILE_BYTES)
    run("btrfs", "-q", "subvolume", "snapshot", "-r", live, backup_dir / MODULE / BACKUP)
    return Placed(backup_dir)


def mounted_backup(disks):
    backup_dir = disks.ext4("disk") / "backups"
    disks.ext4("backup", at=backup_dir / MODULE / BACKUP)
    write_backups(backup_dir / MODULE)
    return Placed(backup_dir)


LAYOUTS = {
    "ext4 full of blocks": ext4_full_of_blocks,
    "ext4 full of inodes": ext4_full_of_inodes,
    "mergerfs pool": mergerfs_pool,
    "customer's volume": customer_volume,
    "bind of another disk": bind_of_another_disk,
    "bind of the same disk": bind_of_the_same_disk,
    "btrfs subvolume": btrfs_subvolume,
    "XFS projects": xfs_projects,
}

# With the phrase the refusal's text holds.
REFUSED_LAYOUTS = {
    "btrfs read-only snapshot": (btrfs_read_only_snapshot, "read-only"),
    "mounted backup": (mounted_backup, "is a mount point"),
}
