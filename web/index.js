// A first page: shows the crest, the version and the service address, all through the bridge.
const CREST_URL = "/quarvane-crest.svg";

const app = document.getElementById("app");

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

async function show() {
  const lines = [];
  for (const [label, call] of [
    ["Version", () => window.Quarvane.invoke("plugin:app|version")],
    ["Service", () => window.Quarvane.invoke("default_base_url")],
  ]) {
    try {
      lines.push(`${label}: ${await call()}`);
    } catch (error) {
      lines.push(`${label}: ${String(error)}`);
    }
  }
  app.innerHTML = `<img class="crest" src="${CREST_URL}" alt="">
    <h1>Quarvane Uploader</h1>
    ${lines.map((line) => `<p>${escapeHtml(line)}</p>`).join("")}`;
}

show();
