#!/usr/bin/python3
"""The real window under Xvfb, driven through WebKitWebDriver, with the tray
icon read and clicked over the test's private session bus.

usage: window_test.py PROGRAM ARTIFACT_DIR WATCHER_FILE DRIVER_PORT

Run inside dbus-run-session with DISPLAY set, a window manager running,
watcher.py owning org.kde.StatusNotifierWatcher and portal.py owning
org.freedesktop.portal.Desktop (window.sh does all that).
"""
import base64
import json
import os
import pathlib
import shlex
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

import dbus

PROGRAM, ARTIFACTS, ITEMS, PORT = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
PROGRAM_LOG = os.path.join(ARTIFACTS, "program.log")
BASE = f"http://127.0.0.1:{PORT}"
TITLE = "Tavro by KALVE"
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
failures = []


def check(cond, what):
    print(("ok - " if cond else "not ok - ") + what, flush=True)
    if not cond:
        failures.append(what)


def wait_for(pred, what, timeout=20.0):
    end = time.time() + timeout
    while time.time() < end:
        try:
            value = pred()
            if value:
                return value
        except Exception:  # the thing waited for may not exist yet
            pass
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what}")


def wd(method, path, body=None, timeout=60):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(BASE + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return json.loads(r.read())["value"]
    except urllib.error.HTTPError as e:
        raise AssertionError(f"{method} {path}: {e.read()[:1500]!r}")


class Page:
    def __init__(self, sid):
        self.s = f"/session/{sid}"

    def run(self, script):
        """Runs `script` as the body of an async function; its return value
        comes back, a thrown value comes back as {"thrown": text}."""
        wrapped = ("const done = arguments[arguments.length - 1];"
                   f"(async () => {{ {script} }})().then(done, e => done({{thrown: String(e)}}));")
        return wd("POST", self.s + "/execute/async", {"script": wrapped, "args": []})

    def find(self, css):
        return wd("POST", self.s + "/element", {"using": "css selector", "value": css})[ELEMENT]

    def click(self, css):
        wd("POST", f"{self.s}/element/{self.find(css)}/click", {})

    def text(self, css):
        return wd("GET", f"{self.s}/element/{self.find(css)}/text")

    def type(self, css, text):
        wd("POST", f"{self.s}/element/{self.find(css)}/value", {"text": text})


def visible_windows():
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{TITLE}$"],
                       capture_output=True, text=True)
    return r.stdout.split()


def x_props(wid, name):
    return subprocess.run(["xprop", "-id", wid, name], capture_output=True, text=True).stdout


def geometry(wid):
    out = subprocess.run(["xdotool", "getwindowgeometry", wid], capture_output=True, text=True).stdout
    return next((line.split()[1] for line in out.splitlines() if line.strip().startswith("Geometry:")), "")


def top_windows():
    """The mapped children of the root window: frames, and popups such as
    menus and tooltips."""
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--maxdepth", "1", "--name", ""],
                       capture_output=True, text=True)
    return set(r.stdout.split())


def window_frame(page):
    """The window's title, its fixed 420x740 client area that the window
    manager is told it may not change and does not, and no context menu on a
    right click into the page."""
    wid = wait_for(visible_windows, "the window to be visible")[0]
    name = subprocess.run(["xdotool", "getwindowname", wid], capture_output=True, text=True).stdout.strip()
    check(name == TITLE, f"window title {name!r}")
    check(geometry(wid) == "420x740", f"window is 420x740 ({geometry(wid)})")
    hints = x_props(wid, "WM_NORMAL_HINTS")
    fixed = "minimum size: 420 by 740" in hints and "maximum size: 420 by 740" in hints
    check(fixed, "size hints fix the window at 420x740" + ("" if fixed else ": " + " ".join(hints.split())))
    check("_NET_WM_ACTION_RESIZE" not in x_props(wid, "_NET_WM_ALLOWED_ACTIONS"), "window manager offers no resize")
    subprocess.run(["wmctrl", "-r", TITLE, "-e", "0,-1,-1,700,600"], check=True)
    time.sleep(1)
    check(geometry(wid) == "420x740", f"a resize request leaves 420x740 ({geometry(wid)})")

    # On plain text the browser's own menu would offer Back, Forward, Stop
    # and Reload; the menu is a new window on the root, a tooltip is not.
    # The page counts the click, so a click that went astray fails too.
    page.run("window.__rightClicks = 0;"
             "document.addEventListener('contextmenu', () => window.__rightClicks++); return true;")
    rect = wd("GET", f"{page.s}/element/{page.find('#state')}/rect")
    x, y = int(rect["x"] + rect["width"] / 2), int(rect["y"] + rect["height"] / 2)
    before = top_windows()
    subprocess.run(["xdotool", "mousemove", "--window", wid, str(x), str(y), "click", "3"], check=True)
    time.sleep(1.5)
    popups = [w for w in top_windows() - before if "TOOLTIP" not in x_props(w, "_NET_WM_WINDOW_TYPE")]
    check(page.run("return window.__rightClicks;") == 1, "the right click reached the page")
    check(not popups, f"no context menu on a right click at {x},{y} ({popups})")
    if popups:
        subprocess.run(["xdotool", "key", "Escape"], check=False)


class Tray:
    def __init__(self, bus, index=0):
        """The tray icon of the index-th registration (0: the first)."""
        lines = lambda: open(ITEMS).read().splitlines()
        name, path = wait_for(lambda: len(lines()) > index and lines()[index].split(), "the tray icon to register")[:2]
        self.bus = bus
        self.name = name
        self.item = bus.get_object(name, path)
        props = dbus.Interface(self.item, dbus.PROPERTIES_IFACE)
        self.title = lambda: str(props.Get("org.kde.StatusNotifierItem", "Title"))
        menu_path = props.Get("org.kde.StatusNotifierItem", "Menu")
        self.menu = dbus.Interface(bus.get_object(name, menu_path), "com.canonical.dbusmenu")

    def items(self):
        _, layout = self.menu.GetLayout(0, -1, ["label", "enabled", "type"])
        out = []
        for child in layout[2]:
            cid, props, _ = child
            out.append((int(cid), str(props.get("label", "")), bool(props.get("enabled", True)),
                        str(props.get("type", ""))))
        return out

    def labels(self):
        return [label for _, label, _, kind in self.items() if kind != "separator"]

    def click(self, label):
        cid = next(c for c, l, _, _ in self.items() if l == label)
        self.menu.Event(cid, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))

    def pid(self):
        dbus_iface = dbus.Interface(self.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                                    "org.freedesktop.DBus")
        return int(dbus_iface.GetConnectionUnixProcessID(self.name))


def status(page):
    return page.run("return (await getStatus()).status;")


def click_xpath(page, path):
    """Clicks the element at `path`; a row that a redraw replaced between
    finding and clicking is found again."""
    def attempt():
        el = wd("POST", page.s + "/element", {"using": "xpath", "value": path})[ELEMENT]
        wd("POST", f"{page.s}/element/{el}/click", {})
        return True
    wait_for(attempt, f"a click on {path}")


def select_row(page, label):
    # While the page still shows a tunnel up (a disconnect made behind its
    # back, until its next poll), a click asks to switch instead.
    wait_for(lambda: page.text("#state") not in ("Подключено", "Подключение…", "Переподключение…"),
             "the page to show no tunnel up")
    click_xpath(page, f"//div[contains(@class,'row')][.//b[text()='{label}']]//div[@class='body']")
    wait_for(lambda: label in page.text("#activeMeta"), f"{label} to become active")


# The file dialog's title and filters as the portal receives them (a glob
# pattern is type 0).
PICK_TITLE = "Выберите конфиг Tavro"
PICK_FILTERS = [["Tavro config", [[0, "*.json"], [0, "*.toml"], [0, "*.txt"]]], ["All", [[0, "*"]]]]
BAD_CONFIG = "Некорректный конфиг. Вставьте tavro://, JSON или TOML из кабинета."
TOML = """server = "127.0.0.1:2"
server_public_key = "c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtLi4uLi4="
{key} = "cHJpdmF0ZS1rZXktMzItYnl0ZXMtbG9uZy0uLi4uLi4="
address = "10.7.0.9/32"
dns = ["10.7.0.1"]
"""


def import_pasted(page, link):
    """Through the page's own controls: a paste that is not credentials shows
    one Russian line with the parser's text under it, still there after three
    polls; the good paste then clears it and names the profile it added."""
    page.run("""const g = window.getStatus; window.__polls = 0;
        window.getStatus = () => { window.__polls++; return g(); }; return true;""")
    page.click("#btnAdd")
    page.type("#creds", "tavro://connect?server=")
    page.click("#btnImport")
    wait_for(lambda: page.text("#errMsg") != "", "the import error")
    msg, detail = page.text("#errMsg"), page.text("#errDetail")
    check(msg != "" and all(ord(c) < 128 for c in detail) and any("а" <= c <= "я" for c in msg.lower()),
          f"import error in Russian with the parser's text under it ({msg!r} / {detail!r})")
    start = page.run("return window.__polls;")
    wait_for(lambda: page.run("return window.__polls;") >= start + 3, "three polls")
    check(page.text("#errMsg") == msg and page.text("#errDetail") == detail
          and page.run("return !document.getElementById('err').hidden;"),
          "the import error is still shown after three polls")
    page.click("#btnAdd")
    page.run("document.getElementById('creds').value = ''; return true;")
    page.type("#creds", link)
    page.click("#btnImport")
    wait_for(lambda: "Window test" in page.text("#profiles"), "the imported profile in the list")
    wait_for(lambda: page.text("#notice") == "Добавлен профиль «Window test».", "the import's notice")
    check(page.run("return document.getElementById('err').hidden;"), "a good import clears the error")


KEY2 = base64.b64encode(b"another-private-key-32-bytes-xy!").decode()


def two_links_one_server(page, link):
    """Two links for one server with different client keys are two profiles
    (a link carries no public key)."""
    a = link.replace("127.0.0.1:1", "127.0.0.1:3").replace("Window%20test", "Twin%20A")
    b = a.replace("Twin%20A", "Twin%20B").replace(
        "ckey=cHJpdmF0ZS1rZXktMzItYnl0ZXMtbG9uZy0uLi4uLi4%3D", "ckey=" + urllib.parse.quote(KEY2, safe=""))
    page.run(f"await importText({json.dumps(a)}); return true;")
    snap = page.run(f"return await importText({json.dumps(b)});")
    twins = [p for p in snap["profiles"] if p["server"] == "127.0.0.1:3"]
    check(sorted(p["label"] for p in twins) == ["Twin A", "Twin B"] and snap["notice"] == "Добавлен профиль «Twin B».",
          f"two links for one server give two profiles ({twins})")


def delete_with_confirm(page):
    """The row's "×" asks inline first; "Отмена" keeps the profile (also
    through polls), "Удалить" deletes it from the list and the file."""
    store = os.path.join(os.environ["XDG_CONFIG_HOME"], "Tavro", "profiles.json")
    row = "//div[contains(@class,'row')][.//b[text()='Twin B']]"
    def click_x(path):
        click_xpath(page, path)
    click_x(row + "//button[@class='del']")
    wait_for(lambda: "Удалить профиль «Twin B»?" in page.text("#profiles"), "the delete question")
    time.sleep(1.5)  # a poll redraws the list; the question stays
    check("Удалить профиль «Twin B»?" in page.text("#profiles")
          and any(p["label"] == "Twin B" for p in json.load(open(store))["profiles"]),
          "the question stays through a poll and nothing is deleted yet")
    click_x("//div[contains(@class,'row')]//button[text()='Отмена']")
    wait_for(lambda: "Удалить профиль" not in page.text("#profiles") and "Twin B" in page.text("#profiles"),
             "Отмена to keep the profile")
    click_x(row + "//button[@class='del']")
    click_x("//div[contains(@class,'row')]//button[text()='Удалить']")
    wait_for(lambda: "Twin B" not in page.text("#profiles"), "the profile to go")
    check(not any(p["label"] == "Twin B" for p in json.load(open(store))["profiles"]),
          "deleted after the confirmation, from profiles.json too")


def pick_file(page, portal, response, uris):
    """Queues the portal's answer, clicks "Файл…" and waits until the page
    has drawn importFile's answer, which it returns."""
    portal.Answer(dbus.UInt32(response), dbus.Array(uris, signature="s"))
    page.run("window.__picked = undefined; window.__errShown = []; return true;")
    page.click("#btnFile")
    return wait_for(lambda: page.run("return window.__picked;"), "the page to draw importFile's answer")


def import_files(page):
    """The file button, answered by the fake portal: a picked file becomes the
    active profile named after the file; cancelling, and a file that is not
    credentials, change nothing, and only the bad file shows an error."""
    portal = dbus.Interface(dbus.SessionBus().get_object("org.freedesktop.portal.Desktop",
                                                         "/org/freedesktop/portal/desktop"),
                            "org.tavro.test.Portal")
    store = os.path.join(os.environ["XDG_CONFIG_HOME"], "Tavro", "profiles.json")
    folder = pathlib.Path(os.environ["HOME"], "Загрузки")
    folder.mkdir(parents=True, exist_ok=True)
    good, bad = folder / "Офис 2.toml", folder / "broken.toml"
    good.write_text(TOML.format(key="private_key"))
    bad.write_text(TOML.format(key="client_private_key"))  # the JSON key: not valid TOML credentials
    # Every answer is seen by the page before it redraws from it; the error
    # line's every text is kept, since the next poll redraws it.
    page.run("""const importFile = window.importFile;
        window.importFile = () => importFile().then(
          s => { window.__picked = s; return s; },
          e => { window.__picked = {thrown: String(e)}; throw e; });
        const err = document.getElementById('errMsg');
        new MutationObserver(() => window.__errShown.push(err.textContent))
          .observe(err, {childList: true, characterData: true, subtree: true});
        return true;""")

    # The URI carries the name percent-encoded, as a portal sends it.
    snap = pick_file(page, portal, 0, [good.as_uri()])
    office = [p for p in snap.get("profiles", []) if p["label"] == "Офис 2"]
    check(snap.get("error") == "" and len(office) == 1 and office[0]["active"]
          and office[0]["server"] == "127.0.0.1:2" and snap["activeId"] == office[0]["id"],
          f"picked file imported as the active profile named after the file ({snap.get('profiles')})")
    wait_for(lambda: "Офис 2" in page.text("#profiles") and "Офис 2" in page.text("#activeMeta"),
             "the picked file's profile in the list")
    saved = json.load(open(store))
    stored = [p for p in saved["profiles"] if p["id"] == office[0]["id"]] if office else []
    check(len(stored) == 1 and stored[0]["label"] == "Офис 2" and stored[0]["bundle"]["address"] == "10.7.0.9/32"
          and saved["active_id"] == stored[0]["id"], "picked file's profile saved in profiles.json")
    calls = json.loads(str(portal.Calls()))
    print("# OpenFile received", json.dumps(calls, ensure_ascii=False), flush=True)
    opts = calls[0]["options"] if calls else {}
    check(len(calls) == 1 and calls[0]["title"] == PICK_TITLE, f"portal asked once with the title {PICK_TITLE!r}")
    check(opts.get("filters") == PICK_FILTERS and opts.get("current_filter") == PICK_FILTERS[0],
          "portal offered the config filter, chosen, and All")
    check(opts.get("multiple") is False and opts.get("directory") is False, "portal asked for one file")

    # Cancelling and a bad file: the same profiles and the same file bytes.
    before, before_bytes = snap["profiles"], open(store, "rb").read()
    for response, uris, want, what in [(1, [], "", "cancelled pick"),
                                       (0, [bad.as_uri()], BAD_CONFIG, "file that is not credentials")]:
        snap = pick_file(page, portal, response, uris)
        shown = [t for t in page.run("return window.__errShown;") if t]
        check(snap.get("error") == want and shown == ([want] if want else []),
              f"{what}: error {snap.get('error')!r}, shown {shown}")
        check(snap.get("profiles") == before and open(store, "rb").read() == before_bytes,
              f"{what}: profiles and profiles.json unchanged")
    check(len(json.loads(str(portal.Calls()))) == 3, "portal asked once per click")
    # The steps after this one connect with the link's profile.
    select_row(page, "Window test")


def real_connect(page, tray, cred, ns):
    """Connects to the reference server with the page's button, checks the
    tray's wording, and disconnects from the tray."""
    snap = page.run(f"return await importText({json.dumps(cred)});")
    check(snap["error"] == "", "server credentials imported")
    page.click("#btnToggle")
    # The window keeps answering while the connect runs on its own task.
    wait_for(lambda: status(page) == "connected", "the connect to the server", timeout=40)
    snap = page.run("return await getStatus();")
    check(snap["connectedAt"].endswith("Z"), f"connected at {snap['connectedAt']}")
    wait_for(lambda: tray.labels()[:2] == ["Подключено", "Отключить"], "the tray's connected wording")
    check(tray.title() == "Tavro · подключено", "tray title while connected")
    chosen = [(label, enabled) for _, label, enabled, _ in tray.items() if label[:2] in ("● ", "○ ")]
    check(("● e2e", True) in chosen and all(enabled for _, enabled in chosen),
          f"the tray lists the profiles, to be chosen while up too ({chosen})")
    # Another profile chosen in the tray while up: the window asks in its row
    # and nothing changes until the answer.
    other = next(label for label, _ in chosen if label.startswith("○ "))
    tray.click(other)
    wait_for(lambda: page.text(".row .q").startswith(f"Переключиться на «{other[2:]}»?"),
             "the switch question from the tray")
    check(status(page) == "connected" and "● e2e" in tray.labels(), "the tray's choice asked about in the window")
    page.click('button[data-act="stay"]')
    check("connected" in icon_name(tray), f"connected icon {icon_name(tray)}")
    wait_for(lambda: page.text("#state") == "Подключено", "the page's connected state")
    link_while_up(page)
    save_screenshots(page, "connected")
    link = subprocess.run(["ip", "-n", ns, "link", "show", "Tavro"], capture_output=True)
    check(link.returncode == 0, "tunnel device up in the client namespace")
    tray.click("Отключить")
    wait_for(lambda: status(page) == "disconnected", "the tray's disconnect")
    wait_for(lambda: tray.labels()[:2] == ["Отключено", "Подключить"], "the tray's disconnected wording")
    check(True, "tray disconnects and shows the disconnected wording")


def link_while_up(page):
    """A link handed over by a later start while the tunnel is up is added
    as a profile; the card and the connection details keep naming the live
    one, and the notice says the new one waits for a disconnect."""
    other = ("tavro://connect?server=127.0.0.1:5&skey=c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtLi4uLi4%3D"
             "&ckey=" + urllib.parse.quote(KEY2, safe="") + "&addr=10.7.0.5/32&name=Later")
    r = subprocess.run([PROGRAM, other], capture_output=True, text=True, timeout=40)
    check(r.returncode == 0, f"a later start with a link exits 0 ({r.returncode}, {r.stderr.strip()!r})")
    notice = wait_for(lambda: page.text("#notice"), "the notice of the link while up")
    check(notice == "Профиль «Later» (сервер 127.0.0.1:5) получен по ссылке и добавлен. "
          "Выбрать его можно после отключения.", f"the link's notice while up ({notice!r})")
    snap = page.run("return await getStatus();")
    active = [p["label"] for p in snap["profiles"] if p["active"]]
    check(snap["status"] == "connected" and snap["name"] == "e2e" and active == ["e2e"]
          and "Later" in [p["label"] for p in snap["profiles"]],
          f"the live profile stays active and named ({snap['name']!r}, {active})")
    check(page.text("#stateSub") == "Профиль «e2e»", f"the card names the live profile ({page.text('#stateSub')!r})")


def notices():
    try:
        with open(ITEMS + ".notes") as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def icon_name(tray):
    props = dbus.Interface(tray.item, dbus.PROPERTIES_IFACE)
    return str(props.Get("org.kde.StatusNotifierItem", "IconName"))


def session_end(page, tray, restart):
    """The server ends the session by itself: the tray follows the engine
    (labels, toggle, title, icon) and a desktop notice says why; the toggle
    then connects again."""
    subprocess.run(["bash", restart, "--close-after", "4"], check=True)
    select_row(page, "e2e")
    page.click("#btnToggle")
    wait_for(lambda: status(page) == "connected", "the connect to the closing server", timeout=40)
    wait_for(lambda: tray.labels()[:2] == ["Подключено", "Отключить"], "the tray's connected wording")
    connected_icon = icon_name(tray)
    wait_for(lambda: status(page) == "error", "the server to end the session", timeout=30)
    wait_for(lambda: tray.labels()[:2] == ["Ошибка", "Подключить"], "the tray to follow the session's end")
    check(tray.title() == "Tavro · ошибка · «e2e»", f"tray title after the session ended {tray.title()!r}")
    check("connected" in connected_icon and "alert" in icon_name(tray),
          f"connected icon while up, the red one after ({connected_icon} then {icon_name(tray)})")
    note = wait_for(lambda: [n for n in notices() if n["summary"] == "Tavro: соединение прервано"], "the notice")
    check(note[0]["body"] == "Сервер закрыл сессию. Попробуйте подключиться снова.",
          f"desktop notice with the reason ({note})")
    tray.click("Подключить")
    wait_for(lambda: status(page) == "connected", "the tray's toggle to connect again", timeout=40)
    check(True, "after the session ended, the tray's toggle connects")
    subprocess.run(["bash", restart], check=True)  # a server that keeps its sessions
    page.run("return (await disconnect()).status;")
    wait_for(lambda: tray.labels()[:2] == ["Отключено", "Подключить"], "the tray's disconnected wording")


def second_start(page, tray, pid):
    """A second start with a link while the window is hidden: it hands the
    link over and ends; the one program shows its window with a notice naming
    the profile and its server and the insecure warning, keeps the profile
    through the next save, and asks before the profile's first connect."""
    deep = ("tavro://connect?server=127.0.0.1:4&skey=c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtLi4uLi4%3D"
            "&ckey=" + urllib.parse.quote(KEY2, safe="") + "&addr=10.7.0.4/32&name=Deep&insecure=1")
    store = os.path.join(os.environ["XDG_CONFIG_HOME"], "Tavro", "profiles.json")
    registrations = open(ITEMS).read()
    # The scheme's desktop entry is written at every first start; a later
    # start must not write it (it touches nothing before knowing it is later).
    entry = pathlib.Path(os.environ["XDG_DATA_HOME"], "applications", "tavro-client.desktop")
    entry_stat = entry.stat()
    time.sleep(1.1)  # a rewrite would show in the modification time
    subprocess.run(["wmctrl", "-c", TITLE], check=True)
    wait_for(lambda: not visible_windows(), "close to hide the window")
    r = subprocess.run([PROGRAM, deep], capture_output=True, text=True, timeout=40)
    check(r.returncode == 0, f"second start exits 0 ({r.returncode}, {r.stderr.strip()!r})")
    after = entry.stat()
    check((after.st_mtime_ns, after.st_ino) == (entry_stat.st_mtime_ns, entry_stat.st_ino),
          "the second start did not register the scheme again")
    wait_for(visible_windows, "the second start to show the window")
    notice = wait_for(lambda: page.text("#notice"), "the link's notice")
    check("«Deep»" in notice and "127.0.0.1:4" in notice and "insecure=1" in notice,
          f"notice names the profile, its server and the warning ({notice!r})")
    procs = subprocess.run(["pgrep", "-x", "tavro-client"], capture_output=True, text=True).stdout.split()
    check(procs == [str(pid)] and tray.pid() == pid and open(ITEMS).read() == registrations
          and len(visible_windows()) == 1, f"one process, one tray icon, one window ({procs})")
    check("отключена" in page.text("#activeMeta"), "the active profile shows certificate checks are off")
    # The next save of the one instance keeps the profile.
    select_row(page, "Window test")
    select_row(page, "Deep")
    saved = json.load(open(store))
    check(any(p["label"] == "Deep" for p in saved["profiles"]), "the link's profile kept after the next save")
    # The first connect asks; "Отмена" connects nothing, the answer does.
    connects = lambda: page.run("return window.__connects || 0;")
    page.run("""const c = window.connect; window.__connects = 0;
        window.connect = () => { window.__connects++; return c(); }; return true;""")
    page.click("#btnToggle")
    wait_for(lambda: page.text("#confirmText") == "Подключиться к 127.0.0.1:4?", "the question before connecting")
    page.click("#btnCancel")
    wait_for(lambda: page.run("return document.getElementById('confirmBox').hidden;"), "Отмена to close it")
    check(connects() == 0, "no connect without the answer")
    page.click("#btnToggle")
    page.click("#btnConfirm")
    wait_for(lambda: status(page) == "error", "the confirmed connect")
    check(connects() == 1, "the answer connects")
    page.click("#btnToggle")
    wait_for(lambda: connects() == 2, "a later connect without asking")
    check(page.run("return document.getElementById('confirmBox').hidden;"), "asked only once")
    wait_for(lambda: status(page) == "error", "the later connect to fail")


def autostart_setting(page):
    """The page's setting writes the XDG autostart entry for this very
    program and removes it again."""
    entry = pathlib.Path(os.environ["XDG_CONFIG_HOME"], "autostart", "tavro-client.desktop")
    check(page.run("return (await setAutostart('true')).autostart;") is True, "setAutostart on")
    if not entry.exists():
        tree = subprocess.run(["find", os.environ["HOME"], "-name", "*.desktop*"], capture_output=True, text=True)
        settings = pathlib.Path(os.environ["XDG_CONFIG_HOME"], "Tavro", "settings.json")
        check(False, f"no {entry}; found {tree.stdout!r}; "
                     f"settings {settings.read_text() if settings.exists() else None!r}")
        return
    text = entry.read_text()
    check(f'Exec="{os.path.realpath(PROGRAM)}" gui --autostart\n' in text and "X-GNOME-Autostart-enabled=true" in text,
          f"autostart entry names the program with gui --autostart ({text!r})")
    check(page.run("return (await setAutostart('false')).autostart;") is False, "setAutostart off")
    check(not entry.exists() and list(entry.parent.iterdir()) == [], "turning it off removes the entry")


def autostart_start(bus, ns):
    """`gui --autostart`, as the session starts it: the tray icon comes and
    no window; a second such start hands over and ends, still without a
    window; the tray shows the window; quit ends it. With a real server
    (`ns`), "connect on start" is on and the start connects by itself."""
    before = len(open(ITEMS).read().splitlines())
    if ns:
        settings = pathlib.Path(os.environ["XDG_CONFIG_HOME"], "Tavro", "settings.json")
        saved = json.loads(settings.read_text()) if settings.exists() else {}
        saved["connectOnStart"] = True
        settings.write_text(json.dumps(saved))
    proc = subprocess.Popen([PROGRAM, "gui", "--autostart"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        tray = Tray(bus, index=before)
        check(tray.pid() == proc.pid, "--autostart: the tray icon is there")
        if ns:
            wait_for(lambda: tray.labels()[:2] == ["Подключено", "Отключить"], "connect on start", timeout=40)
            check(True, "connect on start: the autostarted program connected by itself")
        time.sleep(2)
        check(not visible_windows(), "--autostart: no window")
        r = subprocess.run([PROGRAM, "gui", "--autostart"], capture_output=True, text=True, timeout=40)
        check(r.returncode == 0, f"a second --autostart start exits 0 ({r.returncode}, {r.stderr.strip()!r})")
        time.sleep(1)
        procs = [p for p in subprocess.run(["pgrep", "-x", "tavro-client"], capture_output=True,
                                           text=True).stdout.split()
                 if os.path.exists(f"/proc/{p}") and open(f"/proc/{p}/stat").read().split()[2] != "Z"]
        check(procs == [str(proc.pid)] and not visible_windows(), f"one process and still no window ({procs})")
        tray.click("Открыть Tavro")
        wait_for(visible_windows, "the tray to show the autostarted window")
        check(True, "the tray shows the window of an --autostart start")
        try:
            tray.click("Выход")
        except dbus.exceptions.DBusException:
            pass  # the program may end before it answers the click
        proc.wait(timeout=30)
        check(True, "quit ends the autostarted program")
        if ns:
            gone = subprocess.run(["ip", "-n", ns, "link", "show", "Tavro"], capture_output=True).returncode != 0
            check(gone, "quit took the started tunnel down")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def crash_repair(bus, ns):
    """A program killed while connected leaves its journal and the server's
    route; the next start (with rights) replays the journal at once, before
    any connect: the route goes, the journal goes, the log says what was
    undone, and the tray says "Отключено"."""
    settings = pathlib.Path(os.environ["XDG_CONFIG_HOME"], "Tavro", "settings.json")
    journal = pathlib.Path(os.environ["TAVRO_STATE_DIR"], "journal.json")
    routes = lambda: subprocess.run(["ip", "-n", ns, "route", "show"], capture_output=True, text=True).stdout
    baseline = routes()
    saved = json.loads(settings.read_text()) if settings.exists() else {}
    saved["connectOnStart"] = True
    settings.write_text(json.dumps(saved))
    before = len(open(ITEMS).read().splitlines())
    proc = subprocess.Popen([PROGRAM, "gui", "--autostart"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        tray = Tray(bus, index=before)
        wait_for(lambda: tray.labels()[:2] == ["Подключено", "Отключить"], "the connect before the crash", timeout=40)
        proc.kill()
        proc.wait(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    check(journal.exists() and routes() != baseline, "a killed program leaves its journal and the server route")
    saved["connectOnStart"] = False
    settings.write_text(json.dumps(saved))
    log = os.path.join(ARTIFACTS, "crash-repair.log")
    before = len(open(ITEMS).read().splitlines())
    with open(log, "w") as err:
        proc = subprocess.Popen([PROGRAM, "gui", "--autostart"], stdout=subprocess.DEVNULL, stderr=err)
    try:
        tray = Tray(bus, index=before)
        wait_for(lambda: not journal.exists(), "the start to replay the journal", timeout=20)
        check(routes() == baseline, "the next start put the routes back as they were")
        said = [line for line in open(log, errors="replace").read().splitlines() if "start-up: " in line]
        check(said != [], f"the log says what was undone ({said[:3]})")
        check(tray.labels()[:2] == ["Отключено", "Подключить"], f"the tray says disconnected {tray.labels()[:2]}")
        try:
            tray.click("Выход")
        except dbus.exceptions.DBusException:
            pass
        proc.wait(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def screen_hash():
    """A digest of the whole screen's pixels, to tell whether the window
    repainted."""
    r = subprocess.run(["/usr/bin/python3", "-c",
                        "import hashlib, gi; gi.require_version('Gdk', '3.0'); from gi.repository import Gdk;"
                        "w = Gdk.get_default_root_window();"
                        "pb = Gdk.pixbuf_get_from_window(w, 0, 0, w.get_width(), w.get_height());"
                        "print(hashlib.sha256(pb.get_pixels()).hexdigest())"],
                       capture_output=True, text=True)
    return r.stdout.strip()


def save_screenshots(page, name):
    png = base64.b64decode(wd("GET", page.s + "/screenshot"))
    with open(os.path.join(ARTIFACTS, name + ".png"), "wb") as f:
        f.write(png)
    subprocess.run(["/usr/bin/python3", "-c",
                    "import sys, gi; gi.require_version('Gdk', '3.0'); from gi.repository import Gdk;"
                    "w = Gdk.get_default_root_window();"
                    "Gdk.pixbuf_get_from_window(w, 0, 0, w.get_width(), w.get_height()).savev(sys.argv[1], 'png', [], [])",
                    os.path.join(ARTIFACTS, name + "-screen.png")], check=False)


def main():
    if os.path.exists(PROGRAM_LOG):
        os.remove(PROGRAM_LOG)
    wait_for(lambda: wd("GET", "/status", timeout=2), "the driver")
    # Only the program talks to the fake portal: GTK_USE_PORTAL=1 sends its
    # file dialog there (and GIO's proxy and network lookups as well).
    # The program's own messages (GTK's included) go to a file the test
    # reads at the end.
    caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
        "binary": "/bin/sh", "args": ["-c", 'exec env GTK_USE_PORTAL=1 "$0" "$@" 2>>' + shlex.quote(PROGRAM_LOG),
                                      PROGRAM, "gui", "--automation"]}}}}
    sid = wd("POST", "/session", caps)["sessionId"]
    page = Page(sid)

    # The bridge answers with the snapshot, keys in order; a call with the
    # wrong number of arguments is rejected with the plain text.
    snap = wait_for(lambda: page.run("return await getStatus();"), "the first snapshot")
    keys = page.run("return Object.keys(await getStatus());")
    check(keys == ["status", "error", "server", "name", "address", "dns", "activeId", "profiles",
                   "connectedAt", "version", "notice", "detail", "bytesIn", "bytesOut", "packetsIn",
                   "packetsOut", "sessionSeconds", "reconnect", "killSwitch", "allowLan", "autostart", "connectOnStart",
                   "askSwitch", "startNotice", "restartAdmin"],
          f"snapshot keys in order {keys}")
    check(snap["status"] == "disconnected" and snap["profiles"] == [] and snap["version"] == "0.2.5",
          "fresh snapshot: disconnected, no profiles, version 0.2.5")
    rej = page.run("try { await connect(1); return 'resolved'; } catch (e) { return typeof e + ':' + e; }")
    check(rej == "string:connect: wrong number of arguments: want 0, got 1", f"wrong arity rejected ({rej})")
    check(page.text("#state") == "Отключено", "page drawn: Отключено")
    window_frame(page)
    empty = Tray(dbus.SessionBus())
    wait_for(lambda: empty.items()[1][1:3] == ("Подключить", False), "the tray's connect disabled with no profile")
    check(True, "the tray's connect is disabled with no profile")

    # Import through the page's own controls (a profile whose server does
    # not listen).
    link = ("tavro://connect?server=127.0.0.1:1&skey=c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtLi4uLi4%3D"
            "&ckey=cHJpdmF0ZS1rZXktMzItYnl0ZXMtbG9uZy0uLi4uLi4%3D&addr=10.7.0.2/32&name=Window%20test")
    import_pasted(page, link)
    import_files(page)
    two_links_one_server(page, link)
    delete_with_confirm(page)
    origin = page.run("return performance.timeOrigin;")
    drawn = lambda: page.run("return document.getElementById('ver').textContent;") == "0.2.5"

    tray = Tray(dbus.SessionBus())
    pid = tray.pid()
    listed = [p["label"] for p in page.run("return (await getStatus()).profiles;")]

    def menu_lists_them():
        labels = tray.labels()
        return (labels[:2] == ["Отключено", "Подключить"] and labels[-2:] == ["Открыть Tavro", "Выход"]
                and sorted(l[2:] for l in labels[2:-2]) == sorted(listed)
                and sum(l.startswith("● ") for l in labels) == 1)
    # The tray follows the store a few times a second.
    wait_for(menu_lists_them, f"the tray to list {listed}", timeout=5)
    labels = tray.labels()
    check(True, f"tray menu with the profiles, the active one marked {labels}")
    check(tray.items()[0][2] is False, "status line disabled")
    check(tray.title() == TITLE, f"tray title {tray.title()!r}")
    check(icon_name(tray).endswith("tavro_tray.png"), f"the grey icon while disconnected {icon_name(tray)}")
    # A profile chosen in the tray becomes the page's active one.
    first = next(l[2:] for l in labels if l.startswith("○ "))
    tray.click("○ " + first)
    wait_for(lambda: first in page.text("#activeMeta"), "the tray's choice to become active")
    wait_for(lambda: "● " + first in tray.labels(), "the tray to mark its choice")
    check(True, "a profile chosen in the tray is the active one")

    cred, ns = os.environ.get("TAVRO_WINDOW_CRED", ""), os.environ.get("TAVRO_WINDOW_NS", "")
    if cred:
        real_connect(page, tray, cred, ns)
        session_end(page, tray, os.environ["TAVRO_WINDOW_SERVER"])
        select_row(page, "Window test")
    else:
        print("ok - # SKIP connect to a real server: no network namespaces", flush=True)

    # A click on the button connects; with no server listening it fails,
    # and the page shows the error while staying responsive.
    time.sleep(1)
    before = screen_hash()
    page.click("#btnToggle")
    wait_for(lambda: page.text("#state") == "Ошибка", "the failed connect to show")
    repainted = before != "" and wait_for(lambda: screen_hash() != before, "the window to repaint", timeout=10)
    check(repainted, "the window repaints the new state")
    check(page.text("#err") != "", "connect error shown: " + page.text("#err"))
    wait_for(lambda: tray.labels()[:2] == ["Ошибка", "Подключить"], "the tray to show the failed connect")
    check(tray.title() == "Tavro · ошибка · «Window test»", f"tray title after a failed connect {tray.title()!r}")

    # A connect that hangs (a server that accepts and never answers) runs
    # off the window's thread: the page keeps getting answers meanwhile.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(4)
    port = silent.getsockname()[1]
    hang = link.replace("127.0.0.1:1", f"127.0.0.1:{port}").replace("Window%20test", "Silent")
    imported = page.run(f"return (await importText({json.dumps(hang)})).profiles.map(p => p.label);")
    check("Silent" in imported, f"silent server imported {imported}")
    try:
        page.click("#btnToggle")
        wait_for(lambda: page.text("#state") == "Подключение…", "the page to show connecting")
        check(status(page) == "connecting", "page answered while the connect hangs")
        wait_for(lambda: status(page) == "error", "the hanging connect to time out", timeout=60)
    finally:
        silent.close()
    second_start(page, tray, pid)
    select_row(page, "Window test")

    # Minimise and close hide the window; the tray shows it again.
    wid = wait_for(visible_windows, "the window to be visible")[0]
    subprocess.run(["xdotool", "windowminimize", wid], check=True)
    wait_for(lambda: not visible_windows(), "minimise to hide the window")
    check(os.path.exists(f"/proc/{pid}"), "minimise hides, program runs on")
    tray.click("Открыть Tavro")
    wait_for(visible_windows, "the tray to show the window")
    check(True, "tray shows the window after minimise")
    subprocess.run(["wmctrl", "-c", TITLE], check=True)
    wait_for(lambda: not visible_windows(), "close to hide the window")
    # Choosing the profile again cleared the failed connect's error.
    check(page.run("return (await getStatus()).status;") == "disconnected", "closed window's page still answers")
    tray.click("Открыть Tavro")
    wait_for(visible_windows, "the tray to show the window again")
    check(True, "tray shows the window after close")
    # Hiding and showing neither reloads nor resets the page.
    check(page.run("return performance.timeOrigin;") == origin, "page not reloaded by hiding")
    wait_for(drawn, "the page to draw after showing")
    time.sleep(1)  # let the shown window paint before the screen is captured
    save_screenshots(page, "window")

    # The tray's toggle connects again, deciding by the engine's status.
    check(page.run("return (await disconnect()).status;") == "disconnected", "page disconnect")
    tray.click("Подключить")
    wait_for(lambda: page.run("return (await getStatus()).status;") == "error", "the toggle's connect")

    # With the engine holding a failed connect's error, as a user who just
    # saw one might turn it on.
    autostart_setting(page)

    # Quit from the tray ends the program, taking the tunnel down first
    # when it is up.
    if cred:
        select_row(page, "e2e")
        tray.click("Подключить")
        wait_for(lambda: status(page) == "connected", "the tray's connect", timeout=40)
    # Quit works on a hidden window too.
    subprocess.run(["wmctrl", "-c", TITLE], check=True)
    wait_for(lambda: not visible_windows(), "close to hide the window before quitting")
    tray.click("Выход")
    wait_for(lambda: not os.path.exists(f"/proc/{pid}") or open(f"/proc/{pid}/stat").read().split()[2] == "Z",
             "the program to end after quit")
    check(True, "quit from the tray ends the program")
    if cred:
        gone = subprocess.run(["ip", "-n", ns, "link", "show", "Tavro"], capture_output=True).returncode != 0
        check(gone, "quit while connected took the tunnel down")
    try:
        wd("DELETE", f"/session/{sid}", timeout=5)
    except Exception:
        pass
    logged = open(PROGRAM_LOG, errors="replace").read() if os.path.exists(PROGRAM_LOG) else ""
    critical = [line for line in logged.splitlines() if "CRITICAL" in line]
    check(not critical, f"the program logged no GTK or GLib criticals ({critical[:3]})")
    autostart_start(tray.bus, ns if cred else "")
    if cred:
        crash_repair(tray.bus, ns)


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        check(False, str(e))
    sys.exit(1 if failures else 0)
