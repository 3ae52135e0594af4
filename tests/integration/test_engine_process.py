"""The engine's process contract against the real binary: the start returns
only once it serves, a second start and a broken configuration fail with the
reason, a taken port fails the start, `-s stop` and SIGTERM end it after the
requests in flight, and its process is named `zelta`."""
import os
import pathlib
import signal
import socket
import threading
import time

import pytest

from engine_harness import (KeepAlive, add_site, alive, comm, engines, port_open,  # noqa: F401
                            upstreams, wait_until)


def processes_of(exe: pathlib.Path):
    """Pids of the processes running the file `exe`."""
    pids = []
    for d in pathlib.Path("/proc").iterdir():
        if d.name.isdigit():
            try:
                if os.readlink(d / "exe") == str(exe):
                    pids.append(int(d.name))
            except OSError:
                pass
    return pids


def test_start_serves_at_return_then_refuses_a_second_start_and_stops(engines, db, upstreams):
    up = upstreams("alpha")
    add_site(db, "p.test", {up: 1})
    e = engines("proc")
    e.write_conf()
    p = e.run()
    assert p.returncode == 0, p.stderr + e.log()
    # No waiting: at the return every listener answers and the sites of the
    # database are loaded.
    r = e.get("p.test")
    assert (r.status_code, r.text) == (200, "alpha"), e.log()
    assert port_open(e.https_port)
    e.notify("sites")

    pid = e.pid()
    assert comm(pid) == "zelta"
    running = [q for q in processes_of(e.exe) if alive(q)]
    assert running == [pid], [(q, comm(q)) for q in running]
    assert all(comm(q) == "zelta" for q in running)

    again = e.run()
    assert again.returncode != 0
    assert "already running" in again.stderr, again.stderr
    assert e.pid() == pid and alive(pid)
    assert e.get("p.test").text == "alpha"

    stop = e.stop()
    assert stop.returncode == 0, stop.stderr
    assert not alive(pid)
    assert not port_open(e.http_port) and not port_open(e.admin_port)
    assert not e.pid_path.exists()
    log = e.log()
    assert "serving" in log and "stopped" in log, log
    # Stopped means stopped: a second stop says it is not running.
    assert e.stop().returncode != 0


@pytest.mark.parametrize("text,where,reason", [
    ("threads = 2\nlisten_htp = :80\n", "line 2", 'unknown key "listen_htp"'),
    ("# limits\nupstream_read_timeout = 5x\n", "line 2", 'bad duration "5x" for upstream_read_timeout'),
    ("threads = 1\nthreads = 2\n", "line 2", '"threads" given twice'),
    ("listen_http = localhost:80\n", "line 1",
     'bad address "localhost:80" for listen_http: host must be an IP address'),
    ("client_max_body_size = lots\n", "line 1", 'bad size "lots" for client_max_body_size'),
])
def test_bad_configuration_line_fails_the_start_with_line_and_reason(engines, text, where, reason):
    e = engines("badconf")
    e.write_conf_text(text)
    for args in ((), ("-t",)):
        p = e.run(*args)
        assert p.returncode != 0, (args, p.stderr)
        assert f"{e.root}/conf/zelta.conf: {where}: {reason}" in p.stderr, (args, p.stderr)
    assert not e.pid_path.exists()
    assert processes_of(e.exe) == []


def test_bad_configuration_message_is_one_plain_line(engines):
    e = engines("badconf")
    e.write_conf_text("threads = 2\nlisten_htp = :80\n")
    p = e.run()
    assert p.stderr == f'zelta: {e.root}/conf/zelta.conf: line 2: unknown key "listen_htp"\n'


def test_check_of_a_good_configuration(engines):
    e = engines("goodconf")
    e.write_conf()
    p = e.run("-t")
    assert p.returncode == 0, p.stderr
    assert "is fine" in p.stderr
    assert processes_of(e.exe) == [] and not e.pid_path.exists()


@pytest.mark.parametrize("which", ["listen_http", "listen_https", "admin"])
def test_port_in_use_fails_the_start_with_the_reason(engines, which):
    e = engines("busy")
    port = {"listen_http": e.http_port, "listen_https": e.https_port, "admin": e.admin_port}[which]
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", port))
        holder.listen(8)
        e.write_conf()
        p = e.run()
        assert p.returncode != 0, "started although 127.0.0.1:%d is taken" % port
        assert f"127.0.0.1:{port}" in p.stderr and "in use" in p.stderr, p.stderr
    assert wait_until(lambda: not [q for q in processes_of(e.exe) if alive(q)], 5)
    assert not e.pid_path.exists()


def test_a_port_held_by_another_engine_fails_the_start(engines, db):
    first = engines("first")
    first.start()
    # Another installation on the same machine, configured onto the first
    # one's HTTP port: it must not quietly share the port with it.
    second = engines("second", listen_http=first.conf["listen_http"])
    second.write_conf()
    p = second.run()
    assert p.returncode != 0, "a second engine started on a port the first one serves"
    assert first.conf["listen_http"] in p.stderr and "in use" in p.stderr, p.stderr
    assert first.running()


def test_sigterm_lets_the_request_in_flight_finish(engines, db, upstreams):
    up = upstreams("slowpoke")
    add_site(db, "s.test", {up: 1})
    e = engines("term")
    e.start()
    pid = e.pid()
    idle = KeepAlive(e.http_port, "s.test")
    assert idle.get() == (200, b"slowpoke")

    result = {}

    def slow():
        try:
            r = e.get("s.test", "/slow?ms=1000", timeout=15)
            result["answer"] = (r.status_code, r.text)
        except Exception as ex:  # noqa: BLE001 - reported below
            result["answer"] = repr(ex)
        result["at"] = time.time()

    t = threading.Thread(target=slow)
    t.start()
    assert wait_until(lambda: up.hits() == 2, 5), "the slow request did not reach the upstream"
    os.kill(pid, signal.SIGTERM)
    # New connections are no longer taken while the request runs out.
    assert wait_until(lambda: not port_open(e.http_port), 0.8), "still accepting after SIGTERM"
    t.join(15)
    assert result.get("answer") == (200, "slowpoke slow"), (result, e.log())
    # The idle kept-alive connection does not hold the end up for the grace period.
    assert wait_until(lambda: not alive(pid), 5), e.log()
    assert time.time() - result["at"] < 3, "the engine waited for an idle connection"
    assert not e.pid_path.exists()
    idle.close()
