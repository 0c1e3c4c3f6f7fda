// The status page: live state from the status channel (this page's own
// host and port, "/websocket"), everything else from the HTTP API on port
// 8080 of the same host ("?api=PORT" chooses another port). Only what has
// no push is polled: the job progress and the mode.
"use strict";

const params = new URLSearchParams(location.search);
const apiBase = `${location.protocol}//${location.hostname}:${params.get("api") || 8080}`;
const wsUrl = `${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/websocket`;

const MODES = ["idle", "starting up", "ready", "working", "LightBurn", "pausing", "paused",
  "resuming", "finished", "stopping", "focusing", "updating"];
const JOB_STATUS = {0: "paused", 2: "running", 3: "finished or cancelled", 4: "idle", 5: "LightBurn mode"};
const LID = {1: "closed", 0: "open", "-1": "cannot be read"};
// What the device does on each error number it reports.
const ERRORS = {
  0: "none",
  1: "the MCU asked for a pause",
  4: "the MCU returned the device to idle",
  14: "no laser head found",
  20: "the job was paused (a packet was refused)",
  21: "the job was paused (a packet arrived damaged)",
};
const OTA = {
  success1: "MCU 1 firmware accepted", failure1: "MCU 1 firmware rejected",
  success2: "MCU 2 firmware accepted", failure2: "MCU 2 firmware rejected", success: "firmware update finished",
};
const CONTROL = {0: "carving", 1: "paused", 2: "job started", 3: "job ended"};
const CHUNK_ABOVE = 8 << 20;
const CHUNK_SIZE = 1 << 20;

const $ = (id) => document.getElementById(id);

function errorText(code) {
  return code in ERRORS ? `${code}: ${ERRORS[code]}` : `${code}: error ${code}`;
}

function duration(s) {
  if (s < 0) return "…";
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), sec = s % 60;
  return h ? `${h} h ${m} min` : m ? `${m} min ${sec} s` : `${sec} s`;
}

function note(text) {
  const li = document.createElement("li");
  li.textContent = `${new Date().toLocaleTimeString()} ${text}`;
  $("events").prepend(li);
  while ($("events").children.length > 50) $("events").lastChild.remove();
}

async function api(path, options) {
  const res = await fetch(apiBase + path, options);
  if (!res.ok) throw new Error(`${path}: HTTP ${res.status}`);
  return res;
}

async function apiJson(path, options) {
  return (await api(path, options)).json();
}

// --- live state -----------------------------------------------------------

function showLid(level) {
  $("lid").textContent = LID[level] ?? String(level);
  $("lid").className = level === 1 ? "" : "lid-open";
}

function showError(code) {
  $("error").textContent = errorText(code);
  $("error").className = code ? "err" : "";
}

function showJobStatus(status) {
  $("job-status").textContent = JOB_STATUS[status] ?? String(status);
}

async function refreshStatus() {
  try {
    showJobStatus((await apiJson("/process/status")).status);
  } catch (e) { /* the channel's state shows the link */ }
}

function onMessage(text) {
  let m;
  try { m = JSON.parse(text); } catch (e) { return; }
  const action = m.info ? m.info.action : undefined;
  switch (m.type) {
    case "cap":
      showLid(action);
      note(`lid ${LID[action] ?? action}`);
      break;
    case "error":
      showError(action);
      note(`error ${errorText(action)}`);
      break;
    case "control":
      note(CONTROL[action] ?? `control ${action}`);
      refreshStatus();
      refreshProgress();
      break;
    case "focus":
      note(`focus error ${action}`);
      break;
    case "ota":
      note(OTA[action] ?? "firmware update");
      break;
  }
}

function connect() {
  const ws = new WebSocket(wsUrl);
  ws.onopen = () => {
    $("link").textContent = "live";
    $("link").className = "pill";
    refreshAll();
  };
  ws.onmessage = (ev) => onMessage(ev.data);
  ws.onclose = () => {
    $("link").textContent = "offline";
    $("link").className = "pill off";
    setTimeout(connect, 2000);
  };
  ws.onerror = () => ws.close();
}

// --- job progress (no push: polled) ---------------------------------------

async function refreshProgress() {
  let p;
  try {
    p = await apiJson("/process/progress");
  } catch (e) {
    return;
  }
  $("mode").textContent = MODES[p.mode] ?? `mode ${p.mode}`;
  const share = p.packets_total ? p.packets_sent / p.packets_total : 0;
  $("job-bar").style.width = `${(share * 100).toFixed(1)}%`;
  if (!p.packets_total) {
    $("job-text").textContent = "No job.";
  } else {
    const left = p.eta_s < 0 ? "estimating" : `${duration(p.eta_s)} left`;
    $("job-text").textContent =
      `${(share * 100).toFixed(1)}% · ${p.packets_sent} of ${p.packets_total} packets · ` +
      `${(p.bytes_sent / 1024).toFixed(0)} of ${(p.bytes_total / 1024).toFixed(0)} KiB · ` +
      `${duration(p.elapsed_s)} carving · ${left}`;
  }
  const working = p.mode === 3, paused = p.mode === 6;
  $("btn-start").disabled = p.mode !== 2;
  $("btn-pause").disabled = !working;
  $("btn-resume").disabled = !paused;
  $("btn-stop").disabled = !(working || paused || p.mode === 5 || p.mode === 7);
  $("job-hint").textContent = p.mode === 2
    ? "Ready: press Start, then the button on the device to begin carving." : "";
}

// --- controls -------------------------------------------------------------

async function control(path, what) {
  try {
    const r = await apiJson(path);
    note(r.code === 0 ? what : `${what} refused (${r.result})`);
  } catch (e) {
    note(`${what} failed: ${e.message}`);
  }
  refreshStatus();
  refreshProgress();
}

$("btn-start").onclick = () => control("/process/start", "start");
$("btn-pause").onclick = () => control("/process/control?action=0", "pause");
$("btn-resume").onclick = () => control("/process/control?action=3", "resume");
$("btn-stop").onclick = () => {
  if (confirm("Stop the job? The job file is deleted.")) control("/process/control?action=2", "stop");
};
$("btn-home").onclick = () => control("/process/control?action=4", "home");

// --- upload ---------------------------------------------------------------

const UPLOAD_CODES = {0: "stored, the device is ready", 1: "the digest did not match", 2: "busy: a job is loaded or running", 3: "the device could not store it"};
const MERGE_CODES = {0: "stored, the device is ready", "-1": "no chunk arrived", "-2": "the digest did not match", "-3": "the chunks could not be read", "-4": "the job file could not be written"};

// POSTs with upload progress (fetch has none).
function post(path, body, onProgress) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open("POST", apiBase + path);
    xhr.upload.onprogress = (e) => { if (e.lengthComputable) onProgress(e.loaded); };
    xhr.onload = () => {
      try { resolve(JSON.parse(xhr.responseText)); } catch (e) { reject(new Error("unreadable reply")); }
    };
    xhr.onerror = () => reject(new Error("connection failed"));
    xhr.send(body);
  });
}

function uploadShown(done, total, started, phase) {
  const share = total ? done / total : 0;
  $("upload-bar").style.width = `${(share * 100).toFixed(1)}%`;
  const secs = (performance.now() - started) / 1000;
  const rate = secs > 0 ? done / secs : 0;
  const left = rate > 0 ? Math.round((total - done) / rate) : -1;
  $("upload-text").textContent = `${phase} ${(share * 100).toFixed(0)}% · ` +
    `${(rate / 1048576).toFixed(2)} MiB/s · ${duration(left)} left`;
}

async function upload() {
  const file = $("file").files[0];
  if (!file) {
    $("upload-text").textContent = "Choose a file first.";
    return;
  }
  $("btn-upload").disabled = true;
  try {
    const t0 = performance.now();
    const md5 = await md5OfBlob(file, (f) => uploadShown(f * file.size, file.size, t0, "digest"));
    const started = performance.now();
    let reply;
    if ($("chunked").checked || file.size > CHUNK_ABOVE) {
      const total = Math.max(1, Math.ceil(file.size / CHUNK_SIZE));
      for (let i = 0; i < total; i++) {
        const chunk = file.slice(i * CHUNK_SIZE, (i + 1) * CHUNK_SIZE);
        const form = new FormData();
        form.append("chunkNumber", String(i + 1));
        form.append("totalNumber", String(total));
        form.append("chunkSize", String(chunk.size));
        form.append("md5", md5);
        form.append("file", chunk, file.name);
        reply = await post("/process/multipart", form,
          (n) => uploadShown(i * CHUNK_SIZE + Math.min(n, chunk.size), file.size, started, "chunks"));
        if (reply.code !== 0 && i + 1 < total) break;
      }
      $("upload-text").textContent = `${file.name}: ${MERGE_CODES[reply.code] ?? `code ${reply.code}`}`;
    } else {
      reply = await post(`/process/upload?md5=${md5}`, file, (n) => uploadShown(n, file.size, started, "upload"));
      $("upload-text").textContent = `${file.name}: ${UPLOAD_CODES[reply.code] ?? `code ${reply.code}`}`;
    }
    if (reply.code === 0) $("upload-bar").style.width = "100%";
    note(`upload of ${file.name}: code ${reply.code}`);
  } catch (e) {
    $("upload-text").textContent = `Upload failed: ${e.message}`;
  } finally {
    $("btn-upload").disabled = false;
    refreshProgress();
  }
}

$("btn-upload").onclick = upload;

// --- camera ---------------------------------------------------------------

let photoUrl = null;

async function photo(withDot) {
  $("photo-text").textContent = "Taking a photo…";
  const mark = $("dot-mark");
  mark.getContext("2d").clearRect(0, 0, mark.width, mark.height);
  try {
    const res = await api(withDot ? "/camera/get_thinckness" : "/camera/take_photo");
    const blob = await res.blob();
    if (!blob.type.startsWith("image/") && blob.size < 200) {
      $("photo-text").textContent = `No photo: ${await blob.text()}`;
      return;
    }
    if (photoUrl) URL.revokeObjectURL(photoUrl);
    photoUrl = URL.createObjectURL(blob);
    const img = $("photo");
    await new Promise((ok) => { img.onload = ok; img.src = photoUrl; });
    $("photo-text").textContent = new Date().toLocaleTimeString();
    if (withDot) {
      const dot = await apiJson("/camera/dot");
      mark.width = img.clientWidth;
      mark.height = img.clientHeight;
      if (!dot.found) {
        $("photo-text").textContent += " · no laser dot found";
        return;
      }
      const x = dot.x * img.clientWidth / dot.width, y = dot.y * img.clientHeight / dot.height;
      const g = mark.getContext("2d");
      g.strokeStyle = "#00e5ff";
      g.lineWidth = 2;
      g.beginPath();
      g.arc(x, y, 12, 0, 2 * Math.PI);
      g.moveTo(x - 20, y); g.lineTo(x + 20, y);
      g.moveTo(x, y - 20); g.lineTo(x, y + 20);
      g.stroke();
      $("photo-text").textContent += ` · laser dot at ${dot.x}, ${dot.y}`;
    }
  } catch (e) {
    $("photo-text").textContent = `No photo: ${e.message}`;
  }
}

$("btn-photo").onclick = () => photo(false);
$("btn-dot").onclick = () => photo(true);

// --- identity -------------------------------------------------------------

const IDENTITY = [["name", "Name"], ["dev_type", "Type"], ["sn", "Serial number"], ["app_version", "Application"],
  ["ver_mcu_1", "MCU 1 firmware"], ["ver_mcu_2", "MCU 2 firmware"], ["laser_id", "Laser"],
  ["soc_img_buildtime", "System image"], ["wlan0_ip", "Wi-Fi address"], ["wlan0_mac", "Wi-Fi MAC"]];

async function refreshIdentity() {
  let info;
  try { info = await apiJson("/device/info"); } catch (e) { return; }
  const dl = $("identity");
  dl.replaceChildren();
  for (const [key, label] of IDENTITY) {
    const dt = document.createElement("dt");
    dt.textContent = label;
    const dd = document.createElement("dd");
    dd.textContent = info[key] ?? "";
    dl.append(dt, dd);
  }
  if (info.name) {
    $("device-name").textContent = info.name;
    document.title = `${info.name} · engraver status`;
  }
}

// --- start ----------------------------------------------------------------

async function refreshAll() {
  refreshIdentity();
  refreshStatus();
  refreshProgress();
  try { showLid((await apiJson("/process/door_status")).status); } catch (e) { /* shown as … */ }
  try { showError((await apiJson("/error/get_error_status")).status); } catch (e) { /* shown as … */ }
}

connect();
setInterval(refreshProgress, 1000);
