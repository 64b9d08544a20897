#!/usr/bin/env python3
"""The tray window on a Wine desktop of its own (Xvfb), so that the notification area exists,
at 96 and at 144 DPI: with no agent, with the service installed but stopped, and against the
real console agent and the stand-in service, every screen is reached by clicking through it as
a user would (xdotool); the agent also goes away and comes back, and the shell restarts. Each
screen is saved as a PNG whose path is printed, and its pixels are checked: the header band,
the mark's colour, the pill's tone, the client height. After each change the icon's picture is
read from the taskbar and its tooltip from the shell. Clicks on the icon where the shell draws
it show and hide the window and open its one menu.

Wine resolves no gateway's hardware address, so the real agent never finds a trusted network
there: that screen comes from a pipe server of scripted answers (StatusServer), which also
holds a status request in flight to show that "Try again" then sends nothing more.

usage: tray_window_e2e.py Veridane.exe PipeClient.exe TrayProbe.exe StatusServer.exe ARTIFACTS
"""

import json
import math
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import Display, DnsServer, Failure, Work, check, pipe, wait_for, windows_path  # noqa: E402

DESKTOP = "1920x1200"
HEADER = (0x16, 0x19, 0x1D)
MARK_ON = (0xC4, 0x5C, 0x26)
MARK_OFF = (0x8A, 0x92, 0x9B)
TONE_BACK = {"ok": (0xE6, 0xED, 0xF6), "warn": (0xFB, 0xEF, 0xD8), "danger": (0xF6, 0xE2, 0xE2),
             "neutral": (0xEC, 0xEE, 0xF1)}
ALERT = (0xB2, 0x3A, 0x3A)

ACCOUNT = {"Open dashboard", "Trusted networks", "Exceptions"}
SCREENS = {
    "down": {"Try again"},
    "unlinked": {"Connect this PC", "Use an enrollment code"},
    "code": {"Connect this PC", "Use code"},
    "linking": {"Open the browser again", "Cancel"},
    "on": ACCOUNT | {"Turn off monitoring…"},
    "unverified": ACCOUNT | {"Ask to trust this network", "Check again", "Turn off monitoring…"},
    "off": ACCOUNT | {"Turn monitoring back on", "Disconnect this PC…"},
}


def scale(units, dpi):
    exact = units * dpi / 96
    down = math.floor(exact)
    rest = exact - down
    return down + 1 if rest > 0.5 or (rest == 0.5 and down % 2) else down


class Shot:
    """A screenshot of the X display as RGB rows."""

    def __init__(self, display):
        xwd = subprocess.run(["xwd", "-root", "-silent", "-display", display], capture_output=True, check=True).stdout
        pnm = subprocess.run(["xwdtopnm"], input=xwd, capture_output=True, check=True).stdout
        # Depending on the visual, xwdtopnm writes 16 bits per sample.
        ppm = subprocess.run(["pamdepth", "255"], input=pnm, capture_output=True, check=True).stdout
        fields, at = [], 0
        while len(fields) < 4:
            while ppm[at:at + 1].isspace():
                at += 1
            end = at
            while not ppm[end:end + 1].isspace():
                end += 1
            fields.append(ppm[at:end])
            at = end
        check(fields[0] == b"P6" and fields[3] == b"255", "unexpected screenshot format %s" % fields)
        self.width, self.height = int(fields[1]), int(fields[2])
        self.data = ppm[at + 1:]

    def at(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.data[i:i + 3])

    def count(self, rect, colour, tolerance=0):
        left, top, right, bottom = rect
        n = 0
        for y in range(max(top, 0), min(bottom, self.height)):
            row = self.data[(y * self.width + left) * 3:(y * self.width + right) * 3]
            for x in range(0, len(row), 3):
                if all(abs(row[x + i] - colour[i]) <= tolerance for i in range(3)):
                    n += 1
        return n

    def save(self, rect, path):
        left, top, right, bottom = rect
        left, top = max(left, 0), max(top, 0)
        right, bottom = min(right, self.width), min(bottom, self.height)
        rows = b"".join(self.data[(y * self.width + left) * 3:(y * self.width + right) * 3] for y in range(top, bottom))
        ppm = b"P6\n%d %d\n255\n" % (right - left, bottom - top) + rows
        with open(path, "wb") as out:
            out.write(subprocess.run(["pnmtopng"], input=ppm, capture_output=True, check=True).stdout)


class Tray:
    """The tray under test, seen from outside."""

    def __init__(self, work, display, tools, artifacts, dpi):
        self.work, self.display, self.tools, self.artifacts, self.dpi = work, display, tools, artifacts, dpi

    def probe(self):
        # A loaded machine now and then fails to start a Wine program at all; the probe only
        # reads, so it is simply run again.
        for _ in range(3):
            result = self.work.wine([self.tools["probe"]], check=False, timeout=60)
            if result.returncode == 0:
                return json.loads(result.stdout)
        raise Failure("TrayProbe failed (%d): %s %s" % (result.returncode, result.stdout, result.stderr))

    def xdotool(self, *args):
        subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=self.display), check=True,
                       stdout=subprocess.DEVNULL)

    def keys(self, *args):
        """Types as a user at the keyboard does: Windows gives keys to the window in front, and
        so does this, X's focus being where X sends them. With no window manager, Wine moves X's
        focus itself when a window comes to the front, stamped with the time of the last message
        that window's thread took, in that process's own reckoning of X's clock; when the window
        comes to the front on the shell's word (a click on the icon), that time can be older
        than the shell's own focus change, and X drops the move: the keys would go to the
        taskbar. So X's focus is put where Windows has it first, as a window manager would."""
        front = self.probe().get("frontX")
        check(front, "no window in front to type into")
        self.xdotool("windowfocus", "--sync", str(front))
        self.xdotool(*args)

    def buttons(self, state=None):
        state = state or self.probe()
        return {b["text"] for b in state.get("buttons", []) if b["visible"]}

    def screen(self, name, seconds=40):
        """Waits until the window shows the screen's buttons; returns the probe's state."""
        wanted = SCREENS[name]
        seen = []

        def shown():
            state = self.probe()
            seen[:] = [sorted(self.buttons(state))]
            return state if state.get("visible") and self.buttons(state) == wanted else None
        try:
            return wait_for("the %s screen" % name, shown, seconds=seconds)
        except Failure:
            raise Failure("the %s screen did not come; buttons %s" % (name, seen))

    def click(self, text):
        state = self.probe()
        button = next((b for b in state["buttons"] if b["visible"] and b["text"] == text), None)
        check(button, "no visible button %r" % text)
        left, top, right, bottom = button["rect"]
        self.xdotool("mousemove", str((left + right) // 2), str((top + bottom) // 2), "click", "1")
        self.xdotool("mousemove", "5", "5")

    def check_window(self, name, state, mark_on, tone=None, alert=False):
        """Saves the window's picture and checks what drawing must show on it."""
        shot = Shot(self.display)
        path = os.path.join(self.artifacts, "tray-%s-%d.png" % (name, self.dpi))
        shot.save(state["frame"], path)
        print("screenshot:", path)
        s = lambda n: scale(n, self.dpi)  # noqa: E731
        left, top, right, bottom = state["client"]
        check(state["dpi"] == self.dpi, "%s: window DPI %s" % (name, state["dpi"]))
        check(right - left == s(440), "%s: client width %d" % (name, right - left))
        check(bottom - top >= s(300), "%s: client height %d below the minimum" % (name, bottom - top))
        for x, y in ((left + 1, top + 1), (right - 2, top + 1), ((left + right) // 2, top + s(12))):
            check(shot.at(x, y) == HEADER, "%s: header band at %d,%d is %s" % (name, x, y, shot.at(x, y)))
        mark = (left + s(20), top + s(22), left + s(66), top + s(68))
        drawn, other = (MARK_ON, MARK_OFF) if mark_on else (MARK_OFF, MARK_ON)
        check(shot.count(mark, drawn) > s(46) * 3, "%s: the mark is not drawn in %s" % (name, drawn))
        check(shot.count(mark, other) == 0, "%s: the mark shows %s" % (name, other))
        band = top
        while band < bottom and shot.at(left + 1, band) == HEADER:
            band += 1
        check(band - top >= s(68) + s(22), "%s: the header band is %d pixels high" % (name, band - top))
        header = (left + s(82), top + s(40), right, band)
        for key, colour in TONE_BACK.items():
            found = shot.count(header, colour)
            if key == tone:
                check(found > s(20) * s(12), "%s: no %s pill (%d pixels)" % (name, key, found))
            else:
                check(found < s(6), "%s: a %s pill is drawn (%d pixels)" % (name, key, found))
        # The cards' left borders run down one column.
        border = (left + s(16) - 1, band, left + s(16) + 2, bottom)
        check((shot.count(border, ALERT) > s(40)) == alert, "%s: alert card border %s" % (name, "missing" if alert else "drawn"))
        return shot

    @staticmethod
    def kind(pixel):
        """What part of an icon a pixel of the taskbar shows; edges are blended with the bar."""
        r, g, b = pixel
        if r < 150 and b < 60 and g - b > 30:
            return "brown"
        if abs(g - b) < 24 and r - g > 60:
            return "red"
        if g - b > 24 and r - g > 40:
            return "orange"
        if max(pixel) - min(pixel) < 20 and 90 < r < 200:
            return "grey"
        return None

    def icon_counts(self, state):
        shot = Shot(self.display)
        left, top, right, bottom = state["taskbar"]
        counts = {"red": 0, "orange": 0, "grey": 0, "brown": 0}
        for y in range(top, bottom):
            for x in range(right - 80, right):
                kind = self.kind(shot.at(x, y))
                if kind:
                    counts[kind] += 1
        return counts

    def icon(self, state):
        """The notification-area icon's state, from the taskbar's pixels."""
        counts = self.icon_counts(state)
        if counts["red"] > 3:
            return "problem"
        if counts["brown"] > 3 and counts["orange"] > 10:
            return "attention"
        if counts["orange"] > 10:
            return "on"
        if counts["grey"] > 10:
            return "off"
        return "none"

    def icon_box(self, state):
        shot = Shot(self.display)
        left, top, right, bottom = state["taskbar"]
        xs, ys = [], []
        for y in range(top, bottom):
            for x in range(right - 80, right):
                pixel = shot.at(x, y)
                if self.kind(pixel) in ("red", "orange", "grey"):
                    xs.append(x)
                    ys.append(y)
        check(xs, "no icon in the notification area")
        return (min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2

    def check_icon(self, name, picture, tooltip):
        state = self.probe()
        try:
            wait_for("the %s icon" % picture, lambda: self.icon(state) == picture, seconds=20)
        except Failure:
            raise Failure("%s: the icon shows %s, not %s: %s" % (name, self.icon(state), picture, self.icon_counts(state)))
        x, y = self.icon_box(state)
        shot = Shot(self.display)
        shot.save((x - 40, y - 14, x + 14, y + 14), os.path.join(self.artifacts, "icon-%s-%d.png" % (name, self.dpi)))
        self.xdotool("mousemove", str(x), str(y))
        try:
            tips = wait_for("the tooltip", lambda: self.texts("tips"), seconds=15)
            check(tooltip in tips, "%s: tooltip %s, expected %r" % (name, tips, tooltip))
        finally:
            self.xdotool("mousemove", "5", "5")
        wait_for("the tooltip to go", lambda: tooltip not in self.texts("tips"), seconds=15)

    def shell_restart(self, name, picture, tooltip):
        """The shell restarts: the new one knows no icon until the tray adds it again, as it is."""
        state = self.probe()
        self.work.wine([self.tools["probe"], "forget-icon"])
        wait_for("the icon to go", lambda: self.icon(state) == "none", seconds=20)
        self.work.wine([self.tools["probe"], "taskbar-created"])
        self.check_icon(name + "-after-shell-restart", picture, tooltip)

    def click_icon(self, button):
        """Clicks the icon where the shell draws it; the pointer then leaves the taskbar."""
        x, y = self.icon_box(self.probe())
        self.xdotool("mousemove", str(x), str(y), "click", button)
        self.xdotool("mousemove", "5", "5")

    def one_menu(self, name):
        """Waits for the icon's menu and checks that it stays the only one: the shell follows
        the button-up with WM_CONTEXTMENU, and a second menu would open over the first."""
        wait_for("the menu", lambda: self.probe()["menus"], seconds=15)
        time.sleep(0.5)
        menus = self.probe()["menus"]
        check(len(menus) == 1, "%s: %d menus open at once" % (name, len(menus)))

    def icon_clicks(self):
        """A left click on the icon shows a hidden window and hides a shown one; a right click
        opens one menu, which Escape closes, as does a click elsewhere. The shell sends each
        click twice (the button-up, then NIN_SELECT or WM_CONTEXTMENU), so a window that acted
        on both would show and hide itself at once."""
        def shown(visible):
            return lambda: self.probe().get("visible") == visible
        check(self.probe().get("visible"), "the window is not shown to start with")
        for visible in (False, True):
            self.click_icon("1")
            wait_for("the window %s" % ("shown" if visible else "hidden"), shown(visible), seconds=15)
            time.sleep(0.5)
            check(shown(visible)(), "the window did not stay %s" % ("shown" if visible else "hidden"))
        # The menu over the shown window: Escape closes it and leaves the window shown. The key
        # goes where Windows has the foreground (keys() says why X's focus is put there first).
        self.click_icon("3")
        self.one_menu("shown window")
        check(self.probe().get("foreground"), "the menu opened with the window not in front")
        self.keys("key", "Escape")
        wait_for("Escape to close the menu", lambda: not self.probe()["menus"], seconds=15)
        check(self.probe().get("visible"), "Escape in the menu hid the window")
        self.click_icon("1")
        wait_for("the window hidden", shown(False), seconds=15)
        self.click_icon("3")
        self.one_menu("hidden window")
        self.xdotool("mousemove", "1500", "300", "click", "1")
        self.xdotool("mousemove", "5", "5")
        wait_for("a click elsewhere to close the menu", lambda: not self.probe()["menus"], seconds=15)
        check(shown(False)(), "the window showed without a click on the icon")
        self.click_icon("1")
        return wait_for("the window shown again", shown(True), seconds=15)

    def texts(self, kind):
        return [item["text"] for item in self.probe()[kind]]

    def balloon(self, text):
        """Waits for the icon's balloon and clicks it away, which shows the window."""
        tip = wait_for("the balloon", lambda: next((t for t in self.probe()["tips"] if t["text"] == text), None))
        left, top, right, bottom = tip["rect"]
        self.xdotool("mousemove", str((left + right) // 2), str((top + bottom) // 2), "click", "1")
        self.xdotool("mousemove", "5", "5")
        wait_for("the balloon to go", lambda: text not in self.texts("tips"), seconds=15)


def run(work, exe, tools, artifacts, dpi, desktop):
    """One desktop session at one DPI, every screen in turn."""
    display = desktop.name
    data = os.path.join(work.dir, "data-%d" % dpi)
    os.makedirs(data)
    opened = os.path.join(work.dir, "opened-%d.txt" % dpi)
    browser = os.path.join(work.dir, "browser.sh")
    with open(browser, "w") as script:
        script.write('#!/bin/sh\necho "$1" >> "%s"\n' % opened)
    os.chmod(browser, 0o755)
    # Every program of the prefix, the probe too, opens in one desktop with a taskbar; the DPI
    # and the desktop are read when Wine's session starts, so it starts anew.
    work.env["DISPLAY"] = display
    for key, value, data_ in (("HKCU\\Control Panel\\Desktop", "LogPixels", str(dpi)),
                              ("HKCU\\Software\\Wine\\Fonts", "LogPixels", str(dpi))):
        work.wine(["reg", "add", key, "/v", value, "/t", "REG_DWORD", "/d", data_, "/f"])
    desktop.use_wine_desktop(work)
    # Web pages the tray opens go to a script that notes them, never to a browser.
    work.wine(["reg", "add", "HKCU\\Software\\Wine\\WineBrowser", "/v", "Browsers", "/d", browser, "/f"])
    work.restart_wine()

    tray = Tray(work, display, tools, artifacts, dpi)
    work.start(["explorer", "/desktop=Default,%s" % DESKTOP, windows_path(exe), "--dev-agent"], name="tray-%d" % dpi)

    # No agent, no service.
    state = tray.screen("down")
    tray.check_window("service-missing", state, mark_on=False, tone="danger")
    tray.check_icon("service-missing", "problem", "Veridane: service not running")
    if dpi == 96:
        tray.icon_clicks()
    missing_top = next(b["rect"][1] for b in state["buttons"] if b["text"] == "Try again")

    # The service installed but not started: its longer text moves the button down.
    work.wine(["sc", "create", "Veridane", "binpath=", '"%s" --service' % windows_path(exe)])
    tray.click("Try again")
    state = wait_for("the not-running text", lambda: (lambda s: s if next(
        b["rect"][1] for b in s["buttons"] if b["text"] == "Try again") > missing_top else None)(tray.probe()))
    tray.check_window("service-stopped", state, mark_on=False, tone="danger")
    work.wine(["sc", "delete", "Veridane"])

    # The real console agent, not linked yet.
    def start_agent(name):
        return work.start([exe, "--agent", "--dry-run"], name="%s-%d" % (name, dpi),
                          env={"VD_DATA_DIR": windows_path(data), "VD_BASE_URL": work.base_url})
    agent = start_agent("agent")
    state = tray.screen("unlinked")
    tray.check_window("unlinked", state, mark_on=True)
    tray.check_icon("unlinked", "off", "Veridane: not set up")

    # Linking by browser, then cancelled.
    tray.click("Connect this PC")
    state = tray.screen("linking")
    tray.check_window("linking", state, mark_on=True, tone="warn")
    tray.check_icon("linking", "attention", "Veridane: waiting for you to confirm")
    check(work.requests("/api/device/link"), "the link was not started at the service")
    page = wait_for("the browser", lambda: os.path.exists(opened) and open(opened).read().split())
    check(page[-1].startswith(work.base_url + "/link/"), "opened %s" % page)
    tray.click("Cancel")
    tray.screen("unlinked")

    # A refused enrollment code keeps the box and its text; an accepted one links the PC.
    tray.click("Use an enrollment code")
    state = tray.screen("code")
    check(state["code"]["visible"], "the code box is hidden")
    tray.keys("type", "--delay", "60", "wrng2345")
    tray.click("Use code")
    state = wait_for("the refusal", lambda: (lambda s: s if Shot(display).count(
        (s["client"][0], s["client"][1] + scale(90, dpi), s["client"][2], s["client"][3]), TONE_BACK["danger"]) > 400
        else None)(tray.probe()))
    check(tray.buttons(state) == SCREENS["code"] and state["code"]["visible"], "the refusal closed the code box")
    check(state["code"]["text"] == "WRNG2345", "the refused code became %r" % state["code"]["text"])
    tray.check_window("code-refused", state, mark_on=True)
    code = state["code"]["rect"]
    tray.xdotool("mousemove", str((code[0] + code[2]) // 2), str((code[1] + code[3]) // 2), "click", "1")
    tray.keys("key", "End", *["BackSpace"] * 9)
    tray.keys("type", "--delay", "60", "ABCD2345")
    wait_for("the typed code", lambda: tray.probe()["code"]["text"] == "ABCD2345")
    tray.click("Use code")
    state = tray.screen("on")
    exchange = work.requests("/api/enroll/exchange")
    check([json.loads(r["body"])["code"] for r in exchange][-1] == "ABCD2345", "exchanged %s" % exchange)
    check(not state["code"]["visible"] and state["code"]["text"] == "", "the code box stayed: %s" % state["code"])

    # Verified through the test's own resolver and the stand-in's check.
    wait_for("verified", lambda: json.loads(pipe(work, tools["client"], '{"command":"status"}'))["status"]["protection"]
             == "verified", seconds=60)
    state = wait_for("the verified pill", lambda: (lambda s: s if Shot(display).count(
        (s["client"][0], s["client"][1], s["client"][2], s["client"][1] + scale(140, dpi)), TONE_BACK["ok"]) > 200
        else None)(tray.probe()))
    tray.check_window("on-verified", state, mark_on=True, tone="ok")
    tray.check_icon("on-verified", "on", "Veridane: Monitoring is on")
    tray.shell_restart("on-verified", "on", "Veridane: Monitoring is on")

    # The check fails: unverified, with the alert card.
    work.control("/__control/state", {"checkProtected": False})
    pipe(work, tools["client"], '{"command":"check"}')
    state = tray.screen("unverified", seconds=60)
    tray.check_window("unverified", state, mark_on=True, tone="danger", alert=True)
    tray.balloon("Websites may not load on this network. Open the app to ask your group to trust it.")
    tray.check_icon("unverified", "problem", "Veridane: Not reaching Veridane")
    work.control("/__control/state", {"checkProtected": True})
    tray.click("Check again")
    tray.screen("on", seconds=60)

    # Turning monitoring off asks first; turning it on again does not.
    tray.click("Turn off monitoring…")
    wait_for("the question", lambda: tray.texts("dialogs"))
    tray.keys("key", "Return")
    state = tray.screen("off")
    tray.check_window("off", state, mark_on=False, tone="danger")
    tray.check_icon("off", "off", "Veridane: monitoring is off")
    tray.click("Turn monitoring back on")
    tray.screen("on")

    # The agent goes away: the service-down screen, without a banner, since the poll is quiet.
    agent.kill()
    agent.wait()
    state = tray.screen("down")
    tray.check_window("agent-gone", state, mark_on=False, tone="danger")
    # It comes back while the window is open: the window follows it again.
    agent = start_agent("agent-again")
    tray.screen("on", seconds=60)
    agent.kill()
    agent.wait()
    tray.screen("down")

    # A scripted pipe server: a trusted network.
    replies = os.path.join(work.dir, "replies-%d.txt" % dpi)
    requests = os.path.join(work.dir, "requests-%d.txt" % dpi)
    trusted = {"ok": True, "status": {"state": "on", "version": "1.0.1", "baseUrl": work.base_url,
                                      "deviceName": "Test PC", "protection": "trusted",
                                      "network": {"kind": "wired", "label": "Office", "trusted": True}}}
    with open(replies, "w") as f:
        f.write(json.dumps(trusted) + "\n")
    work.start([tools["server"], windows_path(replies), windows_path(requests)], name="server-%d" % dpi)
    state = tray.screen("on")
    tray.check_window("trusted", state, mark_on=True, tone="neutral")
    tray.check_icon("trusted", "attention", "Veridane: Trusted network")

    # A status held in flight: "Try again" sends nothing more until it is answered.
    with open(replies, "w") as f:
        f.write('6000 {"ok":true}\n')
    tray.screen("down", seconds=30)
    count = len(open(requests).read().splitlines())
    wait_for("a request in flight", lambda: len(open(requests).read().splitlines()) > count, seconds=20)
    held = len(open(requests).read().splitlines())
    for _ in range(3):
        tray.click("Try again")
    check(len(open(requests).read().splitlines()) == held, "a refresh was sent while a status was in flight")
    with open(replies, "w") as f:
        f.write('{"ok":true}\n')
    wait_for("the next request", lambda: len(open(requests).read().splitlines()) > held, seconds=20)

    # Quitting from the icon's menu ends the tray and takes the icon away.
    state = tray.probe()
    x, y = tray.icon_box(state)
    tray.xdotool("mousemove", str(x), str(y), "click", "3")
    tray.one_menu("quitting")
    tray.keys("key", "Up", "Return")
    wait_for("the tray to end", lambda: tray.probe()["count"] == 0, seconds=30)
    check(tray.icon(state) == "none", "the icon stayed after quitting")


def main(exe, client, probe, server, artifacts):
    os.makedirs(artifacts, exist_ok=True)
    tools = {"client": client, "probe": probe, "server": server}
    dns = DnsServer()
    check(dns is not None, "no resolver of the test's own")
    work = Work()
    desktop = None
    try:
        work.start_standin()
        # Linking hands out the stand-in's own check, so that the protection check can pass.
        work.control("/__control/state", {"enrollment": {"checkUrl": work.base_url}})
        for dpi in (96, 144):
            previous, desktop = desktop, Display(DESKTOP)
            if previous:
                # Wine's session moves to the new display before the old one goes: a session
                # whose display vanishes under it fails the next command now and then.
                try:
                    work.env["DISPLAY"] = desktop.name
                    work.restart_wine()
                finally:
                    previous.close()
            run(work, exe, tools, artifacts, dpi, desktop)
        print("tray window e2e: ok")
        return 0
    except Failure as failure:
        print("FAIL:", failure)
        if desktop:
            path = os.path.join(artifacts, "failure.png")
            Shot(desktop.name).save((0, 0, 1 << 16, 1 << 16), path)
            print("screenshot:", path)
        for name in sorted(os.listdir(work.dir)):
            if name.endswith(".out"):
                print("---", name)
                print(open(os.path.join(work.dir, name), errors="replace").read()[-2000:])
        return 1
    finally:
        if desktop:
            desktop.close()
        work.close()


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:6]))
