"""Checks serve_assets over real HTTP: routing, headers, and the policy switch.

    python3 serve_assets_test.py PATH_TO_serve_assets
"""
import subprocess
import sys
import urllib.error
import urllib.request

SERVER = sys.argv[1]
failures = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + (f": {detail}" if detail and not ok else ""))
    if not ok:
        failures.append(name)


def get(base, path, method="GET"):
    req = urllib.request.Request(base + path, method=method)
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


for policy in (True, False):
    args = [SERVER, "--port", "0"] + ([] if policy else ["--no-policy"])
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline().strip()
        base = line.split(" ", 1)[1]
        check("announces a loopback address", base.startswith("http://127.0.0.1:"), line)
        status, headers, index = get(base, "/index.html")
        check("index answers 200", status == 200, status)
        check("index is HTML", headers.get("Content-Type") == "text/html; charset=utf-8", headers)
        check("nosniff on every answer", headers.get("X-Content-Type-Options") == "nosniff", headers)
        csp = headers.get("Content-Security-Policy")
        if policy:
            check("policy on HTML", csp is not None and csp.startswith("default-src 'self'; base-uri 'self';"), csp)
        else:
            check("policy switched off", csp is None, csp)
        for path in ("/no/such/page", "/assets/missing-0000.js", "/?x=1", "/"):
            status, headers, body = get(base, path)
            check(f"{path} falls back to the index", status == 200 and body == index, status)
            check(f"{path} carries the same policy", headers.get("Content-Security-Policy") == csp)
        status, headers, body = get(base, "/index.html", "HEAD")
        check("HEAD has no body", status == 200 and body == b"" and headers.get("Content-Length") == str(len(index)))
        status, _, _ = get(base, "/index.html", "POST")
        check("other methods refused", status == 405, status)
    finally:
        proc.kill()
        proc.wait()

sys.exit(1 if failures else 0)
