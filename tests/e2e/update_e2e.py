#!/usr/bin/env python3
"""Automatic updates under Wine, with real parts made here at run time: a Windows Installer
package built with msitools' wixl that installs one small file, served by the stand-in as the
release the policy offers; code signatures made with osslsigncode and a test certificate of
openssl's. The console agent downloads the package, checks it, runs Wine's own msiexec on it
and records the outcome in "update.json".

Wine accepts any signature chain, a self-signed one included, so what is real here is the
comparison of the signers' subjects and the unsigned and tampered cases; whether Windows trusts
a chain is not shown."""

import hashlib
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import Failure, Work, check, wait_for, windows_path  # noqa: E402

SIGNER = "CN=Veridane Test Signer, O=Veridane Test, C=US"
OTHER = "CN=Someone Else, O=Elsewhere, C=US"
# VD_BASE_URL, which the agent talks to, comes before the registry's value.
INSTALLER_BASE_URL = "https://api.veridane.test"

PRODUCT = """<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Veridane Update Test" Language="1033" Version="{version}" Manufacturer="Veridane Test"
           UpgradeCode="6f1c3a52-8d0e-4b7a-9c35-2f4e1d6a7b80">
    <Package InstallerVersion="200" Compressed="yes" InstallScope="perMachine"/>
    <Media Id="1" Cabinet="files.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFilesFolder">
        <Directory Id="INSTALLDIR" Name="VeridaneUpdateTest">
          <Component Id="Marker" Guid="3a9e7b14-52c6-4f0d-8e21-7c5b9d4a6e13">
            <File Id="MarkerFile" Name="marker-{version}.txt" Source="marker.txt" KeyPath="yes"/>
            <RegistryValue Root="HKLM" Key="Software\\VeridaneUpdateTest" Name="BaseUrl" Type="string" Value="[BASEURL]"/>
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Main" Level="1"><ComponentRef Id="Marker"/></Feature>
  </Product>
</Wix>
"""


def run(command, cwd):
    result = subprocess.run(command, cwd=cwd, capture_output=True, text=True)
    check(result.returncode == 0, "%s failed: %s%s" % (command[0], result.stdout, result.stderr))


class Parts:
    """Packages, certificates and signed copies, made in a folder of the test's own."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder)
        with open(os.path.join(folder, "marker.txt"), "w") as f:
            f.write("installed by the update test\n")
        for name, subject in (("signer", "/C=US/O=Veridane Test/CN=Veridane Test Signer"),
                              ("other", "/C=US/O=Elsewhere/CN=Someone Else")):
            run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "2", "-subj", subject,
                 "-keyout", name + ".key", "-out", name + ".crt"], folder)

    def path(self, name):
        return os.path.join(self.folder, name)

    def package(self, version):
        with open(self.path("product-%s.wxs" % version), "w") as f:
            f.write(PRODUCT.format(version=version))
        run(["wixl", "-o", "package-%s.msi" % version, "product-%s.wxs" % version], self.folder)
        return self.path("package-%s.msi" % version)

    def sign(self, source, signer, name):
        out = self.path(name)
        run(["osslsigncode", "sign", "-certs", signer + ".crt", "-key", signer + ".key", "-h", "sha256",
             "-in", source, "-out", out], self.folder)
        return out

    def tamper(self, signed, name):
        """A signed executable with one letter of its DOS stub changed: inside the signed image."""
        data = bytearray(open(signed, "rb").read())
        at = data.find(b"This program")
        check(at > 0, "no DOS stub in " + signed)
        data[at] = ord("t")
        out = self.path(name)
        with open(out, "wb") as f:
            f.write(bytes(data))
        return out


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Agent:
    """One console agent on a data directory of its own, offered one release: the package, served
    as it is or by the answer given. Without a package the agent gets the offer already made. The
    folders given are made in the data directory first, and the links (name, target) too."""

    def __init__(self, work, exe, name, version, package=None, answer=None, folders=(), links=()):
        self.work = work
        self.data = os.path.join(work.dir, "data-" + name)
        os.makedirs(self.data)
        for folder in folders:
            os.makedirs(os.path.join(self.data, folder))
        for link, target in links:
            os.symlink(target, os.path.join(self.data, link))
        with open(os.path.join(self.data, "config.json"), "w") as f:
            json.dump({"Token": "test-token", "DeviceName": "Test PC", "Server": "192.0.2.53",
                       "DohUrl": "https://dns.veridane.test/dns-query/testtoken1234", "MonitoringEnabled": False,
                       "Schema": 2}, f)
        if package:
            path = "/release/%s/Veridane-%s.msi" % (name, version)
            work.control("/__control/script", {"path": path, "repeat": True, "answers": [answer or {"file": package}]})
            work.control("/__control/state", {"policy": {"version": 3, "monitoring": False, "monitoringOff": True,
                                                         "update": {"version": version, "url": work.base_url + path,
                                                                    "sha256": sha256(package).upper(),
                                                                    "autoUpdate": True}}})
        self.process = work.start([exe, "--agent"], name="agent-" + name,
                                  env={"VD_DATA_DIR": windows_path(self.data), "VD_BASE_URL": work.base_url})

    def log(self):
        path = os.path.join(self.data, "logs", "agent.log")
        return open(path, encoding="utf-8-sig", newline="").read() if os.path.exists(path) else ""

    def wait_for_line(self, what, text, seconds=120):
        try:
            return wait_for(what, lambda: text in self.log() and self.log(), seconds=seconds)
        except Failure as failure:
            raise Failure("%s; the agent's log:\n%s" % (failure, self.log()[-3000:])) from None

    def updates(self):
        return sorted(os.listdir(os.path.join(self.data, "updates")))

    def state(self):
        with open(os.path.join(self.data, "update.json"), newline="") as f:
            return f.read()

    def stop(self):
        self.process.kill()
        self.process.wait()


def masked(text):
    return re.sub(r'"(RetryAfter|InstallStartedAt)": "[^"]*"', r'"\1": "T"', text)


def real_install(work, exe, parts):
    """An unsigned build takes an unsigned package on its SHA-256 and runs msiexec on it, the
    registry's base URL passed on as the installer's BASEURL property."""
    work.wine(["reg", "add", "HKLM\\SOFTWARE\\Veridane", "/v", "BaseUrl", "/d", INSTALLER_BASE_URL, "/f"])
    package = parts.package("1.2.0")
    agent = Agent(work, exe, "unsigned", "1.2.0", package)
    try:
        data = agent.data
        log_path = windows_path(os.path.join(data, "logs", "update-1.2.0.log"))
        agent.wait_for_line("the installer's start", "Installing version 1.2.0 (msiexec log: %s). The service stops now "
                            "and starts again as the new version.\r\n" % log_path)
        # Wine's msiexec installs and exits 0 while this agent still runs: a failed update.
        text = agent.wait_for_line("the installer's exit", " warn  Installing version 1.2.0 failed (msiexec exit code 0), "
                                   "so 1.0.1 is still installed. See %s. This version is not tried again "
                                   "automatically.\r\n" % log_path)
        check(" info  Version 1.2.0 matches its SHA-256. This build is not code-signed, so that is the check\r\n" in text,
              "no verification line:\n" + text)
        check(" info  Downloading version 1.2.0 to install it automatically\r\n" in text, "no download line:\n" + text)
        # The package is not tried again: it is deleted, and msiexec's log stays.
        check(os.path.exists(os.path.join(data, "logs", "update-1.2.0.log")), "no installer log")
        check(agent.updates() == [], "the failed install left %s in the updates folder" % agent.updates())
        drive = os.path.join(work.prefix, "drive_c")
        installed = [os.path.join(drive, folder, "VeridaneUpdateTest", "marker-1.2.0.txt")
                     for folder in ("Program Files (x86)", "Program Files")]
        check(any(os.path.exists(path) for path in installed), "msiexec did not install the package's file")
        # The package is a 32-bit one: its values land in the 32-bit view.
        passed = work.wine(["reg", "query", "HKLM\\Software\\Wow6432Node\\VeridaneUpdateTest", "/v", "BaseUrl"],
                           check=False).stdout
        check(INSTALLER_BASE_URL in passed, "the installer did not get BASEURL: " + passed)
        expected = '{\r\n  "Attempted": "1.2.0",\r\n  "Failures": 1,\r\n  "RetryAfter": "T"\r\n}'
        check(masked(agent.state()) == expected, "update.json differs:\n%r\n%r" % (agent.state(), expected))
    finally:
        agent.stop()


def signed_program(work, exe, parts):
    """A signed build takes only a package whose valid signature names its own subject."""
    signed_exe = parts.sign(exe, "signer", "Veridane.exe")
    unsigned = parts.package("1.3.0")
    cases = [
        ("not-signed", unsigned, " warn  Not installing version 1.3.0: the update is not signed. Trying again after "),
        ("other-signer", parts.sign(unsigned, "other", "other.msi"),
         ' warn  Not installing version 1.3.0: the update is signed by "%s", not "%s". Trying again after '
         % (OTHER, SIGNER)),
        ("tampered", parts.tamper(parts.sign(exe, "signer", "signed-copy.exe"), "tampered.exe"),
         " warn  Not installing version 1.3.0: the update's signature does not verify (0x80096010). Trying again after "),
    ]
    for name, package, line in cases:
        agent = Agent(work, signed_exe, name, "1.3.0", package)
        try:
            text = agent.wait_for_line("the refusal of " + name, line)
            check("Installing version" not in text, name + " reached msiexec:\n" + text)
            check(not os.path.exists(os.path.join(agent.data, "updates", "Veridane-1.3.0.msi")),
                  name + ": the refused package stayed")
            check('"Failures": 1' in agent.state() and "Attempted" not in agent.state(),
                  name + ": update.json " + agent.state())
        finally:
            agent.stop()

    agent = Agent(work, signed_exe, "same-signer", "1.3.0", parts.sign(unsigned, "signer", "same.msi"))
    try:
        agent.wait_for_line("the accepted signature", " info  Version 1.3.0 matches its SHA-256 and is signed by %s, "
                            "like this app\r\n" % SIGNER)
        agent.wait_for_line("the installer's exit", "Installing version 1.3.0 failed (msiexec exit code 0)")
    finally:
        agent.stop()


def failed_downloads(work, exe, parts):
    """A download cut off halfway leaves nothing in the updates folder; a folder standing where the
    download's file goes fails the download in the system's own words, with one full stop; an
    updates folder that is a link is not gone through (Wine shows a Unix link to a folder as a
    reparse point, and cannot remove one by itself, so the install fails before its download).
    The three agents share one offer and run at once."""
    cut = Agent(work, exe, "cut", "1.4.0", parts.path("marker.txt"), answer={"pattern": 300000, "drop": "mid-body"})
    partial = os.path.join("updates", "Veridane-1.4.0.msi.partial")
    blocked = Agent(work, exe, "blocked", "1.4.0", folders=[partial])
    elsewhere = os.path.join(work.dir, "elsewhere")
    os.makedirs(elsewhere)
    with open(os.path.join(elsewhere, "kept.msi"), "w") as f:
        f.write("not the program's")
    linked = Agent(work, exe, "linked", "1.4.0", links=[("updates", elsewhere)])
    try:
        text = cut.wait_for_line("the cut download", " warn  Could not download version 1.4.0: could not reach "
                                 "localhost. Trying again after ")
        check(cut.updates() == [], "the failed download left %s in the updates folder" % cut.updates())
        check('"Failures": 1' in cut.state(), "update.json " + cut.state())

        prefix = " warn  Could not download version 1.4.0: Could not create '%s': " % windows_path(
            os.path.join(blocked.data, partial))
        text = blocked.wait_for_line("the blocked download", prefix)
        line = text[text.index(prefix):].split("\r\n")[0]
        check(re.fullmatch(re.escape(prefix) + r"[^\r\n]*[^.]\. Trying again after \d\d/\d\d/\d{4} \d\d:\d\d\.", line),
              "not one full stop after the reason: %r" % line)
        check("Could not install version" not in text, "reported as an install failure:\n" + text)
        check('"Failures": 1' in blocked.state(), "update.json " + blocked.state())

        linked.wait_for_line("the refused link", " warn  Could not install version 1.4.0: ")
        check(os.listdir(elsewhere) == ["kept.msi"], "written or deleted through the link: %s" % os.listdir(elsewhere))
        check("Downloading version" not in linked.log(), "downloaded through the link:\n" + linked.log())
    finally:
        cut.stop()
        blocked.stop()
        linked.stop()


def main(exe):
    work = Work()
    try:
        work.start_standin()
        parts = Parts(os.path.join(work.dir, "parts"))
        exe = os.path.abspath(exe)
        real_install(work, exe, parts)
        signed_program(work, exe, parts)
        failed_downloads(work, exe, parts)
        print("update e2e: ok")
        return 0
    except Failure as failure:
        print("FAIL:", failure)
        return 1
    finally:
        work.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
