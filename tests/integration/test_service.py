"""vantor -s install|uninstall|start|stop|restart|status on each init system.

The service files go below a service root of the test's own
(ZELTA_SERVICE_ROOT), and the init tools on the search path are stand-ins
that record their calls: the host's init system is never touched. Real tools
judge what is written: systemd-analyze verifies the unit, sh -n reads every
script, and the System V and rcS scripts start and stop a real vantor.
"""
import os
import pathlib
import re
import shutil
import stat
import subprocess
import time

import pytest

from conftest import Vantor, free_port, wait_port, write_config

RECORD = '#!/bin/sh\necho "${0##*/} $*" >> "%s"\n'


class Host:
    """The service root, the stand-in tools and the calls they recorded."""

    def __init__(self, tmp: pathlib.Path, v: Vantor):
        self.root = tmp / "svcroot"
        self.bin = tmp / "svcbin"
        self.log = tmp / "calls"
        self.root.mkdir()
        self.bin.mkdir()
        v.env["ZELTA_SERVICE_ROOT"] = str(self.root)
        # No /usr/sbin: Debian's own "service" must not be found.
        v.env["PATH"] = f"{self.bin}:/usr/bin:/bin"

    def tool(self, name: str, body: str, where: pathlib.Path = None):
        p = where or self.bin / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(RECORD % self.log + body + "\n")
        p.chmod(0o755)

    def file(self, rel: str, text: str = ""):
        p = self.root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)

    def dirs(self, *rels):
        for r in rels:
            (self.root / r).mkdir(parents=True, exist_ok=True)

    def calls(self):
        if not self.log.exists():
            return []
        lines = self.log.read_text().splitlines()
        self.log.unlink()
        return lines

    def systemctl(self, active="active", listed=""):
        self.tool("systemctl", f"""case "$1" in
  --version) echo 'systemd 252 (252.38-1~deb12u1)' ;;
  is-active) echo '{active}'; [ '{active}' = active ] || exit 3 ;;
  list-unit-files) printf '%s' '{listed}' ;;
esac
exit 0""")


@pytest.fixture
def host(tmp_path, vantor):
    return Host(tmp_path, vantor)


@pytest.fixture
def spaced_vantor(make_root, db, console_cert, vantor_env):
    """Like `vantor`, but installed at a path with a blank in it."""
    root = make_root("my dir")
    for f in ("server.crt", "server.key"):
        shutil.copy2(console_cert / f, root / "web" / "conf" / f)
    v = Vantor(root, vantor_env)
    v.db = db
    write_config(v.config_path, {"addr": f"127.0.0.1:{free_port()}", "dsn": db.dsn(),
                                 "version": "6.3.0"})
    yield v
    v.stop()


def systemd_unit(program: str):
    p = program.replace(" ", "\\x20")
    return ["[Unit]", "Description=Zelta Admin Service", f"ConditionFileIsExecutable={p}", " ",
            "After=network.target syslog.target ", "", "[Service]", "StartLimitInterval=5",
            "StartLimitBurst=10", f"ExecStart={p}", "", "", "", "", "", "", "",
            "Restart=always", "", "RestartSec=30", "EnvironmentFile=-/etc/sysconfig/zelta", "",
            "", "TimeoutStopSec=7s", "", "[Install]", "WantedBy=multi-user.target"]


def test_systemd_unit_for_a_program_under_a_blank(tmp_path, spaced_vantor):
    v = spaced_vantor
    h = Host(tmp_path, v)
    h.dirs("run/systemd/system", "etc/systemd/system")
    h.systemctl()
    unit = h.root / "etc/systemd/system/zelta.service"

    status, out = v.run("-s", "install")
    assert status == 0 and "Success" in out, out
    program = str(v.root / "vantor")
    assert " " in program
    assert unit.read_text().split("\n") == systemd_unit(program) + [""]
    assert stat.S_IMODE(unit.stat().st_mode) == 0o644
    assert h.calls() == ["systemctl --version", "systemctl enable zelta.service",
                         "systemctl daemon-reload"]
    # systemd itself reads the unit, and finds the program behind the escaped blank.
    verify = subprocess.run(["systemd-analyze", "verify", str(unit)], capture_output=True,
                            text=True, env={"PATH": "/usr/bin:/bin", "SYSTEMD_LOG_LEVEL": "notice"})
    assert verify.returncode == 0, verify.stdout + verify.stderr
    assert verify.stdout + verify.stderr == ""

    status, out = v.run("-s", "install")
    assert status == 1
    assert f"Failed to install Zelta Service: Init already exists: {unit}" in out

    status, out = v.run("-s", "uninstall")
    assert status == 0 and "Success" in out, out
    assert not unit.exists()
    assert h.calls() == ["systemctl disable zelta.service", "systemctl daemon-reload"]


def test_actions_and_answers_through_systemctl(vantor, host):
    host.dirs("run/systemd/system", "etc/systemd/system")
    host.systemctl()
    for action in ("start", "stop", "restart"):
        status, out = vantor.run("-s", action)
        assert status == 0 and "Success" in out, out
        assert host.calls() == [f"systemctl {action} zelta.service"]

    status, out = vantor.run("-s", "reload")
    assert status == 1 and "Unknown action reload" in out, out
    assert host.calls() == []

    cases = [
        (dict(active="active"), 0, "Running"),
        (dict(active="activating"), 0, "Running"),
        (dict(active="inactive", listed="zelta.service disabled enabled\n"), 0, "Stopped"),
        (dict(active="inactive", listed="0 unit files listed.\n"), 1,
         "the service is not installed"),
        (dict(active="failed"), 1, "service in failed state"),
        (dict(active="unknown"), 1, "the service is not installed"),
    ]
    for answers, want_status, want in cases:
        host.systemctl(**answers)
        status, out = vantor.run("-s", "status")
        assert status == want_status and want in out, (answers, out)


def script_blocks(job: str):
    """The shell parts of an upstart job."""
    return re.findall(r"^(?:pre-start )?script\n(.*?)^end script$", job, re.M | re.S)


LAYOUTS = {
    "upstart": (lambda h: (h.file("sbin/upstart-udev-bridge"), h.dirs("etc/init"),
                           h.tool("initctl", "echo 'initctl (upstart 1.12.1)'")),
                "etc/init/zelta.conf", 0o644),
    "openrc": (lambda h: (h.tool("openrc-init", ""), h.tool("rc-update", ""),
                          h.dirs("etc/init.d")), "etc/init.d/zelta", 0o755),
    "rcs": (lambda h: (h.file("etc/init.d/rcS"), h.file("etc/inittab", "::sysinit:/etc/init.d/rcS\n"),
                       h.dirs("etc/rc.d")), "etc/init.d/zelta", 0o755),
    "procd": (lambda h: (h.tool("procd", ""), h.dirs("etc/init.d")), "etc/init.d/zelta", 0o755),
    "sysv": (lambda h: h.dirs("etc/init.d", *[f"etc/rc{n}.d" for n in range(7)]),
             "etc/init.d/zelta", 0o755),
}


@pytest.mark.parametrize("system", LAYOUTS)
def test_files_of_the_other_systems(vantor, host, system):
    layout, rel, mode = LAYOUTS[system]
    layout(host)
    status, out = vantor.run("-s", "install")
    written = host.root / rel
    program = str(vantor.root / "vantor")
    if system == "procd":
        # "enable" runs the script through OpenWrt's /etc/rc.common, absent here.
        assert status == 1 and "Failed to install Zelta Service: exit status 2" in out, out
    else:
        assert status == 0 and "Success" in out, out
    assert stat.S_IMODE(written.stat().st_mode) == mode
    text = written.read_text()
    scripts = script_blocks(text) if system == "upstart" else [text]
    assert scripts
    for s in scripts:
        check = subprocess.run(["sh", "-n"], input=s, capture_output=True, text=True)
        assert check.returncode == 0, check.stderr + s
    assert program in text

    calls = host.calls()
    if system == "upstart":
        assert calls == ["initctl --version"]
        assert "kill signal INT\n" in text and f'exec "{program}"\n' in text
    if system == "openrc":
        assert calls == ["rc-update add zelta"]
        assert text.startswith("#!/sbin/openrc-run\n") and f"\ncommand={program}\n" in text
    if system in ("rcs", "sysv"):
        assert calls == []
        assert f'\ncmd="{program}"\n' in text
        links = ["etc/rc.d/S50zelta"] if system == "rcs" else (
            [f"etc/rc{n}.d/S50zelta" for n in (2, 3, 4, 5)] +
            [f"etc/rc{n}.d/K02zelta" for n in (0, 1, 6)])
        for link in links:
            assert os.readlink(host.root / link) == str(written), link

    status, out = vantor.run("-s", "install")
    assert status == 1 and f"Init already exists: {written}" in out, out


class MountNs:
    """A mount namespace whose /run and /var/log are empty and private, so an
    init script keeps its pid file and logs there and not on the test host."""

    def __init__(self):
        self.holder = subprocess.Popen(
            ["unshare", "-m", "--propagation", "private", "sh", "-c",
             "mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /var/log && echo ready "
             "&& exec sleep 600"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if self.holder.stdout.readline() != b"ready\n":
            err = self.holder.stderr.read().decode(errors="replace")
            self.holder.wait()
            pytest.fail(f"cannot make a mount namespace (run as root): {err}")

    def run(self, *cmd, env=None, timeout=60):
        p = subprocess.run(["nsenter", "-t", str(self.holder.pid), "-m", "--", *map(str, cmd)],
                           env=env, capture_output=True, timeout=timeout,
                           stdin=subprocess.DEVNULL)
        return p.returncode, (p.stdout + p.stderr).decode(errors="replace")

    def read(self, path):
        status, out = self.run("cat", path)
        return out if status == 0 else None

    def close(self):
        self.holder.kill()
        self.holder.wait()


def alive(pid: int) -> bool:
    """Alive and not a zombie waiting to be reaped."""
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def wait_gone(pid: int, timeout=15.0) -> bool:
    end = time.time() + timeout
    while time.time() < end:
        if not alive(pid):
            return True
        time.sleep(0.05)
    return False


@pytest.mark.parametrize("system", ["sysv", "rcs"])
def test_init_script_drives_a_real_vantor(vantor, host, system):
    layout, rel, _ = LAYOUTS[system]
    layout(host)
    script = host.root / rel
    if system == "sysv":
        # Like Debian's service(8): run the named init script with the action.
        host.tool("service", f'exec "{host.root}/etc/init.d/$1" "$2"')
    status, out = vantor.run("-s", "install")
    assert status == 0, out

    ns = MountNs()
    env = vantor.env
    exe = vantor.root / "vantor"
    started = []

    def server_pid():
        text = ns.read("/run/zelta.pid")
        assert text, "no pid file"
        pid = int(text)
        assert os.readlink(f"/proc/{pid}/exe") == str(exe)
        started.append(pid)
        return pid

    def serving(pid):
        assert wait_port(vantor.https_port), ns.read("/var/log/zelta.err")
        assert alive(pid)

    try:
        status, out = ns.run(exe, "-s", "start", env=env)
        assert status == 0 and "Success" in out, out
        first = server_pid()
        serving(first)

        status, out = ns.run(exe, "-s", "status", env=env)
        assert status == 0 and "Running" in out, out
        status, out = ns.run(script, "status", env=env)
        assert (status, out) == (0, "Running\n")

        status, out = ns.run(exe, "-s", "restart", env=env)
        assert status == 0 and "Success" in out, out
        second = server_pid()
        assert second != first and wait_gone(first)
        serving(second)

        status, out = ns.run(exe, "-s", "stop", env=env)
        assert status == 0 and "Success" in out, out
        assert wait_gone(second)
        assert ns.read("/run/zelta.pid") is None
        err_log = ns.read("/var/log/zelta.err")
        assert err_log.count('Received signal "terminated"') == 2, err_log
        status, out = ns.run(exe, "-s", "status", env=env)
        assert status == 0 and "Stopped" in out, out
        status, out = ns.run(script, "status", env=env)
        assert (status, out) == (1, "Stopped\n")

        if system == "rcs":
            return  # the same script; its own answers are checked once, with System V
        # The script on its own, as the init system runs it.
        status, out = ns.run(script, "start", env=env)
        assert (status, out) == (0, "Starting zelta\n")
        third = server_pid()
        serving(third)
        status, out = ns.run(script, "start", env=env)
        assert (status, out) == (0, "Already started\n")
        status, out = ns.run(script, "restart", env=env)
        assert status == 0 and out.startswith("Stopping zelta..") and out.endswith(
            "\nStopped\nStarting zelta\n"), out
        fourth = server_pid()
        assert wait_gone(third)
        serving(fourth)
        status, out = ns.run(script, "stop", env=env)
        assert status == 0 and out.endswith("\nStopped\n"), out
        assert wait_gone(fourth)
        status, out = ns.run(script, "stop", env=env)
        assert (status, out) == (0, "Not running\n")
        status, out = ns.run(script, "reload", env=env)
        assert status == 1 and out == f"Usage: {script} {{start|stop|restart|status}}\n"
    finally:
        ns.run(script, "stop", env=env, timeout=30)
        for pid in started:
            if alive(pid):
                os.kill(pid, 9)
        ns.close()


# Stand-ins for the script runners of OpenRC and procd, enough to start and
# stop the program the way they do: openrc-run runs the script's actions
# while it carries the script's name (the kernel names a script's process
# after the script), and procd's /etc/rc.common reads the script into a shell
# of that name. Each stop waits for the server to end, as the real ones do.
OPENRC_RUN = r'''#!/bin/sh
script=$1
action=$2
. "$script"
pidfile=$RUNNER_DIR/pid
case "$action" in
  start) "$command" >> "$RUNNER_DIR/out" 2>&1 & echo $! > "$pidfile" ;;
  stop) pid=$(cat "$pidfile"); kill "$pid"
        while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
        echo stopped ;;
esac
'''
RC_COMMON = r'''#!/bin/sh
initscript=$1
action=${2:-help}
shift 2
procd_open_instance() { :; }
procd_set_param() { [ "$1" = command ] && shift && instance_cmd="$1"; }
procd_close_instance() { "$instance_cmd" >> "$RUNNER_DIR/out" 2>&1 & echo $! > "$RUNNER_DIR/pid"; }
. "$initscript"
case "$action" in
  start) start_service ;;
  stop) pid=$(cat "$RUNNER_DIR/pid"); kill "$pid"
        while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
        echo stopped ;;
esac
'''


@pytest.mark.parametrize("system", ["openrc", "procd"])
def test_stop_through_the_script_is_not_killed_half_way(tmp_path, vantor, host, system):
    layout, rel, _ = LAYOUTS[system]
    layout(host)
    status, out = vantor.run("-s", "install")
    script = host.root / rel
    assert script.exists(), out
    runners = tmp_path / "runners"
    (runners / "etc").mkdir(parents=True)
    if system == "openrc":
        runner = runners / "openrc-run"
        runner.write_text(OPENRC_RUN)
        shebang = f"#!{runner}"
    else:
        runner = runners / "etc" / "rc.common"
        runner.write_text(RC_COMMON)
        shebang = f"#!/bin/sh {runner}"
    runner.chmod(0o755)
    # The script as written, run by the stand-in instead of the real runner.
    text = script.read_text()
    first, rest = text.split("\n", 1)
    assert first in ("#!/sbin/openrc-run", "#!/bin/sh /etc/rc.common"), first
    script.write_text(shebang + "\n" + rest)
    env = dict(vantor.env, RUNNER_DIR=str(runners), IPKG_INSTROOT=str(runners))

    p = subprocess.run([str(script), "start"], env=env, capture_output=True, timeout=30)
    assert p.returncode == 0, p.stderr
    pid = int((runners / "pid").read_text())
    try:
        assert wait_port(vantor.https_port), (runners / "out").read_text()
        # The server kills every process named like the engine as it stops;
        # the script that stops it carries that name.
        p = subprocess.run([str(script), "stop"], env=env, capture_output=True, timeout=30)
        assert (p.returncode, p.stdout) == (0, b"stopped\n"), (p.returncode, p.stdout, p.stderr)
        assert wait_gone(pid)
        assert 'Received signal "terminated"' in (runners / "out").read_text()
    finally:
        if alive(pid):
            os.kill(pid, 9)
