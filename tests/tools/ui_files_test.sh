#!/usr/bin/env bash
# The front end built into the program: every file's size and digest equal
# the dist's (python3 reading the files), the script hashes python's, and a
# request answers the file, or the index page, with the window's policy.
. "$(dirname "$0")/testlib.sh"
# The dist the build made beside the driver.
dist=$(dirname "$KLD_INSPECT")/../../app/window/dist

files_match_dist() {
  local lines
  lines=$(mktemp)
  inspect ui-files > "$lines"
  python3 - "$dist" "$lines" <<'PY'
import base64, hashlib, json, os, pathlib, sys
dist = pathlib.Path(sys.argv[1])
lines = [json.loads(l) for l in open(sys.argv[2])]
files = sorted(p.relative_to(dist).as_posix() for p in dist.rglob("*") if p.is_file())
if not files:
    print("the dist holds no file")
want = [{"path": "/" + f, "bytes": (dist / f).stat().st_size,
         "sha256": hashlib.sha256((dist / f).read_bytes()).hexdigest()} for f in files]
got = [{k: l[k] for k in ("path", "bytes", "sha256")} for l in lines[:-1]]
if got != want:
    print(f"files differ: {got} against {want}")
for l in lines[:-1]:
    if not 0 < l["stored_bytes"] or (l["bytes"] > 4096 and l["stored_bytes"] >= l["bytes"]):
        print(f"{l['path']}: stored {l['stored_bytes']} of {l['bytes']} bytes")
hashes = ["'sha256-" + base64.b64encode(hashlib.sha256((dist / f).read_bytes()).digest()).decode() + "'"
          for f in files if f.endswith((".js", ".mjs"))]
if lines[-1] != {"script_hashes": hashes}:
    print(f"script hashes {lines[-1]} against {hashes}")
print(os.environ["KLD_COMPARED"])
PY
  rm -f "$lines"
}
compare "ui-files against the dist" files_match_dist

answers_like_the_window() {
  python3 - "$dist" "$KLD_INSPECT" <<'PY'
import base64, hashlib, json, os, pathlib, subprocess, sys
dist, driver = pathlib.Path(sys.argv[1]), sys.argv[2]
scripts = sorted(p.relative_to(dist).as_posix() for p in dist.rglob("*") if p.suffix in (".js", ".mjs"))
hashes = " ".join("'sha256-" + base64.b64encode(hashlib.sha256((dist / f).read_bytes()).digest()).decode() + "'"
                  for f in scripts)
policy = ("default-src 'self'; img-src 'self' data: blob:; media-src 'self' blob: data:; "
          "worker-src 'self' blob:; style-src 'self' 'unsafe-inline'; script-src 'self' " + hashes +
          "; connect-src 'none'; font-src 'self'; object-src 'none'; base-uri 'none'; "
          "frame-src 'none'; form-action 'none'")
def get(path, *extra):
    return subprocess.run([driver, "ui-get", path, *extra], check=True, capture_output=True).stdout
cases = [("", "index.html", policy), ("/", "index.html", policy), ("/assets/none.js", "index.html", policy),
         ("/favicon.png", "favicon.png", None), ("/fav%69con.png", "favicon.png", None)]
for request, answered, want_policy in cases:
    head = json.loads(get(request))
    body = get(request, "--body")
    want_body = (dist / answered).read_bytes()
    if head["path"] != answered or head["policy"] != want_policy:
        print(f"{request!r}: {head}")
    if body != want_body or head["sha256"] != hashlib.sha256(want_body).hexdigest():
        print(f"{request!r}: the body is not {answered}")
print(os.environ["KLD_COMPARED"])
PY
}
compare "ui-get answers" answers_like_the_window
finish
