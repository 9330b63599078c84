"""The Debian Finger daemons the benchmark compares against.

Each peer runs under its own xinetd on a private configuration and a
loopback port. The packages are fetched with `apt-get download` and unpacked
under the build folder, never installed system-wide: efingerd conflicts with
fingerd and cfingerd, and an installed finger server would register itself
with a system super-server on port 79. efingerd and cfingerd read their
configuration from fixed paths under /etc, so their xinetd runs in a private
mount namespace where the package's /etc files are laid over the real /etc
(overlayfs, read-only); nothing on the host changes.
"""

import glob
import os
import shutil
import subprocess

# Debian 12 packages: the three daemons, the super-server, and the two
# libraries that are not part of a base system.
PACKAGES = ["fingerd", "efingerd", "cfingerd", "xinetd", "libwrap0", "libident"]

LIB_DIR = "usr/lib/x86_64-linux-gnu"

# name, package, program inside the package, arguments, user to run as
# (the user each Debian package's own inetd entry uses; efingerd's own
# system user is replaced by nobody), and the package's folders that must
# appear at their fixed system paths (configuration, helper programs).
PEERS = [
    ("fingerd", "fingerd", "usr/sbin/in.fingerd", "", "nobody", []),
    ("efingerd", "efingerd", "usr/sbin/efingerd", "-n", "nobody", ["etc"]),
    ("cfingerd", "cfingerd", "usr/sbin/cfingerd", "", "root", ["etc", "usr/sbin"]),
]

# efingerd answers by running these programs; the package ships them without
# the execute bit, so as shipped efingerd answers every request with an empty
# line. The benchmark's copy makes them executable so efingerd does its work.
EXECUTABLE = {"efingerd": ["etc/efingerd/list", "etc/efingerd/luser", "etc/efingerd/nouser"]}


class PeerError(Exception):
    pass


def _run(cmd, cwd=None, timeout=300):
    return subprocess.run(cmd, cwd=cwd, timeout=timeout, capture_output=True, text=True)


def fetch(peer_dir, log):
    """Unpacks every package under peer_dir/root/<package> (once)."""
    if os.geteuid() != 0:
        raise PeerError("the peers need root (xinetd switches users; overlay mounts)")
    for tool in ("apt-get", "dpkg-deb", "unshare", "mount"):
        if not shutil.which(tool):
            raise PeerError(f"{tool} is missing")
    debs = os.path.join(peer_dir, "debs")
    os.makedirs(debs, exist_ok=True)
    missing = [p for p in PACKAGES
               if not os.path.exists(os.path.join(peer_dir, "root", p, ".unpacked"))]
    need = [p for p in missing if not glob.glob(os.path.join(debs, f"{p}_*.deb"))]
    if need:
        log(f"fetching {' '.join(need)} with apt-get download")
        r = _run(["apt-get", "download", *need], cwd=debs)
        if r.returncode != 0:
            log("apt-get download failed; refreshing the package lists once")
            _run(["apt-get", "update", "-q"], timeout=300)
            r = _run(["apt-get", "download", *need], cwd=debs)
            if r.returncode != 0:
                raise PeerError("apt-get download failed: " + r.stderr.strip()[-300:])
    for p in missing:
        found = sorted(glob.glob(os.path.join(debs, f"{p}_*.deb")))
        if not found:
            raise PeerError(f"no .deb for {p}")
        dest = os.path.join(peer_dir, "root", p)
        shutil.rmtree(dest, ignore_errors=True)
        os.makedirs(dest)
        r = _run(["dpkg-deb", "-x", found[-1], dest])
        if r.returncode != 0:
            raise PeerError(f"dpkg-deb -x {found[-1]}: {r.stderr.strip()}")
        open(os.path.join(dest, ".unpacked"), "w").close()
    for p, paths in EXECUTABLE.items():
        for path in paths:
            os.chmod(os.path.join(peer_dir, "root", p, path), 0o755)


def overlay_works(peer_dir):
    """True when this machine lets us lay a folder over /etc in a private
    mount namespace (the test mount lives and dies inside `unshare`)."""
    etc = os.path.join(peer_dir, "root", "cfingerd", "etc")
    r = _run(["unshare", "-m", "--propagation", "private", "sh", "-c",
              f"mount -t overlay overlay -o lowerdir={etc}:/etc /etc "
              "&& test -f /etc/cfingerd/cfingerd.conf"], timeout=30)
    return r.returncode == 0


def command(name, peer_dir, port, work_dir):
    """The argv and environment that run one peer on 127.0.0.1:port under
    xinetd in the foreground, in a private mount namespace where the peer's
    fixed-path folders are laid over the system's. Its pid is xinetd's
    (unshare and sh exec)."""
    entry = next(p for p in PEERS if p[0] == name)
    _, package, program, args, user, overlays = entry
    root = os.path.join(peer_dir, "root")
    libs = ":".join(os.path.join(root, p, LIB_DIR) for p in ("libwrap0", "libident"))
    conf = os.path.join(work_dir, f"xinetd-{name}.conf")
    lines = [
        "defaults",
        "{",
        "\tinstances = UNLIMITED",
        "\tper_source = UNLIMITED",
        # xinetd's default (50 a second, then 10 s off) would stop the run.
        "\tcps = 1000000 1",
        f"\tlog_type = FILE {os.path.join(work_dir, f'xinetd-{name}.log')}",
        "\tlog_on_success = PID",
        "\tlog_on_failure = HOST",
        "}",
        f"service tarnwick-bench-{name}",
        "{",
        "\ttype = UNLISTED",
        "\tsocket_type = stream",
        "\tprotocol = tcp",
        "\twait = no",
        f"\tuser = {user}",
        "\tbind = 127.0.0.1",
        f"\tport = {port}",
        f"\tserver = {os.path.join(root, package, program)}",
    ]
    if args:
        lines.append(f"\tserver_args = {args}")
    lines += [f"\tenv = LD_LIBRARY_PATH={libs}", "\tflags = IPv4", "}"]
    with open(conf, "w") as f:
        f.write("\n".join(lines) + "\n")
    xinetd = os.path.join(root, "xinetd", "usr/sbin/xinetd")
    run = (f"exec {xinetd} -dontfork -filelog "
           f"{os.path.join(work_dir, f'xinetd-{name}.self.log')} -f {conf}")
    for folder in overlays:
        mine = os.path.join(root, package, folder)
        run = (f"mount -t overlay overlay -o lowerdir={mine}:/{folder} /{folder} && " + run)
    env = dict(os.environ, LD_LIBRARY_PATH=libs)
    argv = ["unshare", "-m", "--propagation", "private", "sh", "-c", run]
    return argv, env
