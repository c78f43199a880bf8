#!/usr/bin/env python3
"""A stand-in for the Quarvane web service on 127.0.0.1, for tests and the demo.

    python3 tools/service_standin.py --port 0 [--token T] [--year Y] [--fault MODE[@PATH]]
                                     [--tls-cert FILE --tls-key FILE]

The first line it prints on standard output is the port it listens on (--port 0 lets the system
choose). It runs until it is killed.

  --token T      the bearer token it accepts (default "standin-token"); any other gets 401
  --year Y       the year of log timestamps that carry none (default: this year, UTC)
  --tls-cert/--tls-key   serve HTTPS with this certificate and key (PEM)
  --fault MODE   answer every service route as MODE instead of normally; MODE@PATH only that path
  --release-version V --release-package FILE   the release that /download/latest.json names: the
                 package is FILE, its signature FILE.minisig (minisign's own output beside it; a
                 release is signed with the trusted comment "quarvane-uploader V":
                 minisign -S -s KEY -m FILE -t "quarvane-uploader V")
  --release-url URL      the package address the manifest names instead of the stand-in's own
  --release-fault MODE   missing (no release: 404), broken-manifest (not JSON), bad-signature (the
                 signature of other data), unsigned (the package named without a signature),
                 failed-download (the package cut short), oversized (the package announced as 1 GiB,
                 then cut short), stalled (the package's headers, then nothing until the client leaves)

Fault modes (also set while running: POST /standin/fault with "MODE" or "MODE@PATH" as the body,
"none" for normal answers again):
  status:CODE    that status with a small HTML page
  empty          status 200 with an empty body
  short          the normal answer's body cut short: Content-Length promises more, then it closes
  slow:SECONDS   the normal answer after a wait
  close          the connection closes without any answer

Sign-in: GET /uploader/connect?port=P&state=S plays a user who signs in at once and sends the browser
to http://127.0.0.1:P/ with a new code and the state; POST /api/uploader/exchange trades a code it
issued, once, for the token, the workspace and the default group.

Routes: ROUTES maps (method, path) to one small handler, which takes a Request and returns a Reply;
PREFIX_ROUTES does the same for every path under a prefix (the report pages).
An upload splits the log into raids (a zone's run of boss pulls), makes a report of each and keeps
them while it runs: the same raid uploaded again is answered 409 with its conflicts unless force=1.
Log timestamps without a zone offset are read as UTC.
Releases: GET /download/latest.json is the manifest, GET /download/quarvane-uploader-VERSION the
package, GET /download a small page that links to it.
"""

import argparse
import base64
import gzip
import html
import json
import re
import secrets
import ssl
import threading
import time
import zlib
from dataclasses import dataclass, field
from datetime import datetime, timedelta, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlencode, urlsplit

CONTROL_PREFIX = "/standin/"

GROUPS = [
    {"id": 1, "name": "Main raid", "guildName": "Stand-in Guild", "isDefault": True},
    {"id": 2, "name": "Alt night", "guildName": "", "isDefault": False},
]


@dataclass
class State:
    token: str
    year: int
    fault: str = "none"
    fault_path: str = ""
    codes: set = field(default_factory=set)
    lock: threading.Lock = field(default_factory=threading.Lock)
    reports: dict = field(default_factory=dict)  # code -> the report and its raid
    raids: dict = field(default_factory=dict)  # (zone, first pull's start time) -> report code
    release_version: str = ""
    release_package: str = ""
    release_fault: str = "none"
    release_url: str = ""


@dataclass
class Request:
    method: str
    path: str
    query: dict
    headers: object
    body: bytes
    state: State


@dataclass
class Reply:
    status: int
    body: bytes = b""
    content_type: str = "application/json"
    headers: list = field(default_factory=list)
    cut_short: bool = False
    announced_length: int = None  # the Content-Length sent instead of the body's own
    stall: bool = False  # after the headers, nothing more until the client closes the connection


def json_reply(status, value):
    return Reply(status, json.dumps(value).encode())


def html_reply(status, title):
    page = f"<!doctype html><html><head><title>{title}</title></head><body><h1>{title}</h1></body></html>"
    return Reply(status, page.encode(), "text/html; charset=utf-8")


def authorized(request):
    return request.headers.get("Authorization") == "Bearer " + request.state.token


def unauthorized():
    return json_reply(401, {"ok": False, "message": "Your sign-in has expired. Please sign in again."})


# Combat-log lines: "M/D[/YYYY] HH:MM:SS.fff[+-H]  EVENT,fields", the year and zone only in newer games.
TIMESTAMP = re.compile(r"(\d{1,2})/(\d{1,2})(?:/(\d{4}))? (\d{2}):(\d{2}):(\d{2})\.(\d{3,4})([+-]\d{1,2})?")


def log_time_ms(stamp, default_year):
    match = TIMESTAMP.fullmatch(stamp)
    if not match:
        return None
    month, day, year, hour, minute, second, fraction, offset = match.groups()
    try:
        zone = timezone(timedelta(hours=int(offset or 0)))
        moment = datetime(int(year or default_year), int(month), int(day), int(hour), int(minute), int(second),
                          tzinfo=zone)
    except ValueError:
        return None
    return int(moment.timestamp()) * 1000 + int(fraction[:3])


def split_fields(text):
    """Splits at commas outside double quotes; quoted fields lose their quotes."""
    fields, current, quoted = [], [], False
    for char in text:
        if char == '"':
            quoted = not quoted
        elif char == "," and not quoted:
            fields.append("".join(current))
            current = []
        else:
            current.append(char)
    fields.append("".join(current))
    return fields


def read_pulls(text, default_year):
    """The boss pulls of a log as (zone, pull) pairs; a pull without its end counts as a wipe."""
    zone = "Unknown zone"
    pulls, open_pulls = [], {}
    for line in text.splitlines():
        stamp, separator, rest = line.partition("  ")
        event, _, rest = rest.partition(",")
        if not separator or event not in ("ZONE_CHANGE", "ENCOUNTER_START", "ENCOUNTER_END"):
            continue
        when = log_time_ms(stamp, default_year)
        fields = split_fields(rest)
        if when is None or len(fields) < 2:
            continue
        if event == "ZONE_CHANGE":
            zone = fields[1]
        elif event == "ENCOUNTER_START":
            pull = {"startTime": when, "name": fields[1], "kill": False}
            pulls.append((zone, pull))
            open_pulls[fields[0]] = pull
        elif len(fields) >= 5 and fields[0] in open_pulls:
            open_pulls.pop(fields[0])["kill"] = fields[4].strip() == "1"
    return pulls


PLAYER_GUID = re.compile(r"Player-\d+-[0-9A-Fa-f]+")


def pull_players(text, default_year):
    """The player GUIDs seen while each pull ran, by the pull's start time."""
    players, running = {}, {}
    for line in text.splitlines():
        stamp, separator, rest = line.partition("  ")
        event, _, rest = rest.partition(",")
        if not separator:
            continue
        if event == "ENCOUNTER_START":
            when, fields = log_time_ms(stamp, default_year), split_fields(rest)
            if when is not None and len(fields) >= 2:
                running[fields[0]] = players.setdefault(when, set())
        elif event == "ENCOUNTER_END":
            running.pop(split_fields(rest)[0], None)
        elif running:
            for guid in PLAYER_GUID.findall(rest):
                for seen in running.values():
                    seen.add(guid)
    return players


def start_times(text):
    return {int(time) for time in text.split(",") if time.strip().lstrip("-").isdigit()}


def chosen_raids(pulls, query):
    """(zone, pulls) per raid: each zone's run of pulls in log order, or the pulls that `fights`
    (one raid) or `groups` (raids joined by ";") names by their start times."""
    groups, fights = query.get("groups", [""])[0], query.get("fights", [""])[0]
    if not groups and not fights:
        raids = []
        for zone, pull in pulls:
            if raids and raids[-1][0] == zone:
                raids[-1][1].append(pull)
            else:
                raids.append((zone, [pull]))
        return raids
    raids = []
    for chosen in map(start_times, groups.split(";") if groups else [fights]):
        kept = [(zone, pull) for zone, pull in pulls if pull["startTime"] in chosen]
        if kept:
            raids.append((kept[0][0], [pull for _, pull in kept]))
    return raids


def new_report_code():
    alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789"
    return "".join(secrets.choice(alphabet) for _ in range(16))


# Routes.

def groups(request):
    if not authorized(request):
        return unauthorized()
    return json_reply(200, {"ok": True, "groups": GROUPS})


def preview(request):
    if not authorized(request):
        return unauthorized()
    try:
        text = gzip.decompress(request.body).decode("utf-8", errors="replace")
    except (OSError, EOFError, zlib.error):
        return json_reply(400, {"ok": False, "message": "The log is not gzip-compressed."})
    pulls = read_pulls(text.lstrip("\ufeff"), request.state.year)
    zones = {}
    for zone, pull in pulls:
        zones.setdefault(zone, []).append(pull["startTime"])
    reply = {
        "ok": True,
        "fights": [pull for _, pull in pulls],
        "zones": [{"zone": zone, "startTimes": times} for zone, times in zones.items()],
    }
    if not pulls:
        reply["message"] = "No boss pulls found in that log."
    return json_reply(200, reply)


WORKSPACE = {"id": 7, "name": "Stand-in Workspace"}


def connect(request):
    port = request.query.get("port", [""])[-1]
    if not port.isdigit() or not 0 < int(port) < 65536:
        return html_reply(400, "Sign-in needs the port of the uploader")
    code = secrets.token_urlsafe(16)
    with request.state.lock:
        request.state.codes.add(code)
    query = urlencode({"code": code, "state": request.query.get("state", [""])[-1]})
    return Reply(302, b"", "text/html; charset=utf-8", [("Location", f"http://127.0.0.1:{int(port)}/?{query}")])


def exchange(request):
    try:
        code = json.loads(request.body).get("code")
    except (ValueError, AttributeError):
        code = None
    with request.state.lock:
        issued = isinstance(code, str) and code in request.state.codes
        if issued:
            request.state.codes.remove(code)
    if not issued:
        return json_reply(400, {"ok": False, "error": "That sign-in code is not valid."})
    return json_reply(200, {"ok": True, "token": request.state.token, "workspace": WORKSPACE, "group": GROUPS[0]})


def upload(request):
    if not authorized(request):
        return unauthorized()
    try:
        text = gzip.decompress(request.body).decode("utf-8", errors="replace").lstrip("\ufeff")
    except (OSError, EOFError, zlib.error):
        return json_reply(400, {"ok": False, "message": "The log is not gzip-compressed."})
    raids = chosen_raids(read_pulls(text, request.state.year), request.query)
    if not raids:
        return json_reply(200, {"ok": False, "message": "No boss pulls found in that log."})
    titles = request.query.get("titles", [""])[0].split(";")
    force = request.query.get("force") == ["1"]
    state = request.state
    with state.lock:
        conflicts = []
        for zone, pulls in raids:
            existing = state.reports.get(state.raids.get((zone, pulls[0]["startTime"])))
            if existing:
                conflicts.append({"zone": zone, "startTime": pulls[0]["startTime"],
                                  "existingCode": existing["code"], "existingTitle": existing["title"]})
        if conflicts and not force:
            return json_reply(409, {"ok": False, "duplicate": True, "conflicts": conflicts,
                                    "message": "This log has already been uploaded."})
        players = pull_players(text, state.year)
        reports = []
        for index, (zone, pulls) in enumerate(raids):
            day = datetime.fromtimestamp(pulls[0]["startTime"] / 1000, timezone.utc).strftime("%Y-%m-%d")
            title = titles[index] if index < len(titles) and titles[index] else f"{zone} {day}"
            seen = set().union(*(players.get(pull["startTime"], set()) for pull in pulls))
            report = {"code": new_report_code(), "title": title, "fights": len(pulls), "players": len(seen)}
            state.reports[report["code"]] = {**report, "zone": zone, "pulls": pulls}
            state.raids[(zone, pulls[0]["startTime"])] = report["code"]
            reports.append(report)
    return json_reply(200, {"ok": True, "reports": reports})


def report_page(request):
    with request.state.lock:
        report = request.state.reports.get(unquote(request.path[len(REPORT_PREFIX):]))
    if not report:
        return html_reply(404, "No such report")
    rows = "".join(f"<li>{html.escape(pull['name'])}: {'kill' if pull['kill'] else 'wipe'}</li>"
                   for pull in report["pulls"])
    title = html.escape(report["title"])
    page = (f"<!doctype html><html><head><meta charset=\"utf-8\"><title>{title}</title></head><body>"
            f"<h1>{title}</h1><p>{html.escape(report['zone'])}: {report['fights']} boss pulls, "
            f"{report['players']} players</p><ul>{rows}</ul></body></html>")
    return Reply(200, page.encode(), "text/html; charset=utf-8")


def set_fault(request):
    mode, _, path = request.body.decode().strip().partition("@")
    if not valid_fault(mode):
        return json_reply(400, {"ok": False, "message": "unknown fault " + mode})
    with request.state.lock:
        request.state.fault, request.state.fault_path = mode, path
    return json_reply(200, {"ok": True})


RELEASE_FAULTS = ("none", "missing", "broken-manifest", "bad-signature", "unsigned", "failed-download", "oversized",
                  "stalled")
PACKAGE_PREFIX = "/download/quarvane-uploader-"


def release_files(state):
    """The package and its signature text, or None when there is no release."""
    if state.release_fault == "missing" or not state.release_version or not state.release_package:
        return None
    with open(state.release_package, "rb") as package, open(state.release_package + ".minisig", "rb") as signature:
        return package.read(), signature.read()


def other_signature(signature):
    """The same signature file with one bit of the data's signature flipped."""
    lines = signature.split(b"\n")
    raw = bytearray(base64.b64decode(lines[1]))
    raw[-1] ^= 1
    lines[1] = base64.b64encode(bytes(raw))
    return b"\n".join(lines)


def release_manifest(request):
    state = request.state
    files = release_files(state)
    if files is None:
        return json_reply(404, {"ok": False, "message": "No release."})
    if state.release_fault == "broken-manifest":
        return Reply(200, b'{"version": "' + state.release_version.encode() + b'", "platforms": ')
    signature = files[1] if state.release_fault != "bad-signature" else other_signature(files[1])
    host = request.headers.get("Host", "127.0.0.1")
    package = {"url": state.release_url or f"http://{host}{PACKAGE_PREFIX}{state.release_version}"}
    if state.release_fault != "unsigned":
        package["signature"] = base64.b64encode(signature).decode()
    return json_reply(200, {
        "version": state.release_version,
        "notes": "Stand-in release " + state.release_version,
        "pub_date": "2024-05-01T12:00:00Z",
        "platforms": {"linux-x86_64": package},
    })


def release_package(request):
    state = request.state
    files = release_files(state)
    if files is None or request.path != PACKAGE_PREFIX + state.release_version:
        return html_reply(404, "No such package")
    reply = Reply(200, files[0], "application/octet-stream")
    if state.release_fault == "failed-download":
        reply.cut_short = True
    elif state.release_fault == "oversized":
        reply.announced_length = 1 << 30
    elif state.release_fault == "stalled":
        reply.stall = True
    return reply


def download_page(request):
    version = html.escape(request.state.release_version or "")
    link = f'<p><a href="{PACKAGE_PREFIX}{version}">Quarvane Uploader {version}</a></p>' if version else ""
    page = ("<!doctype html><html><head><meta charset=\"utf-8\"><title>Download Quarvane Uploader</title></head>"
            f"<body><h1>Download Quarvane Uploader</h1>{link}</body></html>")
    return Reply(200, page.encode(), "text/html; charset=utf-8")


REPORT_PREFIX = "/report/"

ROUTES = {
    ("GET", "/uploader/connect"): connect,
    ("POST", "/api/uploader/exchange"): exchange,
    ("GET", "/api/uploader/groups"): groups,
    ("POST", "/api/uploader/preview"): preview,
    ("POST", "/api/uploader/upload"): upload,
    ("POST", CONTROL_PREFIX + "fault"): set_fault,
    ("GET", "/download"): download_page,
    ("GET", "/download/latest.json"): release_manifest,
}

PREFIX_ROUTES = {
    ("GET", REPORT_PREFIX): report_page,
    ("GET", PACKAGE_PREFIX): release_package,
}


def find_route(method, path):
    route = ROUTES.get((method, path))
    for (route_method, prefix), handler in PREFIX_ROUTES.items():
        if not route and route_method == method and path.startswith(prefix):
            route = handler
    return route


def valid_fault(mode):
    name, _, value = mode.partition(":")
    if name in ("none", "empty", "short", "close"):
        return not value
    try:
        return (name == "status" and 100 <= int(value) <= 599) or (name == "slow" and float(value) >= 0)
    except ValueError:
        return False


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def version_string(self):
        return "service-standin"

    def do_GET(self):
        self.serve()

    def do_POST(self):
        self.serve()

    def log_message(self, format, *args):
        pass

    def serve(self):
        if self.headers.get("Transfer-Encoding"):
            self.send(json_reply(411, {"ok": False, "message": "Content-Length is required."}))
            return
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        url = urlsplit(self.path)
        state = self.server.state
        request = Request(self.command, url.path, parse_qs(url.query, keep_blank_values=True), self.headers,
                          body, state)
        route = find_route(self.command, url.path)
        with state.lock:
            fault, fault_path = state.fault, state.fault_path
        if url.path.startswith(CONTROL_PREFIX) or (fault_path and fault_path != url.path):
            fault = "none"
        name, _, value = fault.partition(":")
        if name == "close":
            self.close_connection = True
            return
        if name == "slow":
            time.sleep(float(value))
        reply = route(request) if route else json_reply(404, {"ok": False, "message": "No such page."})
        if name == "status":
            reply = html_reply(int(value), "Service error")
        elif name == "empty":
            reply = Reply(200, b"")
        self.send(reply, cut_short=name == "short" or reply.cut_short)

    def send(self, reply, cut_short=False):
        self.send_response(reply.status)
        self.send_header("Content-Type", reply.content_type)
        length = len(reply.body) + (100 if cut_short else 0)
        if reply.announced_length is not None:
            length, cut_short = reply.announced_length, True
        self.send_header("Content-Length", str(length))
        for name, value in reply.headers:
            self.send_header(name, value)
        self.end_headers()
        if reply.stall:
            self.wfile.flush()
            self.rfile.read(1)  # returns once the client has closed the connection
            self.close_connection = True
            return
        self.wfile.write(reply.body)
        if cut_short:
            self.wfile.flush()
            self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True
    tls = None

    def get_request(self):
        connection, address = super().get_request()
        if self.tls:
            # The handshake runs in the request's own thread, so a stalled client holds up nobody.
            connection = self.tls.wrap_socket(connection, server_side=True, do_handshake_on_connect=False)
        return connection, address

    def handle_error(self, request, client_address):
        # A client that gives up (a refused certificate, a closed connection) is no error here.
        pass


def main():
    parser = argparse.ArgumentParser(description="A stand-in for the Quarvane web service.")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--token", default="standin-token")
    parser.add_argument("--year", type=int, default=time.gmtime().tm_year)
    parser.add_argument("--fault", default="none")
    parser.add_argument("--release-version", default="")
    parser.add_argument("--release-package", default="")
    parser.add_argument("--release-fault", default="none", choices=RELEASE_FAULTS)
    parser.add_argument("--release-url", default="")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()
    mode, _, path = args.fault.partition("@")
    if not valid_fault(mode):
        parser.error("unknown fault " + mode)

    server = Server(("127.0.0.1", args.port), Handler)
    server.state = State(token=args.token, year=args.year, fault=mode, fault_path=path,
                         release_version=args.release_version, release_package=args.release_package,
                         release_fault=args.release_fault, release_url=args.release_url)
    if args.tls_cert:
        server.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.tls.load_cert_chain(args.tls_cert, args.tls_key)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
