// The uploader's one page: module-level state, one render of the whole markup after every change,
// and the flows behind its buttons. Native code is reached only through window.Quarvane
// (docs/bridge.md).

// The build writes the library into the page's script in place of this import (tools/embed_assets.py).
import { Idiomorph } from "/idiomorph.js";

const CREST_URL = "/quarvane-crest.svg";

const ACTIVITY_LOG_CAP = 50;
// The log list draws at most this many rows at a time: every redraw parses each drawn row again,
// and a folder may hold a hundred thousand logs.
const LOG_ROWS_DRAWN = 50;
const WATCH_POLL_MS = 5000;
const FINISHED_QUIET_MS = 45000;
const UPDATE_CHECK_THROTTLE_MS = 900 * 1000;
const UPDATE_CHECK_INTERVAL_MS = 360 * 60 * 1000;

const STAGE_LABELS = {
  reading: "Reading the log",
  compressing: "Compressing",
  sending: "Uploading",
  analyzing: "Analyzing on the server",
  done: "Finishing up",
};

// baseUrl is always replaced by the answer of default_base_url when the settings load.
const DEFAULT_SETTINGS = Object.freeze({
  baseUrl: "",
  token: null,
  workspace: null,
  group: null,
  logDir: null,
  watch: false,
  uploadedUpTo: Object.freeze({}),
});

// Page state: everything that the drawing shows. All of it lives as long as the page and starts
// as written here; only settings outlive the process (loadSettings, saveSettings).
//   settings         the user's settings in memory (UploaderSettings); the token is the keyring's copy
//   store            the handle of the opened "config.json" store
//   logList          the last listing of the Logs folder, newest first; set only by refreshLogs
//   activityEntries  the activity log, newest first, at most ACTIVITY_LOG_CAP lines; changed only by logActivity
//   progress         the running upload's last progress event, or null
//   resultLinks      the report chips of the last successful upload
//   busy             an upload, a scan or the watcher's question is running
//   inspection       the open inspection panel, or null
//   groupsCache      the groups of the first group list that answered
//   trailOpen        the footer's trail is expanded
//   appVersion       the application's version, empty when the host cannot tell it
//   LogWatcher       the folder watcher
//   UpdateChecker    the update checks and installation

let settings = copyDefaultSettings();
let store = null;
let logList = [];
const activityEntries = [];
let progress = null;
let resultLinks = [];
let busy = false;
let inspection = null;
let groupsCache = [];
let trailOpen = false;
let appVersion = "";
const LogWatcher = { timer: null, trackedPath: "", lastSize: -1, lastChangeAt: 0, baseline: 0, growing: false };
const UpdateChecker = {
  pendingUpdate: null,
  announcedVersion: null,
  installing: false,
  installError: null,
  manualCheckRunning: false,
  lastCheckAt: 0,
};

// The page's own mechanics: what the flows and the drawing keep between calls that is not part of
// the state above. Nothing here is drawn as it is, and nothing is saved.
const PageMechanics = Object.seal({
  // The drawn rows of the log list begin at logPage.start, for the folder logPage.folder it was
  // chosen in; any other folder begins at its newest log.
  logPage: { folder: null, start: 0 },
  // Set once the credential store has failed; from then on the token lives in memory for this run.
  keyringUnreachable: false,
  // A token read from "config.json" that the credential store has not taken yet: it stays in the
  // file until then, or the next start would be signed out.
  unmovedFileToken: null,
  // The sequence number of the next activity line: a line's own name, whatever lines come later.
  nextActivitySeq: 1,
  // The pointers now pressed on the page, by pointerId. A redraw may move the pressed control from
  // under its pointer (a line drawn above it), and the browser would then click no control: while
  // any is down, redraws wait, and the last one's own release or cancel lets the waiting one run.
  pressedPointers: new Set(),
  redrawWaiting: false,
});

// The bridge. Both calls are async so that a missing or throwing host becomes a rejection.

async function invoke(name, args = {}) {
  return window.Quarvane.invoke(name, args);
}

async function listen(event, handler) {
  return window.Quarvane.listen(event, handler);
}

// A rejected command carries its error text; a failure inside the page is an Error.
function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

// Calls whose outcome the page neither waits for nor reports.
function fireAndForget(name, args) {
  invoke(name, args).catch(() => {});
}

function isText(value) {
  return typeof value === "string" && value !== "";
}

function isPlainObject(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// A Group as the settings and the group list hold it: its id is sent and its name drawn.
function isGroup(value) {
  return isPlainObject(value) && Number.isInteger(value.id) && typeof value.name === "string";
}

// Settings.

function copyDefaultSettings() {
  return { ...DEFAULT_SETTINGS, uploadedUpTo: {} };
}

// The folder of a legacy logPath: the text before its last separator, when a name follows it.
function legacyLogFolder(logPath) {
  const cut = Math.max(logPath.lastIndexOf("/"), logPath.lastIndexOf("\\"));
  return cut >= 0 && cut < logPath.length - 1 ? logPath.slice(0, cut) : logPath;
}

async function loadSettings() {
  store = await invoke("plugin:store|load", { path: "config.json", options: { defaults: {}, autoSave: true } });
  const found = await invoke("plugin:store|get", { rid: store, key: "cfg" });
  const stored = isPlainObject(found) ? found : {};
  settings = { ...copyDefaultSettings(), ...stored };
  settings.baseUrl = await invoke("default_base_url", {});
  // The file may hold anything; each field is drawn or compared as its own type.
  if (typeof settings.workspace !== "string") settings.workspace = null;
  if (!isGroup(settings.group)) settings.group = null;
  if (typeof settings.logDir !== "string") settings.logDir = null;
  if (typeof settings.watch !== "boolean") settings.watch = false;
  if (!isText(settings.logDir) && isText(stored.logPath)) settings.logDir = legacyLogFolder(stored.logPath);
  if (!isPlainObject(settings.uploadedUpTo)) settings.uploadedUpTo = {};

  let keyringError = null;
  let keptToken = null;
  try {
    keptToken = await invoke("host:credential|get");
  } catch (error) {
    keyringError = errorText(error);
    PageMechanics.keyringUnreachable = true;
  }
  if (isText(keptToken)) {
    settings.token = keptToken;
  } else if (isText(stored.token)) {
    settings.token = stored.token;
    PageMechanics.unmovedFileToken = stored.token;
    try {
      await saveSettings();
    } catch {
      // The token stays in use; the next save that succeeds moves it.
    }
  } else {
    settings.token = null;
  }
  if (keyringError !== null) {
    logActivity(`Can't reach the system keyring (${keyringError}) — a sign-in lasts only until the app quits.`);
  }
}

// The token never goes into "config.json": one that was found there stays only until the keyring
// has taken it. The save whose credential step fails first fails; while the keyring stays out of
// reach, later saves keep the rest all the same, and still try it, so that a sign-out deletes the
// token once the keyring answers again.
async function saveSettings() {
  if (settings.token !== PageMechanics.unmovedFileToken) PageMechanics.unmovedFileToken = null;
  try {
    if (isText(settings.token)) await invoke("host:credential|set", { token: settings.token });
    else await invoke("host:credential|delete");
    PageMechanics.keyringUnreachable = false;
    PageMechanics.unmovedFileToken = null;
  } catch (error) {
    if (!PageMechanics.keyringUnreachable) {
      PageMechanics.keyringUnreachable = true;
      throw error;
    }
  }
  const { token, ...record } = settings;
  if (PageMechanics.unmovedFileToken !== null) record.token = PageMechanics.unmovedFileToken;
  await invoke("plugin:store|set", { rid: store, key: "cfg", value: record });
  await invoke("plugin:store|save", { rid: store });
}

// Activity log and notifications.

function logActivity(message, url) {
  const time = TIME_OF_DAY_FORMAT.format(new Date());
  activityEntries.unshift({ text: `${time}  ${message}`, url, seq: PageMechanics.nextActivitySeq++ });
  if (activityEntries.length > ACTIVITY_LOG_CAP) activityEntries.pop();
  render();
}

// The host's question box: true exactly for "Yes" or the ok button of a {ok, cancel} pair.
async function askUser(message, title, kind, buttons) {
  return (await invoke("plugin:dialog|message", { message, title, kind, buttons })) === true;
}

export async function notifyUser(title, body) {
  try {
    if ((await invoke("plugin:notification|is_permission_granted")) !== true) {
      await invoke("plugin:notification|request_permission");
    }
    if ((await invoke("plugin:notification|is_permission_granted")) === true) {
      await invoke("plugin:notification|notify", { title, body });
    }
  } catch {
    // A notification only repeats what the page shows; failing to show one changes nothing.
  }
}

// Text helpers.

const HTML_ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

export function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (char) => HTML_ESCAPES[char]);
}

export function baseName(path) {
  const text = String(path);
  const cut = Math.max(text.lastIndexOf("/"), text.lastIndexOf("\\"));
  return text.slice(cut + 1);
}

// The locale's default forms of Date's toLocaleString and toLocaleTimeString, made once: a new
// formatter per call makes a long log list many times slower to draw.
const DATE_TIME_FORMAT = new Intl.DateTimeFormat(undefined, {
  year: "numeric",
  month: "numeric",
  day: "numeric",
  hour: "numeric",
  minute: "numeric",
  second: "numeric",
});
const TIME_OF_DAY_FORMAT = new Intl.DateTimeFormat(undefined, {
  hour: "numeric",
  minute: "numeric",
  second: "numeric",
});

// A time from a reply, which may hold anything; one that no date stands for reads "unknown".
function formatTime(format, milliseconds) {
  const date = new Date(milliseconds);
  return Number.isNaN(date.getTime()) ? "unknown" : format.format(date);
}

// Bytes in units of unitBytes to one decimal, exact halves going up; bytes * 10 and the quotient of
// an exact half are exact in double precision, so no half is lost to rounding.
function tenthsText(bytes, unitBytes) {
  return (Math.round((bytes * 10) / unitBytes) / 10).toFixed(1);
}

export function formatMb(bytes) {
  return `${tenthsText(bytes, 1024 * 1024)} MB`;
}

// An address on the service's web site.
function siteUrl(path) {
  return `${settings.baseUrl.replace(/\/+$/, "")}${path}`;
}

function reportUrl(code) {
  return siteUrl(`/report/${encodeURIComponent(code)}`);
}

function targetLabel() {
  const workspace = settings.workspace ?? "";
  return isPlainObject(settings.group) ? `${workspace} · ${settings.group.name ?? ""}` : workspace;
}

// Drawing: the frame, top to bottom.

// Each entry that a list draws carries its identity in its element's id: a log row its log's path,
// a trail line its own sequence number, a report chip its report's address. The patch keys on ids,
// so an element stays the same element while it shows the same entry, and a handler finds the
// entry from the element it was given. The log list is named by the folder and the page of rows it
// shows, so another folder's list or page begins at its top.
const ENTRY_IDS = { log: "log:", line: "line:", report: "report:", logList: "loglist:" };

function entryIdentity(element, kind) {
  const id = element.closest(`[id^="${ENTRY_IDS[kind]}"]`)?.id;
  return id === undefined ? undefined : id.slice(ENTRY_IDS[kind].length);
}

// The whole markup is built from the state each time and the live page is patched to it: only
// what differs is written, so focus, an open choice, a text selection and every list's scroll
// position stay where the player left them.
function render() {
  if (PageMechanics.pressedPointers.size > 0) {
    PageMechanics.redrawWaiting = true;
    return;
  }
  PageMechanics.redrawWaiting = false;
  const root = document.getElementById("app");
  const signedIn = isText(settings.token);
  let body;
  if (!signedIn) body = renderHero();
  else if (inspection) body = renderInspection();
  else body = renderSetup() + renderLogs();

  const template = document.createElement("template");
  template.innerHTML = `<div class="wrap">${renderHeader(signedIn)}${renderUpdateBanner()}${body}${renderFooter()}</div>`;
  Idiomorph.morph(root, template.content, { morphStyle: "innerHTML", callbacks: MORPH_CALLBACKS });
}

const MORPH_CALLBACKS = {
  beforeNodeMorphed: needsPatch,
  // The page's check boxes carry no value: the library would clear it, and with it write the box
  // again, on every redraw.
  beforeAttributeUpdated: (name, element) => !(name === "value" && element.type === "checkbox"),
};

// A part drawn as it already stands is left alone, unless it holds a form control: a control's
// live state (a ticked box, a chosen option) is not in its markup, and the patch sets it back to
// what the state says.
function needsPatch(old, drawn) {
  return (
    !old.isEqualNode(drawn) ||
    (old.nodeType === Node.ELEMENT_NODE && old.querySelector("input, select") !== null) ||
    old.matches?.("input, select") === true
  );
}

function renderHeader(signedIn) {
  return `<header>
<h1 class="brand"><img class="logo" src="${CREST_URL}" alt=""><span class="brand-name">Quarvane</span><span class="brand-chip">Uploader</span></h1>
<span class="status${signedIn ? " ok" : ""}">${signedIn ? "Connected" : "Not signed in"}</span>
<button id="dismiss" class="dismiss" type="button" title="Back to the tray — the uploader keeps running" aria-label="Back to tray">&#10005;</button>
</header>`;
}

function renderUpdateBanner() {
  const { pendingUpdate, installing, installError } = UpdateChecker;
  if (!pendingUpdate) return "";
  let line;
  if (installing) line = "Downloading — the app will restart";
  else if (installError !== null) line = `Update failed: ${escapeHtml(installError)}`;
  else line = `You're on ${appVersion === "" ? "an older build" : escapeHtml(appVersion)}`;
  const manual = installError !== null ? `<button class="umanual" id="dlmanual">Download it manually ↗</button>` : "";
  let label = "Update";
  if (installing) label = "Updating…";
  else if (installError !== null) label = "Retry";
  return `<section class="update">
<div class="uinfo"><span class="utitle">Version ${escapeHtml(pendingUpdate.version)} is available</span><span class="umeta">${line}</span>${manual}</div>
<button class="primary small" id="doupdate"${installing ? " disabled" : ""}>${label}</button>
</section>`;
}

function renderHero() {
  return `<section class="hero">
<img class="hero-logo" src="${CREST_URL}" alt="">
<p class="hero-copy">Sign in to upload your raid logs to Quarvane.</p>
<button class="primary" id="signin">Sign in with Discord</button>
<p class="muted hero-server">${escapeHtml(settings.baseUrl)}</p>
</section>`;
}

function renderSetup() {
  const hasFolder = isText(settings.logDir);
  const watchAllowed = isText(settings.token) && hasFolder;
  return `<section class="card setup">
<div class="srow"><div class="sinfo"><span class="slabel">Uploading to</span><span class="svalue">${escapeHtml(targetLabel())}</span></div><button class="ghost small" id="signout">Sign out</button></div>
<div class="srow"><div class="sinfo"><span class="slabel">Logs folder</span><span class="svalue path">${hasFolder ? escapeHtml(settings.logDir) : "Not set"}</span></div><div class="sbtns"><button class="ghost small" id="autodetect">Detect</button><button class="ghost small" id="choose">Change…</button></div></div>
<div class="srow"><label class="switch"><input type="checkbox" id="watch"${settings.watch === true ? " checked" : ""}${watchAllowed ? "" : " disabled"}>Watch and prompt me to upload finished raids</label></div>
</section>`;
}

function renderLogs() {
  const hasFolder = isText(settings.logDir);
  let items;
  if (logList.length > 0) {
    const start = firstDrawnLog();
    const end = Math.min(start + LOG_ROWS_DRAWN, logList.length);
    items = "";
    if (start > 0) items += renderHiddenLogs(start, "newer", "lognewer", "Show newer");
    for (let index = start; index < end; index += 1) items += renderLogRow(logList[index]);
    if (end < logList.length) items += renderHiddenLogs(logList.length - end, "older", "logolder", "Show older");
  } else {
    items = `<li class="empty">${hasFolder ? "No WoWCombatLog files here yet." : "Set your Logs folder above."}</li>`;
  }
  return `<section class="card logs">
<div class="section-head"><h2>Logs</h2><button class="ghost small" id="refresh"${hasFolder ? "" : " disabled"}>Refresh</button></div>
<ul class="loglist" id="${ENTRY_IDS.logList}${escapeHtml(`${settings.logDir}\n${firstDrawnLog()}`)}">${items}</ul>
</section>`;
}

// The position in logList of the first drawn row: a whole page of rows, never past the oldest log.
function firstDrawnLog() {
  if (PageMechanics.logPage.folder !== settings.logDir || logList.length === 0) return 0;
  const lastPage = Math.floor((logList.length - 1) / LOG_ROWS_DRAWN) * LOG_ROWS_DRAWN;
  return Math.min(Math.max(PageMechanics.logPage.start, 0), lastPage);
}

function showLogsFrom(start) {
  PageMechanics.logPage.folder = settings.logDir;
  PageMechanics.logPage.start = start;
  render();
}

function renderHiddenLogs(count, age, id, label) {
  return `<li class="lmore"><span>${count} ${age} ${count === 1 ? "log" : "logs"} not shown</span><button class="ghost small" id="${id}">${label}</button></li>`;
}

function renderLogRow(file) {
  const megabytes = Math.round(file.size / 1_000_000);
  const modified = formatTime(DATE_TIME_FORMAT, file.mtime);
  const uploaded = isUploaded(file);
  let upload = "Upload";
  if (uploaded) upload = "✓ Uploaded";
  else if (isPartlyUploaded(file)) upload = "Upload new part";
  return `<li id="${ENTRY_IDS.log}${escapeHtml(file.path)}"><div class="linfo"><span class="lname">${escapeHtml(baseName(file.path))}</span><span class="lmeta">${megabytes} MB · ${escapeHtml(modified)}</span></div><div class="lacts"><button class="ghost small inspect">Inspect</button><button class="ghost small up${uploaded ? " done" : ""}">${upload}</button></div></li>`;
}

function renderInspection() {
  if (!inspection) return "";
  const { path, zones, fights, keep, groupId } = inspection;
  const pulls = new Map(fights.map((fight) => [fight.startTime, fight]));
  const kept = keep.size;

  return `<section class="card inspectp">
<div class="section-head"><h2>Inspect — ${escapeHtml(baseName(path))}</h2><span class="lmeta">${kept} of ${fights.length} pulls selected</span></div>
${renderGroupChoice(groupId)}
<div class="izones">${renderZones(zones, pulls, keep)}</div>
<div class="iacts"><button class="ghost small" id="icancel">Cancel</button><button class="primary small" id="iupload"${kept === 0 ? " disabled" : ""}>Upload ${kept} ${kept === 1 ? "pull" : "pulls"}</button></div>
</section>`;
}

// The group choice, when the groups are known, with the inspection's group chosen.
function renderGroupChoice(groupId) {
  if (groupsCache.length === 0) return "";
  const options = groupsCache
    .map((group) => {
      let label = isText(group.guildName) ? `${group.guildName} · ${group.name}` : `${group.name}`;
      if (group.isDefault === true) label += " (default)";
      const selected = group.id === groupId ? " selected" : "";
      return `<option value="${escapeHtml(group.id)}"${selected}>${escapeHtml(label)}</option>`;
    })
    .join("");
  return `<label class="ifield">Upload to<select id="igroup">${options}</select></label>`;
}

// One block per zone: its name, its count of kept pulls with the All/None toggle, and its pulls.
function renderZones(zones, pulls, keep) {
  return zones
    .map((zone) => {
      const total = zone.startTimes.length;
      const zoneKept = zone.startTimes.filter((time) => keep.has(time)).length;
      const rows = zone.startTimes
        .filter((time) => pulls.has(time))
        .map((time) => {
          const fight = pulls.get(time);
          const chip =
            fight.kill === true ? `<span class="fkill ok">kill</span>` : `<span class="fkill wipe">wipe</span>`;
          return `<li><label><input type="checkbox" class="fpick" data-t="${escapeHtml(time)}"${keep.has(time) ? " checked" : ""}><span class="fname">${escapeHtml(fight.name ?? "")}</span>${chip}<span class="lmeta">${escapeHtml(formatTime(TIME_OF_DAY_FORMAT, time))}</span></label></li>`;
        })
        .join("");
      return `<div class="izone"><div class="izhead"><b>${escapeHtml(zone.zone)}</b><span class="lmeta">${zoneKept}/${total}</span><button class="ghost small zall" data-zone="${escapeHtml(zone.zone)}">${zoneKept === total ? "None" : "All"}</button></div><ul class="ifights">${rows}</ul></div>`;
    })
    .join("");
}

function renderFooter() {
  const newest = activityEntries.length > 0 ? escapeHtml(activityEntries[0].text) : "Nothing yet.";
  let version = `v${appVersion === "" ? "?" : escapeHtml(appVersion)}`;
  if (UpdateChecker.manualCheckRunning) version = "Checking…";
  return `<footer class="activity">
<div class="footrow"><button class="actbar" id="acttoggle" type="button" aria-expanded="${trailOpen}"><span class="chev">${trailOpen ? "&#9662;" : "&#9656;"}</span><span class="actlast">${newest}</span></button><button class="verbtn" id="checkupd" type="button" title="Check for updates"${UpdateChecker.manualCheckRunning ? " disabled" : ""}>${version}</button></div>
${progress ? renderProgress() : ""}${!progress && resultLinks.length > 0 ? renderResultLinks() : ""}${trailOpen ? renderTrail() : ""}
</footer>`;
}

function renderProgress() {
  const { stage, sent, total } = progress;
  let bytes = "";
  if (stage === "sending" && total !== 0) bytes = `${formatMb(sent)} / ${formatMb(total)}`;
  else if (stage === "compressing") bytes = formatMb(sent);
  else if (total !== 0) bytes = formatMb(total);
  const bar =
    stage === "sending"
      ? `<div class="ubar"><div class="ufill" style="width:${total === 0 ? 100 : Math.round((sent / total) * 100)}%"></div></div>`
      : `<div class="ubar indet"><div class="ufill"></div></div>`;
  return `<div class="uprog"><div class="uprow"><span class="ustage">${escapeHtml(STAGE_LABELS[stage] ?? "")}</span><span class="ubytes">${escapeHtml(bytes)}</span></div>${bar}</div>`;
}

function renderResultLinks() {
  const chips = resultLinks
    .map((link) =>
      link.url
        ? `<button class="ulink" id="${ENTRY_IDS.report}${escapeHtml(link.url)}">View ${escapeHtml(link.title)} ↗</button>`
        : `<span class="ulinkoff">${escapeHtml(link.title)}</span>`,
    )
    .join("");
  return `<div class="udone">${chips}</div>`;
}

function renderTrail() {
  let items = `<li class="empty">Nothing yet.</li>`;
  if (activityEntries.length > 0) {
    items = activityEntries
      .map((entry) =>
        entry.url
          ? `<li id="${ENTRY_IDS.line}${entry.seq}"><button class="actlink" title="Open this raid on the website">${escapeHtml(entry.text)} <span class="actgo">↗</span></button></li>`
          : `<li id="${ENTRY_IDS.line}${entry.seq}">${escapeHtml(entry.text)}</li>`,
      )
      .join("");
  }
  return `<ul class="acttrail">${items}</ul>`;
}

// The handlers of the elements, by selector. One listener per event kind on the root serves every
// element that any drawing makes, so a long log list costs nothing to bind.
const CLICK_HANDLERS = [
  [
    ".ulink",
    // The chip's own report: the chips of a later upload may have come since it was pressed.
    (chip) => fireAndForget("open_url", { url: entryIdentity(chip, "report") }),
  ],
  [
    ".actlink",
    (button) => {
      const seq = Number(entryIdentity(button, "line"));
      const entry = activityEntries.find((candidate) => candidate.seq === seq);
      if (entry?.url) fireAndForget("open_url", { url: entry.url });
    },
  ],
  [
    "#acttoggle",
    () => {
      trailOpen = !trailOpen;
      render();
    },
  ],
  ["#checkupd", () => checkForUpdate(true)],
  ["#doupdate", () => installUpdate()],
  ["#dlmanual", () => fireAndForget("open_url", { url: siteUrl("/download") })],
  ["#dismiss", () => fireAndForget("plugin:window|hide", { label: "main" })],
  ["#signin", () => beginSignIn()],
  ["#signout", () => signOut()],
  ["#autodetect", () => detectLogDir()],
  ["#choose", () => chooseLogDir()],
  ["#refresh", () => refreshLogs().catch(() => {})],
  ["#lognewer", () => showLogsFrom(firstDrawnLog() - LOG_ROWS_DRAWN)],
  ["#logolder", () => showLogsFrom(firstDrawnLog() + LOG_ROWS_DRAWN)],
  [
    "button.up",
    (button) => {
      const file = drawnLog(button);
      if (file && !busy) runUpload(file.path);
    },
  ],
  [
    "button.inspect",
    (button) => {
      const file = drawnLog(button);
      if (file && !busy) inspectLog(file.path);
    },
  ],
  [
    ".zall",
    (button) => {
      const zone = inspection?.zones.find((candidate) => candidate.zone === button.dataset.zone);
      if (!zone) return;
      const allKept = zone.startTimes.every((time) => inspection.keep.has(time));
      for (const time of zone.startTimes) {
        if (allKept) inspection.keep.delete(time);
        else inspection.keep.add(time);
      }
      render();
    },
  ],
  [
    "#icancel",
    () => {
      if (!inspection) return;
      inspection = null;
      render();
    },
  ],
  [
    "#iupload",
    () => {
      if (!inspection || busy) return;
      const selection = encodeSelection(inspection);
      if (selection.fights === undefined && selection.groups === undefined) return;
      const { path, groupId } = inspection;
      inspection = null;
      render();
      runUpload(path, selection, groupId);
    },
  ],
];

const CHANGE_HANDLERS = [
  ["#watch", () => toggleWatch()],
  [
    ".fpick",
    (box) => {
      if (!inspection) return;
      const time = Number(box.dataset.t);
      if (box.checked) inspection.keep.add(time);
      else inspection.keep.delete(time);
      render();
    },
  ],
  [
    "#igroup",
    (select) => {
      if (!inspection) return;
      inspection.groupId = select.value === "" ? null : Number(select.value);
    },
  ],
];

// The logList entry of the row that holds element, found by its path.
function drawnLog(element) {
  const path = entryIdentity(element, "log");
  return logList.find((file) => file.path === path);
}

function bindHandlers(root) {
  const dispatch = (handlers) => (event) => {
    for (const [selector, action] of handlers) {
      const element = event.target.closest(selector);
      if (element && root.contains(element)) {
        action(element);
        return;
      }
    }
  };
  root.addEventListener("click", dispatch(CLICK_HANDLERS));
  root.addEventListener("change", dispatch(CHANGE_HANDLERS));
}

// A press ends only with its own pointer's release or cancel: the focus moving elsewhere, or
// another pointer, says nothing about it.
function guardPresses() {
  const { pressedPointers } = PageMechanics;
  const release = (event) => {
    if (!pressedPointers.delete(event.pointerId) || pressedPointers.size > 0) return;
    // The click follows the release within the same task; the waiting redraw comes after it.
    if (PageMechanics.redrawWaiting) setTimeout(() => PageMechanics.redrawWaiting && render(), 0);
  };
  const options = { capture: true, passive: true };
  window.addEventListener("pointerdown", (event) => pressedPointers.add(event.pointerId), options);
  for (const name of ["pointerup", "pointercancel"]) window.addEventListener(name, release, options);
  // A release that the page never heard of (outside the window) shows as a move of the same
  // pointer with no button held.
  window.addEventListener("pointermove", (event) => event.buttons === 0 && release(event), options);
}

// Sign-in, the Logs folder and the log list.

const NO_SIGN_IN_TOKEN = "the service answered without a sign-in token.";

async function beginSignIn() {
  logActivity("Opening browser to sign in…");
  try {
    const answer = await invoke("sign_in", { baseUrl: settings.baseUrl });
    // An exchange that answered without a token signs nobody in, though the native side passes it on.
    if (!isPlainObject(answer) || !isText(answer.token)) throw new Error(NO_SIGN_IN_TOKEN);
    const workspace = typeof answer.workspace === "string" ? answer.workspace : "";
    const group = isGroup(answer.group) ? answer.group : null;
    settings.token = answer.token;
    settings.workspace = workspace;
    settings.group = group;
    await saveSettings();
    logActivity(`Connected to ${workspace}${group !== null ? ` · ${group.name}` : ""}.`);
  } catch (error) {
    logActivity(`Sign-in failed or cancelled: ${errorText(error)}`);
  }
  render();
}

// A failed save ends these flows quietly: the change stays in memory and the next save writes it.

async function signOut() {
  settings.token = null;
  settings.workspace = null;
  settings.group = null;
  settings.watch = false;
  await stopWatching();
  try {
    await saveSettings();
  } catch {
    return;
  }
  render();
}

async function detectLogDir() {
  let found = null;
  try {
    found = await invoke("guess_log_dir", {});
  } catch {
    // A detection that fails finds nothing.
  }
  if (isText(found)) {
    settings.logDir = found;
    try {
      await saveSettings();
    } catch {
      return;
    }
    logActivity(`Found Logs folder: ${found}`);
  } else {
    logActivity("Couldn't auto-detect the Logs folder — pick it manually.");
  }
  await refreshLogs().catch(() => {});
}

async function chooseLogDir() {
  const options = { title: "Select your WoW Logs folder", directory: true };
  if (isText(settings.logDir)) options.defaultPath = settings.logDir;
  let chosen;
  try {
    chosen = await invoke("plugin:dialog|open", options);
  } catch {
    return;
  }
  if (typeof chosen !== "string") return;
  settings.logDir = chosen;
  try {
    await saveSettings();
  } catch {
    return;
  }
  logActivity(`Logs folder set: ${chosen}`);
  await refreshLogs().catch(() => {});
}

async function toggleWatch() {
  const saved = settings.watch;
  settings.watch = !saved;
  try {
    await saveSettings();
  } catch (error) {
    // The switch shows what is saved: a watch that would not survive a restart is not begun.
    settings.watch = saved;
    logActivity(`✗ Couldn't save the watch setting: ${errorText(error)}`);
    return;
  }
  if (settings.watch) {
    await startWatching();
  } else {
    await stopWatching();
    logActivity("Stopped watching.");
  }
  render();
}

// Whether key names a file directly inside folder, as the log listing joins such paths.
function isDirectlyInside(key, folder) {
  if (!key.startsWith(folder)) return false;
  let name = key.slice(folder.length);
  const joinedBare = /[\\/]$/.test(folder) || /^[A-Za-z]:$/.test(folder);
  if (!joinedBare) {
    if (!/^[\\/]/.test(name)) return false;
    name = name.slice(1);
  }
  return name !== "" && !/[\\/]/.test(name);
}

// Only a failed save stops it, with that failure; it ends the start-up too.
async function refreshLogs() {
  const folder = settings.logDir;
  let listed = [];
  if (isText(folder)) {
    try {
      const answer = await invoke("list_logs", { dir: folder });
      if (Array.isArray(answer)) listed = answer.filter(isPlainObject);
    } catch {
      // A folder that cannot be listed shows as an empty one.
    }
  }
  logList = listed;
  if (isText(folder) && listed.length > 0) {
    const paths = new Set(listed.map((file) => file.path));
    const stale = Object.keys(settings.uploadedUpTo).filter((key) => !paths.has(key) && isDirectlyInside(key, folder));
    if (stale.length > 0) {
      for (const key of stale) delete settings.uploadedUpTo[key];
      await saveSettings();
    }
  }
  render();
}

// The recorded size of a path, or null when there is none.
function recordedBytes(path) {
  const recorded = Object.hasOwn(settings.uploadedUpTo, path) ? settings.uploadedUpTo[path] : null;
  return typeof recorded === "number" ? recorded : null;
}

function uploadedBytes(file) {
  return recordedBytes(file.path) ?? 0;
}

function isUploaded(file) {
  return uploadedBytes(file) >= file.size;
}

function isPartlyUploaded(file) {
  const recorded = uploadedBytes(file);
  return recorded > 0 && recorded < file.size;
}

// The folder watcher.

async function startWatching() {
  if (LogWatcher.timer !== null) return;
  LogWatcher.trackedPath = "";
  LogWatcher.lastSize = -1;
  LogWatcher.growing = false;
  LogWatcher.timer = setInterval(watchTick, WATCH_POLL_MS);
  logActivity("Watching the Logs folder for new raids…");
}

async function stopWatching() {
  if (LogWatcher.timer !== null) clearInterval(LogWatcher.timer);
  LogWatcher.timer = null;
}

function mayWatch() {
  return !busy && settings.watch === true && isText(settings.logDir) && isText(settings.token);
}

// Polls are not serialised: a listing may still be under way when an upload, a scan or another
// poll's question begins, so the conditions are tested again once it returns.
async function watchTick() {
  if (!mayWatch()) return;
  let latest = null;
  try {
    latest = await invoke("find_latest_log", { dir: settings.logDir });
  } catch {
    // A listing that fails finds nothing; the next poll tries again.
  }
  if (!isPlainObject(latest) || !isText(latest.path) || typeof latest.size !== "number" || !mayWatch()) return;
  const now = Date.now();
  const { path, size } = latest;
  if (path !== LogWatcher.trackedPath) {
    LogWatcher.trackedPath = path;
    LogWatcher.lastSize = size;
    LogWatcher.baseline = recordedBytes(path) ?? size;
    LogWatcher.lastChangeAt = now;
    LogWatcher.growing = false;
    logActivity(`Tracking ${baseName(path)}`);
    return;
  }
  if (size !== LogWatcher.lastSize) {
    LogWatcher.lastSize = size;
    LogWatcher.lastChangeAt = now;
    LogWatcher.growing = true;
    return;
  }
  const finished =
    LogWatcher.growing && now - LogWatcher.lastChangeAt >= FINISHED_QUIET_MS && size > LogWatcher.baseline && size > 0;
  if (!finished) return;
  LogWatcher.growing = false;
  await promptFinishedLog(path, size);
}

async function promptFinishedLog(path, size) {
  busy = true;
  const name = baseName(path);
  const message = `A raid log looks finished:\n${name} (${tenthsText(size, 1_000_000)} MB)\n\nUpload it to ${targetLabel()}?`;
  try {
    if (await askUser(message, "Quarvane Uploader", "info", { ok: "Upload", cancel: "Skip" })) {
      await runUpload(path, undefined, undefined, size);
    } else {
      logActivity(`Skipped ${name}.`);
    }
    LogWatcher.baseline = size;
  } catch {
    // A question that cannot be asked offers the log again after its next change and quiet time.
  } finally {
    busy = false;
  }
}

// Inspection and pull selection.

// The pulls of a preview, as the panel draws and sends them. A pull is known by its start time, so
// entries that are not records with a finite one are skipped: a tick box compares numbers.
function previewFights(preview) {
  if (preview.ok !== true || !Array.isArray(preview.fights)) return [];
  return preview.fights
    .filter((fight) => isPlainObject(fight) && Number.isFinite(fight.startTime))
    .map((fight) => ({
      startTime: fight.startTime,
      name: typeof fight.name === "string" ? fight.name : "",
      kill: fight.kill === true,
    }));
}

// The zones of a preview, each listing only the times of pulls that exist: a time without a pull
// has no box to show it, and would be counted and chosen unseen. Entries that are not records
// are skipped.
function previewZones(preview, fights) {
  const pulls = new Set(fights.map((fight) => fight.startTime));
  if (Array.isArray(preview.zones)) {
    return preview.zones.filter(isPlainObject).map((zone) => ({
      zone: typeof zone.zone === "string" ? zone.zone : "",
      startTimes: Array.isArray(zone.startTimes) ? zone.startTimes.filter((time) => pulls.has(time)) : [],
    }));
  }
  const zone = typeof preview.zone === "string" ? preview.zone : "Raid";
  return [{ zone, startTimes: fights.map((fight) => fight.startTime) }];
}

async function inspectLog(path) {
  busy = true;
  render();
  logActivity(`Scanning ${baseName(path)}…`);
  try {
    const previewCall = invoke("preview_log", { baseUrl: settings.baseUrl, token: settings.token, path });
    // A group list that cannot be had only leaves the panel without its group choice.
    const groupsCall =
      groupsCache.length === 0
        ? invoke("list_groups", { baseUrl: settings.baseUrl, token: settings.token }).catch(() => null)
        : null;
    const [preview, groupList] = await Promise.all([previewCall, groupsCall]);
    if (groupList?.ok === true && Array.isArray(groupList.groups)) groupsCache = groupList.groups.filter(isGroup);
    const fights = previewFights(preview);
    if (preview.ok !== true || fights.length === 0) {
      logActivity(`✗ ${isText(preview.message) ? preview.message : "Nothing to upload in that log."}`);
    } else {
      const zones = previewZones(preview, fights);
      inspection = {
        path,
        zones,
        fights,
        // Every pull that a zone shows starts chosen; one that no zone shows could not be sent.
        keep: new Set(zones.flatMap((zone) => zone.startTimes)),
        groupId: settings.group?.id ?? null,
      };
      logActivity(`Found ${fights.length} boss pulls — pick what to upload.`);
    }
  } catch (error) {
    inspection = null;
    logActivity(`✗ Scan failed: ${errorText(error)}`);
  } finally {
    busy = false;
  }
  render();
}

export function encodeSelection(chosen) {
  const zones = chosen.zones
    .map((zone) => zone.startTimes.filter((time) => chosen.keep.has(time)))
    .filter((times) => times.length > 0);
  if (zones.length === 0) return {};
  if (zones.length === 1) return { fights: zones[0].join(",") };
  return { groups: zones.map((times) => times.join(",")).join(";") };
}

// Uploads.

// The native side answers only a reply that it has read whole, each field of its own type; an answer
// with other types is one that it could not have read, and ends the upload as such a reply does,
// before anything of it is recorded or shown. Entries that are not records are skipped.
const UNREADABLE_REPLY = "error decoding response body";

function readUploadResult(answer) {
  // Each of the keys is absent, null or of the given type.
  const typed = (record, keys, isType) =>
    keys.every((key) => record[key] === undefined || record[key] === null || isType(record[key]));
  const isString = (value) => typeof value === "string";
  const records = (list) => (Array.isArray(list) ? list.filter(isPlainObject) : []);
  const readable =
    isPlainObject(answer) &&
    typed(answer, ["message"], isString) &&
    records(answer.reports).every(
      (report) => typed(report, ["code", "title"], isString) && typed(report, ["fights", "players"], Number.isFinite),
    ) &&
    records(answer.conflicts).every((conflict) => typed(conflict, ["zone", "existingCode", "existingTitle"], isString));
  if (!readable) throw new Error(UNREADABLE_REPLY);
  return answer;
}

async function sendUpload(path, selection, groupId, force) {
  const answer = await invoke("upload_log", {
    baseUrl: settings.baseUrl,
    token: settings.token,
    path,
    groupId: groupId !== undefined ? groupId : (settings.group?.id ?? null),
    fights: selection?.fights ?? null,
    groups: selection?.groups ?? null,
    titles: selection?.titles ?? null,
    force,
  });
  return readUploadResult(answer);
}

// Never fails towards its caller, and leaves the test of busy to it. The watcher passes the size at
// which it offered the log.
async function runUpload(path, selection, groupId, offeredSize) {
  const name = baseName(path);
  // The size to record is the one known as the upload begins: the switch, a refresh or the
  // watcher may change what the page knows of the file before it ends.
  const sizes = knownSizes(path);
  if (Number.isFinite(offeredSize)) sizes.push(offeredSize);
  busy = true;
  progress = null;
  resultLinks = [];
  logActivity(`Uploading ${name}…`);
  try {
    let result = await sendUpload(path, selection, groupId, false);
    if (result.ok !== true && result.duplicate === true) {
      logActivity(`Already uploaded: ${name}`);
      if (!(await askUser(duplicateQuestion(result.conflicts), "Already uploaded", "warning", "YesNo"))) {
        await markUploaded(path, sizes);
        logActivity("Skipped — kept the existing report.");
        await refreshLogs();
        return;
      }
      result = await sendUpload(path, selection, groupId, true);
    }
    if (result.ok === true) await showUploaded(path, result, sizes);
    else if (result.auth_failed === true) await endExpiredSignIn();
    else {
      const message = result.message ?? "unknown error";
      logActivity(`✗ Upload failed: ${message}`);
      await notifyUser("Quarvane — upload failed", message);
    }
  } catch (error) {
    logActivity(`✗ Upload error: ${errorText(error)}`);
  } finally {
    busy = false;
    progress = null;
    render();
  }
}

function duplicateQuestion(conflicts) {
  const lines = (Array.isArray(conflicts) ? conflicts : [])
    .filter(isPlainObject)
    .map(
      (conflict) =>
        `${conflict.zone ?? "raid"} — already uploaded as "${conflict.existingTitle ?? conflict.existingCode ?? ""}"`,
    );
  const found = lines.length > 0 ? lines.join("\n") : "This raid is already in your workspace.";
  return `${found}\n\nUpload it again anyway?`;
}

async function showUploaded(path, result, sizes) {
  await markUploaded(path, sizes);
  const reports = (Array.isArray(result.reports) ? result.reports : []).filter(isPlainObject).map((report) => ({
    title: report.title ?? "raid",
    fights: report.fights ?? "?",
    players: report.players ?? "?",
    url: isText(report.code) ? reportUrl(report.code) : undefined,
  }));
  if (reports.length <= 1) {
    const [report] = reports;
    const summary = report ? `${report.title} — ${report.fights} bosses, ${report.players} players` : "uploaded";
    resultLinks = [{ title: report?.title ?? "raid", url: report?.url }];
    logActivity(`✓ Uploaded: ${summary}`, report?.url);
    await notifyUser("Quarvane — upload complete", summary);
    return;
  }
  resultLinks = reports.map(({ title, url }) => ({ title, url }));
  logActivity(`✓ Uploaded ${reports.length} raids from this log:`);
  for (const report of reports) logActivity(`     • ${report.title} — ${report.fights} bosses`, report.url);
  await notifyUser("Quarvane — upload complete", `${reports.length} raids uploaded`);
}

async function endExpiredSignIn() {
  logActivity("Your sign-in is no longer valid — please sign in again.");
  settings.token = null;
  settings.workspace = null;
  settings.group = null;
  settings.watch = false;
  await stopWatching();
  await saveSettings();
  await notifyUser("Quarvane — sign in again", "Your uploader session ended.");
}

// The sizes of the file that the page knows now: the listed size and, while the watcher runs and
// follows the file, its last size; a stopped watcher's size is stale.
function knownSizes(path) {
  const sizes = [logList.find((file) => file.path === path)?.size];
  if (LogWatcher.timer !== null && path === LogWatcher.trackedPath) sizes.push(LogWatcher.lastSize);
  return sizes.filter(Number.isFinite);
}

// Records how much of the file counts as uploaded: the largest of the sizes known when the upload
// began. A smaller size never lowers the record.
async function markUploaded(path, sizes) {
  if (sizes.length > 0) settings.uploadedUpTo[path] = Math.max(recordedBytes(path) ?? 0, ...sizes);
  if (LogWatcher.timer !== null && path === LogWatcher.trackedPath) {
    LogWatcher.baseline = Math.max(LogWatcher.baseline, LogWatcher.lastSize);
  }
  await saveSettings();
}

// Updates.

// Never fails towards its caller. Automatic checks are at most one per throttle period, counted
// from the start of the last check of either kind.
async function checkForUpdate(manual = false) {
  if (UpdateChecker.installing || UpdateChecker.manualCheckRunning) return;
  const now = Date.now();
  if (!manual && now - UpdateChecker.lastCheckAt < UPDATE_CHECK_THROTTLE_MS) return;
  UpdateChecker.lastCheckAt = now;
  if (manual) {
    UpdateChecker.manualCheckRunning = true;
    render();
  }
  try {
    const found = await invoke("plugin:updater|check");
    UpdateChecker.pendingUpdate = isPlainObject(found) ? found : null;
    if (isPlainObject(found) && found.version !== UpdateChecker.announcedVersion) {
      UpdateChecker.announcedVersion = found.version;
      logActivity(`Update ${found.version} is available.`);
      await notifyUser(
        "Quarvane Uploader update",
        `Version ${found.version} is available. Open the uploader to install it.`,
      );
    } else if (!isPlainObject(found) && manual) {
      logActivity(`Up to date (${appVersion}).`);
    }
  } catch (error) {
    if (manual) logActivity(`Couldn't check for updates: ${errorText(error)}`);
  }
  // Only the manual check owns the flag: an automatic one ending meanwhile leaves it set.
  if (manual) UpdateChecker.manualCheckRunning = false;
  render();
}

async function installUpdate() {
  const update = UpdateChecker.pendingUpdate;
  if (update === null || UpdateChecker.installing) return;
  UpdateChecker.installing = true;
  UpdateChecker.installError = null;
  render();
  logActivity(`Downloading update ${update.version}…`);
  try {
    await invoke("plugin:updater|download_and_install", { rid: update.rid });
    logActivity("Update installed — restarting…");
    await invoke("plugin:process|restart");
  } catch (error) {
    UpdateChecker.installing = false;
    UpdateChecker.installError = errorText(error);
    logActivity(`Update failed: ${UpdateChecker.installError}`);
  }
}

// Start-up.

async function startPage() {
  guardPresses();
  bindHandlers(document.getElementById("app"));
  try {
    await loadSettings();
  } catch {
    // Without settings there is nothing to draw; the page stays empty.
    return;
  }
  try {
    const version = await invoke("plugin:app|version");
    appVersion = typeof version === "string" ? version : "";
  } catch {
    appVersion = "";
  }
  render();
  if (isText(settings.logDir)) {
    try {
      await refreshLogs();
    } catch {
      return;
    }
  }
  if (settings.watch === true && isText(settings.token) && isText(settings.logDir)) await startWatching();
  listen("upload-progress", (payload) => {
    progress = payload;
    render();
  }).catch(() => {
    // Without the listener the upload still runs; only its progress is not drawn.
  });
  checkForUpdate(false);
  setInterval(() => checkForUpdate(false), UPDATE_CHECK_INTERVAL_MS);
  listen("window-focus", (focused) => {
    if (focused === true) checkForUpdate(false);
  }).catch(() => {});
}

startPage();
