#!/usr/bin/env python3
"""The reference of bench/backing_open.sh: the same work as kld-backing-bench
in Python, step for step. Each round holds every folder from / down by name
(O_PATH, O_NOFOLLOW), proves each level by its final path, takes the parent's
volume name, identity and disks from sysfs, opens the file by name under the
parent with a read lease, checks its length, final path, link count and
volume path, proves the parent again; then rechecks all of it with a second
open of the file, and takes the sampled SHA-256 (length, then up to three
64 KiB samples with offset and length). Prints the last digest.

    backing_open_reference.py PATH N
"""
import errno
import fcntl
import hashlib
import os
import signal
import stat
import struct
import sys
import uuid

F_SETSIG = 10
F_SETLEASE = 1024
FS_IOC_GETVERSION = 0x80087601
NS = uuid.uuid5(uuid.NAMESPACE_DNS, "volume.keldara.invalid")
broken = set()
signal.signal(signal.SIGRTMIN + 4, lambda s, f: broken.add(s))


def final(fd):
    return os.readlink("/proc/self/fd/%d" % fd)


def generation(fd):
    try:
        return struct.unpack("<I", fcntl.ioctl(fd, FS_IOC_GETVERSION, b"\0" * 8)[:4])[0]
    except OSError:
        re = os.open("/proc/self/fd/%d" % fd, os.O_RDONLY | os.O_NONBLOCK)
        try:
            return struct.unpack("<I", fcntl.ioctl(re, FS_IOC_GETVERSION, b"\0" * 8)[:4])[0]
        except OSError:
            return 0
        finally:
            os.close(re)


def identity(fd):
    st = os.fstat(fd)
    return (os.major(st.st_dev) << 32 | os.minor(st.st_dev),
            st.st_ino.to_bytes(8, "little") + generation(fd).to_bytes(4, "little") + bytes(4))


def guid(fd):
    st = os.fstat(fd)
    major, minor = os.major(st.st_dev), os.minor(st.st_dev)
    fs_uuid = ""
    try:
        with open("/run/udev/data/b%d:%d" % (major, minor)) as f:
            for line in f:
                if line.startswith("E:ID_FS_UUID="):
                    fs_uuid = line.strip().split("=", 1)[1]
    except OSError:
        pass
    if len(fs_uuid) == 36:
        return fs_uuid
    return str(uuid.uuid5(NS, ("fs-uuid:" + fs_uuid) if fs_uuid else "dev:%d:%d" % (major, minor)))


def disks_of_device(major, minor, depth=0):
    if depth > 16:
        raise OSError("Invalid disk topology")
    d = os.path.realpath("/sys/dev/block/%d:%d" % (major, minor))
    if os.path.exists(d + "/partition"):
        d = os.path.dirname(d)
        major, minor = (int(x) for x in open(d + "/dev").read().split(":"))
    if os.path.exists(d + "/loop/backing_file"):
        st = os.stat(open(d + "/loop/backing_file").read().strip())
        return disks_of_device(os.major(st.st_dev), os.minor(st.st_dev), depth + 1)
    slaves = os.listdir(d + "/slaves") if os.path.isdir(d + "/slaves") else []
    if not slaves:
        return {major << 20 | minor}
    out = set()
    for s in slaves:
        m, n = (int(x) for x in open("/sys/class/block/%s/dev" % s).read().split(":"))
        out |= disks_of_device(m, n, depth + 1)
    return out


def parent_topology(fd, expected):
    if not stat.S_ISDIR(os.fstat(fd).st_mode) or final(fd) != expected:
        raise OSError("Split RAW parent path changed")
    volume = "Volume{" + guid(fd) + "}"
    st = os.fstat(fd)
    disks = sorted(disks_of_device(os.major(st.st_dev), os.minor(st.st_dev)))
    if not 1 <= len(disks) <= 1024:
        raise OSError("Split RAW backing topology unavailable")
    return (volume + final(fd), volume, identity(fd), disks)


def open_under(dirfd, path, name, parent):
    st = os.stat(name, dir_fd=dirfd, follow_symlinks=False)
    if not stat.S_ISREG(st.st_mode):
        raise OSError("not a regular file")
    fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=dirfd)
    try:
        fcntl.fcntl(fd, F_SETSIG, signal.SIGRTMIN + 4)
        fcntl.fcntl(fd, F_SETLEASE, fcntl.F_RDLCK)
        st = os.fstat(fd)
        if st.st_size == 0 or st.st_size % 512 or final(fd) != path or st.st_nlink != 1:
            raise OSError("backing refused")
        ident = identity(fd)
        if "Volume{" + guid(fd) + "}" + final(fd) != parent[0] + "/" + name or ident[0] != parent[2][0]:
            raise OSError("Split RAW backing volume or path changed")
        stamp = (name, st.st_size, st.st_mtime_ns, ident, parent[3])
        return fd, stamp, st.st_ctime_ns
    except BaseException:
        os.close(fd)
        raise


def open_backing(path):
    names = [n for n in path.split("/") if n]
    fds = [os.open("/", os.O_PATH | os.O_DIRECTORY)]
    current = final(fds[0])
    for name in names[:-1]:
        fd = os.open(name, os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fds[-1])
        fds.append(fd)
        here = final(fd)
        if os.path.dirname(here) != current or os.path.basename(here).lower() != name.lower():
            raise OSError("Split RAW directory path is an alias or escapes its parent")
        current = here
    parent = parent_topology(fds[-1], current)
    file_path = current.rstrip("/") + "/" + names[-1]
    fd, stamp, ctime = open_under(fds[-1], file_path, names[-1], parent)
    if parent_topology(fds[-1], current) != parent:
        raise OSError("Split RAW backing identity or topology changed during verification")
    return fds, parent, file_path, fd, stamp, ctime


def recheck(fds, parent, path, stamp, ctime):
    current = os.path.dirname(path)
    fresh = parent_topology(fds[-1], current)
    if fresh != parent or broken:
        raise OSError("Image backing identity changed during verification")
    fd, again, again_ctime = open_under(fds[-1], path, stamp[0], fresh)
    os.close(fd)
    if again != stamp or again_ctime != ctime:
        raise OSError("Image backing identity changed during verification")
    if parent_topology(fds[-1], current) != fresh:
        raise OSError("Split RAW backing identity or topology changed during verification")


def sampled_sha256(fd, n):
    s = min(n, 65536)
    d = n - s
    offsets = [0] if d == 0 else ([0, 1] if d == 1 else [0, d // 2, d])
    h = hashlib.sha256(struct.pack("<Q", n))
    for o in offsets:
        h.update(struct.pack("<QQ", o, s) + os.pread(fd, s, o))
    return h.hexdigest()


def main():
    path, rounds = sys.argv[1], int(sys.argv[2])
    last = ""
    for _ in range(rounds):
        fds, parent, file_path, fd, stamp, ctime = open_backing(path)
        try:
            recheck(fds, parent, file_path, stamp, ctime)
            last = sampled_sha256(fd, stamp[1])
        finally:
            os.close(fd)
            for f in fds:
                os.close(f)
    print(last)


if __name__ == "__main__":
    main()
