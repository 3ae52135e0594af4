"""The captcha server `tessel` run as a process in a temporary root.

The root holds a copy of the program (it finds its pictures beside its own
executable) and one picture with a red marker above its centre: where the
marker lands in the served PNG tells the angle the server stored, so the
acceptance window can be checked without reading internal state.
"""
import math
import os
import shutil
import signal
import socket
import struct
import subprocess
import threading
import time
import zlib

import pytest
import requests

from conftest import free_port, program

CACHE_CONTROL = "private, no-cache, no-store, must-revalidate"


# --- PNG in and out, enough for 8-bit RGB/RGBA pictures -------------------

def png_encode(width, height, pixel):
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows.extend(pixel(x, y))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(rows)))
            + chunk(b"IEND", b""))


def png_decode(data):
    """Returns (width, height, rows of RGBA tuples)."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat = 8, b""
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and ctype in (2, 6) and interlace == 0
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    bpp = 4 if ctype == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * bpp
    prev = bytearray(stride)
    rows = []
    for y in range(height):
        ftype = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if ftype == 1:
                line[i] = (line[i] + a) & 255
            elif ftype == 2:
                line[i] = (line[i] + b) & 255
            elif ftype == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif ftype == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 255
        prev = line
        px = [tuple(line[x * bpp:(x + 1) * bpp]) + ((255,) if bpp == 3 else ())
              for x in range(width)]
        rows.append(px)
    return width, height, rows


def marker_picture():
    """200 x 200, white, a red disc of radius 12 centred 60 px above the centre."""
    def pixel(x, y):
        inside = (x + 0.5 - 100) ** 2 + (y + 0.5 - 40) ** 2 <= 144
        return (230, 20, 20, 255) if inside else (255, 255, 255, 255)
    return png_encode(200, 200, pixel)


def angle_of(png):
    """The counter-clockwise turn of the served picture, in degrees."""
    width, height, rows = png_decode(png)
    assert (width, height) == (120, 120)
    sx = sy = total = 0.0
    for y, row in enumerate(rows):
        for x, (r, g, _b, a) in enumerate(row):
            w = (r - g) / 255.0
            if a >= 250 and w > 0.2:
                sx += w * (x + 0.5)
                sy += w * (y + 0.5)
                total += w
    assert total > 0, "marker not found"
    dx, dy = sx / total - 60, sy / total - 60
    assert 30 < math.hypot(dx, dy) < 42
    return math.degrees(math.atan2(-dx, -dy)) % 360


# --- the server -------------------------------------------------------------

class Tessel:
    def __init__(self, root, pictures):
        self.root = root
        (root / "images").mkdir(parents=True, exist_ok=True)
        for name, data in pictures.items():
            (root / "images" / name).write_bytes(data)
        shutil.copy2(program("src/tessel/tessel"), root / "tessel")
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        env = dict(os.environ, TESSEL_TEST_ADDR=f"127.0.0.1:{self.port}")
        self.proc = subprocess.Popen([str(root / "tessel")], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)

    def wait_ready(self):
        deadline = time.time() + 20
        while time.time() < deadline:
            if self.proc.poll() is not None:
                out, err = self.proc.communicate()
                pytest.fail(f"tessel ended with {self.proc.returncode}: {out} {err}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return self
            except OSError:
                time.sleep(0.05)
        pytest.fail("tessel did not start listening")

    def get(self, path, **kw):
        return requests.get(self.base + path, timeout=20, **kw)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        return self.proc.communicate(timeout=20)


@pytest.fixture(scope="module")
def tessel(tmp_path_factory):
    t = Tessel(tmp_path_factory.mktemp("tessel") / "captcha", {"marker.png": marker_picture()})
    t.wait_ready()
    yield t
    t.stop()


def new_id(t):
    r = t.get("/api/v1/captcha/info", params={"t": int(time.time() * 1000)})
    assert r.status_code == 200
    assert r.headers["Cache-Control"] == CACHE_CONTROL
    assert r.headers["Content-Type"] == "application/json"
    body = r.json()
    assert body["code"] == 0
    assert r.text == '{"code":0,"msg":"%s"}\n' % body["msg"]
    return body["msg"]


def shown(t, cid):
    """Asks for the picture of a challenge; returns the stored angle it shows."""
    r = t.get("/api/v1/captcha/img", params={"id": cid})
    assert r.status_code == 200, r.text
    assert r.headers["Content-Type"] == "image/png"
    assert r.headers["Cache-Control"] == CACHE_CONTROL
    a = angle_of(r.content)
    assert 4.5 <= a <= 354.5
    assert abs(a - round(a)) < 0.3, f"marker angle {a} is not near a whole degree"
    return round(a)


def verify(t, cid, angle, headers=None):
    r = t.get("/api/v1/captcha/verify", params={"id": cid, "angle": angle}, headers=headers)
    assert r.status_code == 200
    assert r.headers["Cache-Control"] == CACHE_CONTROL
    return r


# --- tests --------------------------------------------------------------------

def test_ids_are_twenty_base32_characters_sorted_by_time(tessel):
    ids = [new_id(tessel) for _ in range(5)]
    for i in ids:
        assert len(i) == 20 and set(i) <= set("0123456789abcdefghijklmnopqrstuv")
    assert ids == sorted(ids) and len(set(ids)) == 5


@pytest.mark.parametrize("offset,passes", [(0, True), (-4, True), (4, True),
                                           (-5, False), (5, False), (180, False)])
def test_window_of_four_degrees_around_the_shown_angle(tessel, offset, passes):
    cid = new_id(tessel)
    angle = shown(tessel, cid)
    r = verify(tessel, cid, angle + offset, headers={"X-Waf-Ip": "203.0.113.7"})
    if passes:
        assert r.text == '{"code":0,"msg":"success"}\n'
        assert r.headers["X-Waf-Token"] == "xwt:203.0.113.7"
    else:
        assert r.json() == {"code": 1, "msg": "failed"}
        assert "X-Waf-Token" not in r.headers
    # One verification per id, whatever its outcome.
    assert verify(tessel, cid, angle).json() == {"code": 1, "msg": "Key not found."}


def test_each_picture_replaces_the_stored_angle(tessel):
    cid = new_id(tessel)
    angles = [shown(tessel, cid) for _ in range(4)]
    last = angles[-1]
    stale = next((a for a in angles[:-1] if abs(a - last) >= 5), None)
    if stale is not None:
        assert verify(tessel, cid, stale).json() == {"code": 1, "msg": "failed"}
        cid = new_id(tessel)
        last = shown(tessel, cid)
    r = verify(tessel, cid, last)
    assert r.json() == {"code": 0, "msg": "success"}
    # Without X-Waf-Ip the token carries the connection's address.
    assert r.headers["X-Waf-Token"] == "xwt:127.0.0.1"


def test_bad_angle_keeps_the_id(tessel):
    cid = new_id(tessel)
    angle = shown(tessel, cid)
    for bad in ("12.5", "abc", "1e2", "99999999999999999999"):
        assert verify(tessel, cid, bad).json() == {"code": 1, "msg": "bad angle param"}
    assert verify(tessel, cid, angle).json() == {"code": 0, "msg": "success"}


def test_missing_parameters_and_unknown_ids(tessel):
    r = tessel.get("/api/v1/captcha/img")
    assert r.status_code == 403 and r.json() == {"code": 1, "msg": "no id"}
    assert r.headers["Cache-Control"] == CACHE_CONTROL
    r = tessel.get("/api/v1/captcha/img", params={"id": "c0000000000000000000"})
    assert r.status_code == 403 and r.json() == {"code": 1, "msg": "Key not found."}
    cid = new_id(tessel)
    for params in ({"id": cid}, {"angle": "10"}, {"id": "", "angle": "10"}, {}):
        r = tessel.get("/api/v1/captcha/verify", params=params)
        assert r.status_code == 200
        assert r.json() == {"code": 1, "msg": "no enough params"}
    r = tessel.get("/api/v1/captcha/nothing")
    assert r.status_code == 404 and r.headers["Cache-Control"] == CACHE_CONTROL


def test_verify_without_picture_fails_and_consumes(tessel):
    cid = new_id(tessel)
    assert verify(tessel, cid, 100).json() == {"code": 1, "msg": "failed"}
    assert verify(tessel, cid, 100).json() == {"code": 1, "msg": "Key not found."}
    r = tessel.get("/api/v1/captcha/img", params={"id": cid})
    assert r.status_code == 403 and r.json()["msg"] == "Key not found."


def test_one_id_passes_once_under_concurrent_verification(tessel):
    cid = new_id(tessel)
    angle = shown(tessel, cid)
    results = []
    barrier = threading.Barrier(8)

    def worker():
        barrier.wait()
        results.append(verify(tessel, cid, angle).json()["code"])

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert sorted(results) == [0] + [1] * 7


def test_page_shell_for_other_paths_and_static_files(tessel):
    shell = tessel.get("/")
    assert shell.status_code == 200
    assert shell.headers["Content-Type"] == "text/html; charset=UTF-8"
    assert "<title>曜岚安全验证</title>" in shell.text
    assert "Cache-Control" not in shell.headers
    for path in ("/index.html", "/some/deep/path?x=1", "/api/v1/other"):
        r = tessel.get(path)
        assert r.status_code == 200 and r.text == shell.text, path
    r = requests.post(tessel.base + "/anything", data="x", timeout=10)
    assert r.status_code == 200 and r.text == shell.text
    for path, ctype in (("/static/js/app.js", "text/javascript"), ("/static/css/app.css", "text/css"),
                        ("/static/img/success.svg", "image/svg+xml"),
                        ("/static/favicon.ico", "image/x-icon")):
        r = tessel.get(path)
        assert r.status_code == 200 and r.headers["Content-Type"].startswith(ctype), path
        assert path in shell.text or path.startswith("/static/img/")
    assert tessel.get("/static/missing.js").status_code == 404
    listing = tessel.get("/static/img/")
    assert listing.status_code == 200 and "fail.svg" in listing.text


def test_undecodable_picture_fails_only_its_request(tmp_path):
    t = Tessel(tmp_path / "captcha", {"broken.png": b"GIF89a this is no picture"}).wait_ready()
    try:
        cid = new_id(t)
        for _ in range(2):
            r = t.get("/api/v1/captcha/img", params={"id": cid})
            assert r.status_code == 403
            body = r.json()
            assert body["code"] == 1 and body["msg"].startswith("image: ")
        # The id stayed as it was: still a challenge without picture.
        assert verify(t, cid, 10).json() == {"code": 1, "msg": "failed"}
    finally:
        t.stop()


@pytest.mark.parametrize("entries", [
    {"files": ["A.PNG", "b.BMP", "c.jpg", "png"], "dirs": ["d.png"]},
    {"files": [], "dirs": []},
])
def test_no_images_found_ends_the_start(tmp_path, entries):
    root = tmp_path / "captcha"
    (root / "images").mkdir(parents=True)
    for f in entries["files"]:
        (root / "images" / f).write_bytes(marker_picture())
    for d in entries["dirs"]:
        (root / "images" / d).mkdir()
    shutil.copy2(program("src/tessel/tessel"), root / "tessel")
    p = subprocess.run([str(root / "tessel")], capture_output=True, text=True, timeout=20,
                       env=dict(os.environ, TESSEL_TEST_ADDR=f"127.0.0.1:{free_port()}"))
    assert p.returncode == 1
    assert 'level=fatal msg="no images found"' in p.stdout


def test_missing_images_directory_is_fatal(tmp_path):
    root = tmp_path / "captcha"
    root.mkdir()
    shutil.copy2(program("src/tessel/tessel"), root / "tessel")
    p = subprocess.run([str(root / "tessel")], capture_output=True, text=True, timeout=20,
                       env=dict(os.environ, TESSEL_TEST_ADDR=f"127.0.0.1:{free_port()}"))
    assert p.returncode == 1
    assert "level=fatal" in p.stdout and "No such file or directory" in p.stdout


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_stop_signals_end_the_process_with_status_one(tmp_path, sig):
    t = Tessel(tmp_path / "captcha", {"m.png": marker_picture()}).wait_ready()
    t.proc.send_signal(sig)
    out, _ = t.proc.communicate(timeout=20)
    assert t.proc.returncode == 1
    assert f'level=info msg="shutdown signal {int(sig)} received"' in out
    assert out.startswith('time="')


def test_listen_failure_is_logged_and_ends_with_status_zero(tmp_path):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        root = tmp_path / "captcha"
        (root / "images").mkdir(parents=True)
        (root / "images" / "m.png").write_bytes(marker_picture())
        shutil.copy2(program("src/tessel/tessel"), root / "tessel")
        p = subprocess.run([str(root / "tessel")], capture_output=True, text=True, timeout=20,
                           env=dict(os.environ, TESSEL_TEST_ADDR=f"127.0.0.1:{port}"))
    assert p.returncode == 0
    assert 'level=error msg="failed to start http server: ' in p.stdout
