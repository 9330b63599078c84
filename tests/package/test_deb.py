"""The Debian package, built by packaging/make-deb from the native build:
its files and control data, its maintainer scripts, lintian, the service
unit under systemd-analyze, and the server run from the unpacked tree with
the packaged settings file and the unit's options.

    TARNWICK_PROGRAM=build/native/app/tarnwick python3 tests/package/test_deb.py
"""
import gzip
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)

from package_common import finger_raw as finger, identity_text, port_listening, wait_until  # noqa: E402

PROGRAM = os.environ.get("TARNWICK_PROGRAM", "")
VERSION = identity_text("TARNWICK_APP_VERSION")
BANNER = ("Brisavel Tarnwick version %s\r\n" % VERSION).encode()
OPTIONS = ("--port", "--config", "--user", "--help", "--version")
SWITCHES = ("MachineName", "UserName", "LocalDate", "UTCDate", "HitCount")


def run(args, **kwargs):
    kwargs.setdefault("timeout", 300)
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          **kwargs)


class DebianPackageTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not os.access(PROGRAM, os.X_OK):
            raise RuntimeError("TARNWICK_PROGRAM names no program: %r" % PROGRAM)
        cls.work = tempfile.mkdtemp(prefix="tarnwick-deb-")
        os.chmod(cls.work, 0o755)  # the server runs as another user below
        made = run([os.path.join(TOP, "packaging", "make-deb"), PROGRAM,
                    os.path.join(cls.work, "out")])
        assert made.returncode == 0, made.stdout
        cls.deb = made.stdout.strip().splitlines()[-1]
        cls.root = os.path.join(cls.work, "root")
        unpacked = run(["dpkg-deb", "-R", cls.deb, cls.root])
        assert unpacked.returncode == 0, unpacked.stdout

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def read(self, *parts):
        with open(self.path(*parts), "rb") as f:
            return f.read()

    # -- what the package holds ------------------------------------------------

    def test_name_files_and_modes(self):
        self.assertEqual(os.path.basename(self.deb), "tarnwick_%s_amd64.deb" % VERSION)
        listing = run(["dpkg-deb", "-c", self.deb]).stdout
        files = {}
        for line in listing.splitlines():
            fields = line.split()
            files[fields[5]] = (fields[0], fields[1])
        self.assertEqual({name: mode for name, (mode, _) in files.items()
                          if not mode.startswith("d")}, {
            "./usr/sbin/tarnwick": "-rwxr-xr-x",
            "./usr/share/man/man8/tarnwick.8.gz": "-rw-r--r--",
            "./usr/share/doc/tarnwick/README.md": "-rw-r--r--",
            "./usr/share/doc/tarnwick/copyright": "-rw-r--r--",
            "./usr/share/doc/tarnwick/changelog.gz": "-rw-r--r--",
            "./etc/tarnwick/tarnwick.conf": "-rw-r--r--",
            "./lib/systemd/system/tarnwick.service": "-rw-r--r--",
        })
        self.assertEqual({owner for _, owner in files.values()}, {"root/root"})
        # The program is the build's, stripped, and tells its version.
        self.assertNotIn(".debug_info", run(["objdump", "-h", self.path("usr/sbin/tarnwick")]).stdout)
        version = run([self.path("usr/sbin/tarnwick"), "--version"])
        self.assertEqual(version.stdout.splitlines()[0], "Tarnwick " + VERSION)

    def test_control_data(self):
        control = dict(re.findall(r"^(\S+): (.*)$", self.read("DEBIAN", "control").decode(),
                                  re.M))
        self.assertEqual(control["Package"], "tarnwick")
        self.assertEqual(control["Version"], VERSION)
        self.assertEqual(control["Architecture"], "amd64")
        self.assertRegex(control["Depends"], r"^libc6 \(>= [0-9.]+\)")
        self.assertIn("libstdc++6", control["Depends"])
        self.assertGreater(int(control["Installed-Size"]), 0)
        self.assertEqual(self.read("DEBIAN", "conffiles"), b"/etc/tarnwick/tarnwick.conf\n")
        # md5sums covers every file outside /etc.
        sums = run(["md5sum", "-c", os.path.join(self.root, "DEBIAN", "md5sums")],
                   cwd=self.root)
        self.assertEqual(sums.returncode, 0, sums.stdout)
        self.assertEqual(len(sums.stdout.splitlines()), 6, sums.stdout)

    def test_copyright_is_the_mit_licence_in_debian_format(self):
        text = self.read("usr/share/doc/tarnwick/copyright").decode()
        self.assertTrue(text.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        self.assertIn("\nFiles: *\nCopyright: 2026 Brisavel\nLicense: Expat\n", text)
        with open(os.path.join(TOP, "LICENSE")) as f:
            licence = f.read()
        self.assertIn("Copyright (C) 2026 Brisavel", licence)
        body = licence[licence.index("Permission is hereby granted"):]
        folded = "\n".join(" ." if not line else " " + line for line in body.splitlines())
        self.assertTrue(text.endswith(folded + "\n"), text)

    def test_manual_page_names_every_option_key_and_section(self):
        page = gzip.decompress(self.read("usr/share/man/man8/tarnwick.8.gz")).decode()
        self.assertTrue(page.startswith('.TH TARNWICK 8 "2026" "Tarnwick %s"' % VERSION), page[:80])
        shown = subprocess.run(["man", "--warnings", "-l", "-Tutf8", "-"], input=page,
                               env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               timeout=120)
        self.assertEqual((shown.returncode, shown.stderr), (0, ""))  # no troff warnings
        rendered = re.sub(r".\x08", "", shown.stdout)
        for section in ("SYNOPSIS", "OPTIONS", "SETTINGS FILE", "SIGNALS", "EXIT STATUS",
                        "FILES", "EXAMPLE"):
            self.assertRegex(rendered, r"(?m)^%s$" % section)
        for word in OPTIONS + SWITCHES + ("SIGHUP", "SIGTERM", "/etc/tarnwick/tarnwick.conf"):
            self.assertIn(word, rendered)
        # Every option of the program's own usage is in the page.
        usage = run([self.path("usr/sbin/tarnwick"), "--help"]).stdout
        for option in re.findall(r"--[a-z]+", usage.splitlines()[0]):
            self.assertIn(option, rendered)

    def test_settings_file_has_every_switch_off(self):
        lines = [l for l in self.read("etc/tarnwick/tarnwick.conf").decode().splitlines()
                 if l and not l.startswith("#")]
        self.assertEqual(lines, ["%s=0" % name for name in SWITCHES])

    # -- checkers ----------------------------------------------------------------

    def test_lintian_reports_no_errors(self):
        if not shutil.which("lintian"):
            self.skipTest("lintian is not installed (scripts/setup installs it)")
        result = run(["lintian", "--tag-display-limit", "0", self.deb], timeout=600)
        tags = [l for l in result.stdout.splitlines() if re.match(r"^[EWX]: ", l)]
        print("lintian:", tags or "no errors or warnings", file=sys.stderr)
        self.assertEqual([t for t in tags if t.startswith("E:")], [], result.stdout)
        self.assertIn(result.returncode, (0, 2), result.stdout)

    def test_systemd_analyze_verifies_the_unit(self):
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed")
        # The unpacked tree is the root: the unit's programs are looked up in
        # it, the targets it names come from this machine's systemd, and man
        # finds the page the unit documents.
        verify_root = os.path.join(self.work, "verify")
        shutil.copytree(self.root, verify_root, symlinks=True,
                        ignore=shutil.ignore_patterns("DEBIAN"))
        units = os.path.join(verify_root, "usr", "lib", "systemd", "system")
        os.makedirs(units, exist_ok=True)
        for name in os.listdir("/usr/lib/systemd/system"):
            if name.endswith((".target", ".slice")):
                shutil.copy("/usr/lib/systemd/system/" + name, units, follow_symlinks=True)
        os.makedirs(os.path.join(verify_root, "bin"), exist_ok=True)
        shutil.copy("/bin/kill", os.path.join(verify_root, "bin", "kill"))
        result = run(["systemd-analyze", "verify", "--root=" + verify_root,
                      "/lib/systemd/system/tarnwick.service"],
                     env=dict(os.environ, MANPATH=os.path.join(verify_root, "usr/share/man")))
        self.assertEqual((result.returncode, result.stdout), (0, ""))
        # And a unit with a fault is refused the same way (the check can fail).
        broken = os.path.join(verify_root, "lib/systemd/system/tarnwick.service")
        with open(broken) as f:
            text = f.read()
        with open(broken, "w") as f:
            f.write(text.replace("ExecStart=/usr/sbin/tarnwick", "ExecStart=/usr/sbin/no-such"))
        result = run(["systemd-analyze", "verify", "--root=" + verify_root,
                      "/lib/systemd/system/tarnwick.service"],
                     env=dict(os.environ, MANPATH=os.path.join(verify_root, "usr/share/man")))
        self.assertNotEqual(result.returncode, 0, result.stdout)

    def test_unit_runs_the_server_unprivileged_with_the_packaged_settings(self):
        unit = self.read("lib/systemd/system/tarnwick.service").decode()
        settings = dict(re.findall(r"^(\w+)=(.*)$", unit, re.M))
        self.assertEqual(settings["ExecStart"],
                         "/usr/sbin/tarnwick --config /etc/tarnwick/tarnwick.conf")
        self.assertEqual(settings["ExecReload"], "/bin/kill -HUP $MAINPID")
        self.assertEqual(settings["DynamicUser"], "yes")
        self.assertEqual(settings["AmbientCapabilities"], "CAP_NET_BIND_SERVICE")
        self.assertEqual(settings["CapabilityBoundingSet"], "CAP_NET_BIND_SERVICE")
        self.assertEqual(settings["RuntimeDirectory"], "tarnwick")
        self.assertEqual(settings["RestrictAddressFamilies"], "AF_INET AF_INET6 AF_UNIX")
        self.assertEqual(settings["SystemCallFilter"], "@system-service")
        for name in ("NoNewPrivileges", "ProtectHome", "PrivateTmp", "PrivateDevices"):
            self.assertEqual(settings[name], "yes", name)
        self.assertEqual(settings["ProtectSystem"], "strict")
        self.assertEqual(settings["WantedBy"], "multi-user.target")

        if os.geteuid() != 0:
            self.skipTest("running the server as the service's user needs root")
        if port_listening(79):
            self.skipTest("port 79 is in use by another program")
        # As systemd would start it: a user id without an account (a dynamic
        # user), no groups, only the right to bind low ports, no new
        # privileges, the unit's environment with the runtime folder made for
        # that user. Paths of the unit point into the unpacked tree.
        uid = 61184
        runtime = os.path.join(self.work, "run-tarnwick")
        os.mkdir(runtime, 0o755)
        os.chown(runtime, uid, uid)
        command = [self.root + word if word.startswith(("/usr/", "/etc/")) else word
                   for word in settings["ExecStart"].split()]
        environment = dict(re.findall(r"^Environment=(\w+)=(.*)$", unit, re.M))
        self.assertEqual(environment, {"XDG_RUNTIME_DIR": "/run/tarnwick"})
        env = {"PATH": "/usr/bin:/bin", "XDG_RUNTIME_DIR": runtime}
        log = open(os.path.join(self.work, "server.log"), "w+")
        server = subprocess.Popen(
            ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups",
             "--inh-caps=-all,+net_bind_service", "--ambient-caps=-all,+net_bind_service",
             "--bounding-set=-all,+net_bind_service", "--no-new-privs", "--"] + command,
            env=env, stdout=log, stderr=subprocess.STDOUT)
        try:
            self.assertTrue(wait_until(lambda: port_listening(79) or server.poll() is not None,
                                       timeout=60))
            self.assertIsNone(server.poll(), self.log_text(log))
            self.assertEqual(finger(b"/W alice\r\n"), b"Query: alice\r\n")
            self.assertEqual(finger(b"\r\n"), BANNER)
            self.assertTrue(os.path.isfile(os.path.join(runtime, "Tarnwick.lock")))

            # systemctl reload: ExecReload's signal re-reads the file.
            conf = os.path.join(self.root, "etc/tarnwick/tarnwick.conf")
            with open(conf, "a") as f:
                f.write("HitCount=1\n")
            server.send_signal(signal.SIGHUP)
            self.assertTrue(wait_until(lambda: "settings re-read" in self.log_text(log),
                                       timeout=60), self.log_text(log))
            self.assertEqual(finger(b"\r\n"), b"HitCount: 3\r\n")

            server.send_signal(signal.SIGTERM)
            self.assertEqual(server.wait(timeout=60), 0, self.log_text(log))
            self.assertNotIn("warning", self.log_text(log))
        finally:
            if server.poll() is None:
                server.kill()
                server.wait(timeout=60)
            log.close()

    def test_server_stays_inside_the_units_system_call_filter_and_address_families(self):
        """The unit allows @system-service (and @default, always allowed) and
        the families AF_INET, AF_INET6, AF_UNIX. The server, traced through a
        whole run (start, requests, a reload, the end), must use nothing else."""
        if not shutil.which("strace"):
            self.skipTest("strace is not installed (scripts/setup installs it)")
        if port_listening(79):
            self.skipTest("port 79 is in use by another program")
        probe = run(["strace", "-f", "-o", "/dev/null", "true"])
        if probe.returncode != 0:
            self.skipTest("strace cannot trace here: " + probe.stdout.strip())
        groups = {}
        current = None
        for line in run(["systemd-analyze", "syscall-filter"]).stdout.splitlines():
            if line.startswith("@"):
                current = groups.setdefault(line.strip(), [])
            elif current is not None and line.strip() and not line.strip().startswith("#"):
                current.append(line.strip())

        def expand(name, seen):
            if name in seen:
                return set()
            seen.add(name)
            calls = set()
            for member in groups.get(name, []):
                calls |= expand(member, seen) if member.startswith("@") else {member}
            return calls
        allowed = expand("@system-service", set()) | expand("@default", set())
        self.assertIn("accept4", allowed)

        trace = os.path.join(self.work, "trace")
        runtime = os.path.join(self.work, "run-traced")
        os.makedirs(runtime, exist_ok=True)
        conf = os.path.join(self.root, "etc/tarnwick/tarnwick.conf")
        server = subprocess.Popen(
            ["strace", "-f", "-qq", "-o", trace, self.path("usr/sbin/tarnwick"),
             "--config", conf, "--port", "79"],
            env={"PATH": "/usr/bin:/bin", "XDG_RUNTIME_DIR": runtime},
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        program = None
        try:
            self.assertTrue(wait_until(lambda: port_listening(79) or server.poll() is not None,
                                       timeout=120))
            self.assertIsNone(server.poll())
            # The signals go to the traced program, strace's child.
            with open("/proc/%d/task/%d/children" % (server.pid, server.pid)) as f:
                program = int(f.read().split()[0])
            for request in (b"/W alice\r\n", b"\r\n", b"x" * 2000):
                finger(request)
            os.kill(program, signal.SIGHUP)
            self.assertEqual(finger(b"/W bob\r\n"), b"Query: bob\r\n")
            os.kill(program, signal.SIGTERM)
            self.assertEqual(server.wait(timeout=120), 0)  # strace ends with its child
        finally:
            if server.poll() is None:
                if program is not None:
                    os.kill(program, signal.SIGKILL)
                server.wait(timeout=60)
        with open(trace) as f:
            lines = f.read().splitlines()
        # After the program's own execve: what the server itself calls.
        started = next(i for i, l in enumerate(lines) if "execve(" in l and "tarnwick" in l)
        used, families = set(), set()
        for line in lines[started + 1:]:
            match = re.match(r"^\d+\s+([a-z0-9_]+)\(", line)
            if match:
                used.add(match.group(1))
            family = re.search(r"\bsocket\((AF_[A-Z0-9]+)", line)
            if family:
                families.add(family.group(1))
        self.assertTrue({"accept", "accept4"} & used, sorted(used))  # the trace saw it serve
        self.assertEqual(sorted(used - allowed), [])
        self.assertLessEqual(families, {"AF_INET", "AF_INET6", "AF_UNIX"})
        print("system calls used:", len(used), "families:", sorted(families), file=sys.stderr)

    @staticmethod
    def log_text(log):
        log.flush()
        log.seek(0)
        return log.read()

    # -- maintainer scripts ------------------------------------------------------

    def run_script(self, name, args, with_systemd, with_helpers=True):
        """Runs a maintainer script in a private mount namespace whose /run
        holds /run/systemd/system only when with_systemd is true; the
        service-manager commands are stand-ins that log their arguments
        (this machine's systemd is not the service manager, and the real
        deb-systemd-helper would change its /etc). Returns (exit code,
        output, [logged calls])."""
        stand_ins = os.path.join(self.work, "stand-ins")
        calls = os.path.join(self.work, "calls")
        if os.path.exists(calls):
            os.remove(calls)
        os.makedirs(stand_ins, exist_ok=True)
        for tool in ("systemctl", "deb-systemd-helper", "deb-systemd-invoke"):
            target = os.path.join(stand_ins, tool)
            if with_helpers:
                with open(target, "w") as f:
                    f.write('#!/bin/sh\necho "%s $*" >> %s\nexit 0\n' % (tool, calls))
                os.chmod(target, 0o755)
            elif os.path.exists(target):
                os.remove(target)
        # A PATH with the stand-ins and the shell's basics, none of the real
        # service-manager commands.
        basics = os.path.join(self.work, "basics")
        os.makedirs(basics, exist_ok=True)
        for tool in ("sh", "rm", "mkdir", "cat", "echo", "true"):
            link = os.path.join(basics, tool)
            if not os.path.exists(link):
                os.symlink(shutil.which(tool), link)
        inner = ("mount -t tmpfs none /run && %s && exec env -i PATH=%s:%s \"$0\" \"$@\""
                 % ("mkdir -p /run/systemd/system" if with_systemd else "true", stand_ins,
                    basics))
        result = subprocess.run(
            ["unshare", "-m", "--propagation", "private", "sh", "-c", inner,
             os.path.join(self.root, "DEBIAN", name)] + list(args),
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
        logged = []
        if os.path.exists(calls):
            with open(calls) as f:
                logged = f.read().splitlines()
        return result.returncode, result.stdout, logged

    def test_maintainer_scripts(self):
        if os.geteuid() != 0:
            self.skipTest("a private /run needs root")
        probe = subprocess.run(["unshare", "-m", "true"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        if probe.returncode != 0:
            self.skipTest("this machine does not allow a private mount namespace")
        enable = ["deb-systemd-helper unmask tarnwick.service",
                  "deb-systemd-helper --quiet was-enabled tarnwick.service",
                  "deb-systemd-helper enable tarnwick.service"]
        cases = [
            # (label, script, arguments, systemd runs, expected calls)
            ("first install, systemd", "postinst", ["configure", ""], True,
             enable + ["systemctl --system daemon-reload",
                       "deb-systemd-invoke start tarnwick.service"]),
            ("upgrade, systemd", "postinst", ["configure", "1.0.0.0"], True,
             enable + ["systemctl --system daemon-reload",
                       "deb-systemd-invoke restart tarnwick.service"]),
            ("install, no systemd", "postinst", ["configure", ""], False, enable),
            ("removal, systemd", "prerm", ["remove"], True,
             ["deb-systemd-invoke stop tarnwick.service"]),
            ("upgrade, old prerm", "prerm", ["upgrade", "1.0.0.2"], True, []),
            ("removal, no systemd", "prerm", ["remove"], False, []),
            ("removed, systemd", "postrm", ["remove"], True,
             ["deb-systemd-helper purge tarnwick.service", "systemctl --system daemon-reload"]),
            ("purged, no systemd", "postrm", ["purge"], False,
             ["deb-systemd-helper purge tarnwick.service"]),
            ("upgrade, old postrm", "postrm", ["upgrade", "1.0.0.2"], True, []),
        ]
        for label, script, args, systemd, expected in cases:
            with self.subTest(label):
                rc, output, calls = self.run_script(script, args, systemd)
                self.assertEqual((rc, output), (0, ""))
                self.assertEqual(calls, expected)
        # Without init-system-helpers and systemctl the scripts still succeed.
        for script, args in (("postinst", ["configure", ""]), ("prerm", ["remove"]),
                             ("postrm", ["purge"])):
            with self.subTest("no helpers: " + script):
                self.assertEqual(self.run_script(script, args, True, with_helpers=False),
                                 (0, "", []))


if __name__ == "__main__":
    unittest.main(verbosity=2)
