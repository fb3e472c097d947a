"""One `kld-inspect command --serve` driver as the command flows speak to it:
requests written one at a time or several in one write, each reply awaited
by its id (replies to other requests are kept for their own wait), and a
wait that names the request instead of hanging when no reply comes. A binary
driver's pipes carry bytes, for a flow that writes its own requests in pieces.
"""
import json
import queue
import subprocess
import threading
import time

# A reply or a scan that takes longer than this has hung: the flow fails
# naming the request instead of waiting for the test's own time-out.
HUNG_S = 180.0


class Serve:
    def __init__(self, driver, data=None, env=None, binary=False, cwd=None):
        args = [driver, "command"] + (["--data", data] if data else []) + ["--serve"]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=not binary, env=env, cwd=cwd)
        self.binary = binary
        self.next = 0
        self.commands = {}
        self.replies = {}
        # Replies are read on a thread of their own, so a wait can give up.
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(b"" if self.binary else "")

    def send(self, command, args):
        return self.send_together([(command, args)])[0]

    def send_together(self, requests):
        """Writes the requests in one write; their ids."""
        ids, lines = [], []
        for command, args in requests:
            self.next += 1
            ids.append(self.next)
            self.commands[self.next] = command
            lines.append(json.dumps({"id": self.next, "command": command, "args": args}) + "\n")
        text = "".join(lines)
        self.proc.stdin.write(text.encode() if self.binary else text)
        self.proc.stdin.flush()
        return ids

    def wait(self, rid):
        deadline = time.monotonic() + HUNG_S
        while rid not in self.replies:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise RuntimeError(f"no reply to request {rid} ({self.commands.get(rid)}) "
                                   f"within {HUNG_S:.0f} s") from None
            if not line:
                raise RuntimeError(f"the driver ended before answering request {rid} "
                                   f"({self.commands.get(rid)})")
            reply = json.loads(line)
            self.replies[reply.get("id")] = reply
        return self.replies.pop(rid)

    def call(self, command, args=None):
        return self.wait(self.send(command, args or {}))

    def ok(self, command, args=None):
        reply = self.call(command, args)
        if not reply["ok"]:
            raise RuntimeError(f"{command}: {reply['error']}")
        return reply["reply"]

    def close(self):
        """Ends the driver; its exit status."""
        self.proc.stdin.close()
        return self.proc.wait(timeout=300)


def wait_scan(serve):
    """The scan's end as the page waits for it: its automatic save has ended too."""
    deadline = time.monotonic() + HUNG_S
    while True:
        state = serve.ok("get_scan_state", {})
        if state["state"] not in ("scanning", "paused", "cancelling") and not state["cache_busy"]:
            return state
        if time.monotonic() > deadline:
            raise RuntimeError(f"the scan is still {state['state']} after {HUNG_S:.0f} s")
        time.sleep(0.2)
