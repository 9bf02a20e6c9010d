#!/usr/bin/python3
# Stand-ins for the Mac's launchctl, sudo, rm, pkgutil, lsregister, plutil, ps and chown, for
# tests that point KIBO_MCP_TOOL_DIR at a folder of copies of this script (one per tool name).
# Every call is recorded in <folder>/calls.jsonl; answers come from <folder>/state.json.
import json
import os
import plistlib
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(sys.argv[0]))
TOOL = os.path.basename(sys.argv[0])
ARGS = sys.argv[1:]
STATE_FILE = os.path.join(HERE, "state.json")


def load_state():
    try:
        with open(STATE_FILE) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def save_state(state):
    tmp = STATE_FILE + ".tmp"
    with open(tmp, "w") as f:
        json.dump(state, f)
    os.replace(tmp, STATE_FILE)


def answer(rule):
    """A rule {"status": n, "stdout": text, "stderr": text} from the state, if the state has one."""
    if rule is None:
        return None
    sys.stdout.write(rule.get("stdout", ""))
    sys.stderr.write(rule.get("stderr", ""))
    return rule.get("status", 0)


def launchctl(state):
    services = state.setdefault("services", {})
    verb = ARGS[0] if ARGS else ""
    if verb == "print":
        target = ARGS[1]
        if target in services:
            pid = services[target].get("pid")
            print(target + " = {")
            if pid is not None:
                print("\tpid = %d" % pid)
            print("}")
            return 0
        sys.stderr.write("Bad request.\nCould not find service \"%s\" in domain\n" % target)
        return 113
    if verb == "bootstrap":
        ruled = answer(state.get("bootstrap"))
        if ruled is not None:
            return ruled
        with open(ARGS[2], "rb") as f:
            label = plistlib.load(f)["Label"]
        services[ARGS[1] + "/" + label] = {}
        save_state(state)
        return 0
    if verb == "bootout":
        ruled = answer(state.get("bootout"))
        if ruled is not None:
            return ruled
        if services.pop(ARGS[1], None) is None:
            sys.stderr.write("Boot-out failed: 3: No such process\n")
            return 3
        save_state(state)
        return 0
    if verb == "kickstart":
        ruled = answer(state.get("kickstart"))
        if ruled is not None:
            return ruled
        return 0 if ARGS[-1] in services else 113
    return 64


def plist_json(value):
    if isinstance(value, dict):
        return {k: plist_json(v) for k, v in value.items()}
    if isinstance(value, list):
        return [plist_json(v) for v in value]
    if isinstance(value, (bytes, bytearray)):
        return value.hex()
    if hasattr(value, "isoformat"):
        return value.isoformat()
    return value


def plutil(state):
    path = ARGS[-1]
    try:
        with open(path, "rb") as f:
            doc = plistlib.load(f)
    except Exception as e:  # the real plutil prints its reason and fails
        sys.stderr.write("%s: %s\n" % (path, e))
        return 1
    if ARGS[:4] == ["-convert", "json", "-o", "-"]:
        sys.stdout.write(json.dumps(plist_json(doc)))
        return 0
    if ARGS[0] == "-extract" and ARGS[2] == "raw":
        value = doc
        for part in ARGS[1].split("."):
            try:
                value = value[int(part)] if isinstance(value, list) else value[part]
            except (KeyError, IndexError, ValueError, TypeError):
                sys.stderr.write("Could not extract value\n")
                return 1
        print(value)
        return 0
    return 64


def main():
    state = load_state()
    with open(os.path.join(HERE, "calls.jsonl"), "a") as f:
        f.write(json.dumps({"tool": TOOL, "args": ARGS, "uid": os.getuid()}) + "\n")
    if TOOL == "launchctl":
        return launchctl(state)
    if TOOL == "plutil":
        return plutil(state)
    if TOOL == "sudo":
        if state.get("sudo_refuses"):
            sys.stderr.write("Sorry, try again.\nsudo: 3 incorrect password attempts\n")
            return 1
        return subprocess.call(ARGS)
    if TOOL == "rm":
        os.execv("/bin/rm", ["rm"] + ARGS)
    if TOOL == "chown":
        os.execv("/bin/chown", ["chown"] + ARGS)
    if TOOL == "ps":
        for pid in state.get("pids", []):
            print("%5d" % pid)
        return 0
    if TOOL in ("pkgutil", "lsregister"):
        return state.get(TOOL + "_status", 0)
    sys.stderr.write("no stand-in for %s\n" % TOOL)
    return 127


sys.exit(main())
