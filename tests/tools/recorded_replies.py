#!/usr/bin/env python3
"""The replies the page suites hold, asked of the program again.

recorded_replies.py DRIVER FIXTURES DEVICE HEALTH_JSON EXT_JSON [--write]

ui/tests/browser/healthReplies.json holds the replies of the program's
health run over a scripted NVMe disk, one per case below (the NVMe health
log, the system's sensor readings and whether the disk answers Identify
Controller); ui/tests/unit/extReplies.json the EXT evidence documents of
three fixture images. Each is asked of `kld-inspect command` now: DEVICE is a
loop disk the caller attached (scripted through KLD_INSPECT_HEALTH), FIXTURES
the built fixtures. What differs from the recorded reply is printed, one
line per case, then the end line. The run's own values are set to the
recorded ones first: the loop disk's number (the recording's was loop0's),
the observation time. With --write the files are written from the answers
instead (and nothing is compared).
"""
import json
import os
import struct
import subprocess
import sys
import tempfile

from health_cmd_flow import controller  # the Identify Controller page of that flow

END = os.environ.get("KLD_COMPARED", "--- compared ---")
REQUEST = "11111111-2222-3333-4444-555555555555"
REVIEW = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"
RECORDED_DISK = 7340032  # loop0

# The health log's ten 128-bit counters, in the log's order.
COUNTERS = ["data_units_read", "data_units_written", "host_read_commands", "host_write_commands",
            "controller_busy_minutes", "power_cycles", "power_on_hours", "unsafe_shutdowns",
            "media_errors", "error_log_entries"]
PLAIN = {"warning": 0, "kelvin": 311, "spare": 100, "threshold": 10, "used": 3,
         "counters": [2000, 0, 10, 10, 1, 5, 100, 0, 0, 0],
         "hwmon": {"temp1_input": "38500", "temp1_max": "84850"}, "identify": False}
SENSORS = {"warning": 0, "kelvin": 0, "spare": 97, "threshold": 10, "used": 4,
           "counters": [5000 + i if i != 8 else 0 for i in range(10)], "identify": True}
HEALTH_CASES = {
    "critical21": {**PLAIN, "warning": 0x21, "spare": 5},
    "used255": {**PLAIN, "used": 255},
    "healthy": PLAIN,
    "mediaErrors": {**PLAIN, "counters": [2000, 0, 10, 10, 1, 5, 100, 0, 7, 0]},
    # A system sensor reading 255 °C as its limit, or 0 °C as its value.
    "sensorMaxUnread": {**SENSORS, "hwmon": {"temp1_input": "38500", "temp1_max": "255000"}},
    "sensorNowUnread": {**SENSORS, "hwmon": {"temp1_input": "0", "temp1_max": "84850"}},
}
EXT_CASES = {
    "plain": ("ext-evidence/plain.img", None),
    "diskPartition1": ("ext-evidence/disk.img", 1),
    "histDeleted": ("ext-history/hist-deleted.img", None),
}


def health_log(case):
    log = bytearray(512)
    struct.pack_into("<BHBBB", log, 0, case["warning"], case["kelvin"], case["spare"],
                     case["threshold"], case["used"])
    for i, value in enumerate(case["counters"]):
        struct.pack_into("<QQ", log, 32 + 16 * i, value, 0)
    return bytes(log)


def command(driver, env, *pairs):
    """The replies of one `kld-inspect command` run, by command name."""
    out = subprocess.run([driver, "command", *pairs], env=env, capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(f"kld-inspect command {pairs[0::2]}: status {out.returncode}: {out.stderr.strip()}")
    replies = {}
    for line in out.stdout.splitlines():
        obj = json.loads(line)
        if "command" in obj:
            if not obj.get("ok"):
                raise RuntimeError(f"{obj['command']}: {obj.get('error')}")
            replies[obj["command"]] = obj["reply"]
    return replies


def renumbered(value, disk):
    """The reply with the loop disk's number put back to the recording's."""
    text = json.dumps(value)
    text = text.replace(f'"physical-{disk}"', f'"physical-{RECORDED_DISK}"')
    text = text.replace(f'"disk_number": {disk}', f'"disk_number": {RECORDED_DISK}')
    return json.loads(text)


def health_now(driver, device, work):
    st = os.stat(device)
    disk = (os.major(st.st_rdev) << 20) | os.minor(st.st_rdev)
    source = f"physical-{disk}"
    with open(os.path.join(work, "id.bin"), "wb") as f:
        f.write(controller())
    answers = {}
    for name, case in HEALTH_CASES.items():
        log = os.path.join(work, f"{name}.bin")
        with open(log, "wb") as f:
            f.write(health_log(case))
        replies = {"2": {"file": log}}
        if case["identify"]:
            replies["4"] = {"file": os.path.join(work, "id.bin")}
        script = os.path.join(work, f"{name}.json")
        with open(script, "w") as f:
            json.dump({"device": device, "serial": "S123", "model": "Fast NVMe", "hwmon": case["hwmon"],
                       "replies": replies}, f)
        env = dict(os.environ, KLD_INSPECT_HEALTH=script)
        got = command(driver, env,
                      "storage_health_context", json.dumps({"sourceId": source, "inventoryRevision": "1"}),
                      "read_storage_health", json.dumps({"sourceId": source, "inventoryRevision": "1",
                                                         "session": "0", "request": REQUEST}))
        answers[name] = renumbered({"context": got["storage_health_context"],
                                    "read": got["read_storage_health"]}, disk)
    return answers


def ext_now(driver, fixtures, work):
    answers = {}
    for name, (image, partition) in EXT_CASES.items():
        env = dict(os.environ)
        got = command(driver, env, "--data", os.path.join(work, f"data-{name}"),
                      "open_disk_image", json.dumps({"path": os.path.join(fixtures, image)}),
                      "read_ext_evidence", json.dumps({"sourceId": "image-1", "partition": partition,
                                                       "request": REVIEW}))
        answers[name] = got["read_ext_evidence"]
    return answers


def differences(path, a, b, out, limit=5):
    """Up to `limit` paths where a and b differ."""
    if len(out) >= limit:
        return
    if type(a) is not type(b):
        out.append(f"{path}: {json.dumps(a)[:80]} now, {json.dumps(b)[:80]} recorded")
    elif isinstance(a, dict):
        for k in list(dict.fromkeys([*a, *b])):
            if k not in a or k not in b:
                out.append(f"{path}.{k}: {'only recorded' if k in b else 'only now'}")
            else:
                differences(f"{path}.{k}", a[k], b[k], out, limit)
    elif isinstance(a, list):
        if len(a) != len(b):
            out.append(f"{path}: {len(a)} items now, {len(b)} recorded")
        for i, (x, y) in enumerate(zip(a, b)):
            differences(f"{path}[{i}]", x, y, out, limit)
    elif a != b:
        out.append(f"{path}: {json.dumps(a)[:80]} now, {json.dumps(b)[:80]} recorded")


def main():
    driver, fixtures, device, health_json, ext_json = sys.argv[1:6]
    write = sys.argv[6:] == ["--write"]
    with tempfile.TemporaryDirectory(prefix="kld-recorded-") as work:
        health = health_now(driver, device, work)
        ext = ext_now(driver, fixtures, work)
    if write:
        with open(health_json, "w") as f:
            json.dump(health, f, indent=1, ensure_ascii=False)
            f.write("\n")
        with open(ext_json, "w") as f:
            json.dump(ext, f, ensure_ascii=False)
            f.write("\n")
        return 0
    for path, now in [(health_json, health), (ext_json, ext)]:
        recorded = json.load(open(path, encoding="utf-8"))
        if sorted(recorded) != sorted(now):
            print(f"{os.path.basename(path)}: cases {sorted(recorded)} recorded, {sorted(now)} asked")
        for name in now:
            if name not in recorded:
                continue
            if name in health:
                # The observation time is the run's own.
                now[name]["read"]["observed_at_ms"] = recorded[name]["read"].get("observed_at_ms")
            found = []
            differences(name, now[name], recorded[name], found)
            for line in found:
                print(f"{os.path.basename(path)} {line}")
    print(END)
    return 0


if __name__ == "__main__":
    sys.exit(main())
