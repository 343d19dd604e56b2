// The event viewer: asks qorud what it supports, shows the catalogue as a tree, subscribes to what
// is chosen in it and lists the notifications that arrive, newest first. Everything that comes
// from the device is shown as text (textContent), never as markup.
"use strict";

(() => {
  // Rows kept in the table; older ones leave it (the count goes on).
  const MAX_ROWS = 500;
  // Choices made in quick succession send one subscribe.
  const SUBSCRIBE_DELAY_MS = 150;
  const RECONNECT_DELAY_MS = 2000;

  const $ = (id) => document.getElementById(id);
  const wsPath = document.querySelector('meta[name="qoru-websocket-path"]').content;
  const wsUrl = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + wsPath;

  let socket = null;
  let nextId = 1;
  const pending = new Map(); // request id -> callback of its answer
  let subscribeTimer = 0;
  let received = 0;
  let paused = false;
  let held = [];

  function el(tag, attributes = {}, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes)) {
      if (name === "text") node.textContent = value;
      else node.setAttribute(name, value);
    }
    for (const child of children) node.append(child);
    return node;
  }

  function setStatus(state, text) {
    const status = $("status");
    status.dataset.state = state;
    status.textContent = text;
  }

  function call(method, params, onAnswer) {
    if (!socket || socket.readyState !== WebSocket.OPEN) return;
    const id = nextId++;
    pending.set(id, onAnswer || (() => {}));
    socket.send(JSON.stringify({ jsonrpc: "2.0", id, method, params }));
  }

  // ---- the catalogue --------------------------------------------------------------------------

  // Infos come one per topic, parents included; a topic's parent is its path without the last level.
  function buildTree(infos) {
    const nodes = new Map();
    for (const info of infos) nodes.set(info.topic, { info, children: [] });
    const roots = [];
    for (const node of nodes.values()) {
      const cut = node.info.topic.lastIndexOf("/");
      const parent = cut > 0 ? nodes.get(node.info.topic.slice(0, cut)) : undefined;
      (parent ? parent.children : roots).push(node);
    }
    return roots;
  }

  function renderKey(topic, keyvalue) {
    const values = el("span", { class: "key-values" });
    for (const value of keyvalue.values || []) {
      const box = el("input", { type: "checkbox", "data-topic": topic, "data-key": keyvalue.key, "data-value": value.value });
      box.addEventListener("change", () => {
        // A key value narrows its topic, which is then chosen too.
        if (box.checked) document.querySelector(`input[data-topic-box="${CSS.escape(topic)}"]`).checked = true;
        scheduleSubscribe();
      });
      const text = value.name && value.name !== value.value ? `${value.value} (${value.name})` : value.value;
      values.append(el("label", {}, box, " " + text));
    }
    const label = keyvalue.name ? `${keyvalue.key} (${keyvalue.name})` : keyvalue.key;
    const kind = keyvalue.isPropertyState ? " · property state" : "";
    return el("li", {}, el("span", { class: "key-name", text: label }), kind + ": ", values);
  }

  function renderNode(node) {
    const { info } = node;
    const box = el("input", { type: "checkbox", "data-topic-box": info.topic });
    box.addEventListener("change", () => {
      if (!box.checked) {
        for (const value of document.querySelectorAll(`input[data-topic="${CSS.escape(info.topic)}"]`)) value.checked = false;
      }
      scheduleSubscribe();
    });
    const title = info.name || info.topic.slice(info.topic.lastIndexOf("/") + 1);
    const item = el("li", { role: "treeitem" },
      el("label", {}, box, " " + title), el("span", { class: "topic-path", text: info.topic }));
    if (info.keyvalues && info.keyvalues.length) {
      item.append(el("ul", { class: "keys" }, ...info.keyvalues.map((kv) => renderKey(info.topic, kv))));
    }
    if (node.children.length) item.append(el("ul", { role: "group" }, ...node.children.map(renderNode)));
    return item;
  }

  // What a box stands for: the same in every tree made of the same catalogue.
  function boxIdentity(box) {
    return JSON.stringify([box.dataset.topicBox, box.dataset.topic, box.dataset.key, box.dataset.value]);
  }

  // The boxes that are ticked, by what they stand for, so that a new tree (after a reconnect)
  // keeps the choices made in the old one.
  function tickedBoxes() {
    return new Set([...document.querySelectorAll("#catalogue input:checked")].map(boxIdentity));
  }

  function showCatalogue(result) {
    const ticked = tickedBoxes();
    const tree = $("catalogue");
    tree.replaceChildren(...buildTree(result.infos || []).map(renderNode));
    if (!tree.children.length) tree.append(el("li", { class: "hint", text: "The device describes no topics." }));
    for (const box of tree.querySelectorAll("input")) box.checked = ticked.has(boxIdentity(box));
  }

  // ---- the subscription -----------------------------------------------------------------------

  function chosenSubscription() {
    const topics = [];
    const filters = [];
    for (const box of document.querySelectorAll("input[data-topic-box]:checked")) {
      const topic = box.dataset.topicBox;
      const keys = new Map();
      for (const value of document.querySelectorAll(`input[data-topic="${CSS.escape(topic)}"]:checked`)) {
        if (!keys.has(value.dataset.key)) keys.set(value.dataset.key, []);
        keys.get(value.dataset.key).push({ value: value.dataset.value });
      }
      if (keys.size) filters.push({ topic, keyvalues: [...keys].map(([key, values]) => ({ key, values })) });
      else topics.push(topic);
    }
    return { topics, filters };
  }

  function scheduleSubscribe() {
    clearTimeout(subscribeTimer);
    subscribeTimer = setTimeout(subscribe, SUBSCRIBE_DELAY_MS);
  }

  function subscribe() {
    const { topics, filters } = chosenSubscription();
    const params = {};
    if (topics.length) params.topics = topics;
    if (filters.length) params.filters = filters;
    call("subscribe", params, (answer) => {
      const id = answer.result && answer.result.subscriptionId;
      $("subscription").textContent = answer.error ? `refused: ${answer.error.message}` : id || "none";
    });
  }

  // ---- the notifications ----------------------------------------------------------------------

  function items(list) {
    const cell = el("td", { class: "items" });
    for (const item of (list && list.SimpleItem) || []) cell.append(el("span", { text: `${item.Name}=${item.Value}` }));
    return cell;
  }

  function timeText(note) {
    const time = note.timestamp ? new Date(note.timestamp) : new Date();
    if (Number.isNaN(time.getTime())) return note.timestamp;
    return time.toLocaleTimeString([], { hour12: false }) + "." + String(time.getMilliseconds()).padStart(3, "0");
  }

  function addRow(note) {
    const data = note.data || {};
    const row = el("tr", { class: "fresh" },
      el("td", { text: timeText(note) }), el("td", { text: note.topic || "" }),
      el("td", { text: note.property || "" }), items(data.Source), items(data.Data));
    if (note.timestamp) row.firstChild.title = note.timestamp;
    const body = $("events").tBodies[0];
    body.prepend(row);
    while (body.rows.length > MAX_ROWS) body.lastElementChild.remove();
  }

  function showHeld() {
    $("held-count").textContent = String(held.length);
    $("held").hidden = !paused;
  }

  function receiveNotifications(notes) {
    for (const note of notes) {
      received += 1;
      if (paused) held.push(note);
      else addRow(note);
    }
    $("count").textContent = String(received);
    showHeld();
  }

  function togglePause() {
    paused = !paused;
    const button = $("pause");
    button.setAttribute("aria-pressed", String(paused));
    button.textContent = paused ? "Resume" : "Pause";
    if (!paused) {
      for (const note of held) addRow(note);
      held = [];
    }
    showHeld();
  }

  // ---- the connection -------------------------------------------------------------------------

  function onMessage(event) {
    let message;
    try {
      message = JSON.parse(event.data);
    } catch {
      return;
    }
    if (message.id !== undefined && pending.has(message.id)) {
      const onAnswer = pending.get(message.id);
      pending.delete(message.id);
      onAnswer(message);
    } else if (message.method === "notify" && message.params) {
      receiveNotifications(message.params.notifications || (message.params.notification ? [message.params.notification] : []));
    }
  }

  function connect() {
    setStatus("connecting", "connecting");
    socket = new WebSocket(wsUrl, ["jsonrpc"]);
    socket.addEventListener("open", () => {
      setStatus("open", `connected to ${wsUrl}`);
      call("getSupported", {}, (answer) => {
        if (answer.result) showCatalogue(answer.result);
        // After a reconnect the tree's choices still stand.
        if (document.querySelector("input[data-topic-box]:checked")) subscribe();
      });
    });
    socket.addEventListener("message", onMessage);
    socket.addEventListener("close", () => {
      pending.clear();
      setStatus("closed", "disconnected, retrying");
      setTimeout(connect, RECONNECT_DELAY_MS);
    });
  }

  $("pause").addEventListener("click", togglePause);
  $("clear-table").addEventListener("click", () => $("events").tBodies[0].replaceChildren());
  $("clear-choice").addEventListener("click", () => {
    for (const box of document.querySelectorAll("#catalogue input:checked")) box.checked = false;
    subscribe();
  });
  connect();
})();
