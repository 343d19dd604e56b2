// The device dashboard: asks qorud what it supports, shows the catalogue as a tree, subscribes to
// what is chosen in it, and shows what comes as a board of current states, a chart of events per
// second and a table of notifications, newest first. Everything that comes from the device is
// shown as text (textContent), never as markup.
//
// Work is done once per animation frame: a notification only updates the page's own records, and
// the next frame puts what changed on the screen, so that a busy device costs a few DOM changes a
// frame rather than a few per event.
"use strict";

(() => {
  // Rows kept in the table; older ones leave it (the count goes on). Pause holds as many.
  const MAX_ROWS = 500;
  // Tiles shown on the board; further instances are counted, not drawn.
  const MAX_TILES = 1000;
  // A busy device is drawn twice a second rather than in every frame: a frame that changes
  // the table costs its layout and paint whatever the number of new rows, so fewer frames with
  // more rows each keep the browser idle most of the time. What a person does is drawn at once.
  const MIN_RENDER_INTERVAL_MS = 500;
  // Choices made in quick succession send one subscribe.
  const SUBSCRIBE_DELAY_MS = 150;
  // Retries after a lost connection wait twice as long each time, up to the cap, with a little
  // randomness so that many pages do not all come back in the same instant.
  const RETRY_FIRST_MS = 1000;
  const RETRY_CAP_MS = 30000;
  // The chart: one bucket a second over five minutes.
  const RATE_SECONDS = 300;
  const RATE_COLOURS = ["#1565c0", "#c62828", "#2e7d32", "#ef6c00", "#6a1b9a", "#00838f", "#5d4037", "#ad1457"];

  const $ = (id) => document.getElementById(id);
  const wsPath = document.querySelector('meta[name="qoru-websocket-path"]').content;
  const wsUrl = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + wsPath;

  function el(tag, attributes = {}, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes)) {
      if (name === "text") node.textContent = value;
      else node.setAttribute(name, value);
    }
    for (const child of children) node.append(child);
    return node;
  }

  // A topic path that may break after each "/" and nowhere else.
  function pathText(path) {
    const parts = String(path).split("/");
    const nodes = [];
    parts.forEach((part, i) => {
      if (i) nodes.push(document.createElement("wbr"));
      nodes.push(i < parts.length - 1 ? part + "/" : part);
    });
    return nodes;
  }

  // Formatters made once: formatting with a new one each time costs more than the rest of a row.
  const clockFormat = new Intl.DateTimeFormat([], { hour: "2-digit", minute: "2-digit", second: "2-digit", hour12: false });
  const fullFormat = new Intl.DateTimeFormat([], {
    year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit", second: "2-digit",
    hour12: false, timeZoneName: "short",
  });
  const clockTime = (time) => clockFormat.format(time);

  // The whole moment, for a tooltip: date, time and zone here, and the time as the device sent it.
  function fullTime(time, sent) {
    const local = fullFormat.format(time);
    return sent ? `${local} (sent as ${sent})` : local;
  }

  function timeCell(cell, timestamp) {
    const time = timestamp ? new Date(timestamp) : new Date();
    if (Number.isNaN(time.getTime())) {
      cell.textContent = timestamp;
      return;
    }
    cell.textContent = clockTime(time) + "." + String(time.getMilliseconds()).padStart(3, "0");
    cell.title = fullTime(time, timestamp || "");
  }

  // ---- the connection's records ---------------------------------------------------------------

  let socket = null;
  let nextId = 1;
  const pending = new Map(); // request id -> callback of its answer
  let retryDelay = RETRY_FIRST_MS;
  let retryTimer = 0;
  let retryAt = 0;
  let disconnectedAt = 0; // when the connection that had a subscription was lost (0: it was not)
  let deviceOffset = null; // the device's clock minus this computer's, from the last subscribe answer

  function call(method, params, onAnswer) {
    if (!socket || socket.readyState !== WebSocket.OPEN) return;
    const id = nextId++;
    pending.set(id, onAnswer || (() => {}));
    socket.send(JSON.stringify({ jsonrpc: "2.0", id, method, params }));
  }

  // ---- event ids: duplicates and where to resume from -----------------------------------------

  let epoch = null;
  let lastSeq = 0;
  const seqByInstance = new Map(); // instance key -> highest SEQ handled in this epoch

  function items(list) {
    return (list && list.SimpleItem) || [];
  }

  function instanceKey(note) {
    const source = items(note.data && note.data.Source).map((i) => `${i.Name}=${i.Value}`).join("\u0001");
    return note.topic + "\u0000" + source;
  }

  function parseEventId(id) {
    const cut = typeof id === "string" ? id.indexOf("-") : -1;
    if (cut <= 0) return null;
    const seq = Number(id.slice(cut + 1));
    return Number.isSafeInteger(seq) ? { epoch: id.slice(0, cut), seq } : null;
  }

  function takeEpoch(newEpoch) {
    if (newEpoch === epoch) return;
    epoch = newEpoch;
    lastSeq = 0;
    seqByInstance.clear();
  }

  // False for a notification already handled: one whose SEQ is not above the highest seen for its
  // instance in the same epoch (an INIT that replays an event shown before a reconnect).
  function isNew(note) {
    const id = parseEventId(note.eventId);
    if (!id) return true;
    takeEpoch(id.epoch);
    const key = instanceKey(note);
    if (id.seq <= (seqByInstance.get(key) || 0)) return false;
    seqByInstance.set(key, id.seq);
    lastSeq = Math.max(lastSeq, id.seq);
    return true;
  }

  const lastEventId = () => (epoch && lastSeq ? `${epoch}-${lastSeq}` : null);

  // ---- the catalogue --------------------------------------------------------------------------

  const catalogue = new Map(); // topic -> info
  let roots = [];
  // What the person ticked, by what each box stands for; a box below a ticked topic shows ticked
  // too without being chosen itself, and the choices outlive a new tree after a reconnect.
  const chosen = new Set();

  const topicIdentity = (topic) => JSON.stringify(["topic", topic]);
  const valueIdentity = (topic, key, value) => JSON.stringify(["value", topic, key, value]);

  // Infos come one per topic; a topic's parent is its path without the last level. A parent that
  // the catalogue does not declare is made up, so that its topics sit where they belong.
  function buildTree(infos) {
    const nodes = new Map();
    const node = (topic, info) => {
      let found = nodes.get(topic);
      if (!found) {
        found = { topic, info: null, children: [] };
        nodes.set(topic, found);
      }
      if (info) found.info = info;
      return found;
    };
    for (const info of infos) node(info.topic, info);
    const tops = [];
    for (const topic of [...nodes.keys()]) {
      let child = nodes.get(topic);
      if (child.linked) continue;
      for (let cut = topic.lastIndexOf("/"); ; cut = topic.lastIndexOf("/", cut - 1)) {
        child.linked = true;
        if (cut <= 0) {
          tops.push(child);
          break;
        }
        const parent = node(topic.slice(0, cut));
        parent.children.push(child);
        if (parent.linked) break;
        child = parent;
      }
    }
    const byTopic = (a, b) => (a.topic < b.topic ? -1 : a.topic > b.topic ? 1 : 0);
    const sort = (list) => list.sort(byTopic).forEach((n) => sort(n.children));
    sort(tops);
    return tops;
  }

  function renderKey(topic, keyvalue) {
    const values = el("span", { class: "key-values" });
    for (const value of keyvalue.values || []) {
      const box = el("input", { type: "checkbox", "data-topic": topic, "data-key": keyvalue.key, "data-value": value.value });
      box.addEventListener("change", () => {
        // A key value narrows its topic, which is then chosen too.
        const identity = valueIdentity(topic, keyvalue.key, value.value);
        if (box.checked) {
          chosen.add(identity);
          chosen.add(topicIdentity(topic));
        } else {
          chosen.delete(identity);
        }
        choiceChanged();
      });
      const text = value.name && value.name !== value.value ? `${value.value} (${value.name})` : value.value;
      values.append(el("label", {}, box, " " + text));
    }
    const label = keyvalue.name ? `${keyvalue.key} (${keyvalue.name})` : keyvalue.key;
    const kind = keyvalue.isPropertyState ? " · property state" : "";
    return el("li", {}, el("span", { class: "key-name", text: label }), kind + ": ", values);
  }

  function renderNode(node) {
    const { info, topic } = node;
    const box = el("input", { type: "checkbox", "data-topic-box": topic });
    box.addEventListener("change", () => {
      if (box.checked) {
        chosen.add(topicIdentity(topic));
      } else {
        chosen.delete(topicIdentity(topic));
        for (const identity of [...chosen]) {
          if (identity.startsWith(JSON.stringify(["value", topic]).slice(0, -1) + ",")) chosen.delete(identity);
        }
      }
      choiceChanged();
    });
    const level = topic.slice(topic.lastIndexOf("/") + 1);
    const title = (info && info.name) || level;
    const label = el("label", {}, box, " " + title);
    const item = el("li", { role: "treeitem" }, label, el("span", { class: "topic-path" }, ...pathText(topic)));
    if (!info) {
      item.classList.add("undeclared");
      label.append(el("span", { class: "undeclared-mark", text: "not declared" }));
      label.title = "The catalogue does not declare this topic; ticking it chooses the topics below it.";
    }
    if (info && info.keyvalues && info.keyvalues.length) {
      item.append(el("ul", { class: "keys" }, ...info.keyvalues.map((kv) => renderKey(topic, kv))));
    }
    if (node.children.length) item.append(el("ul", { role: "group" }, ...node.children.map(renderNode)));
    return item;
  }

  // The boxes as the choices say: a topic's own tick, or its ancestor's shown on it (and then not
  // to be changed on its own, since the ancestor already takes it in).
  function showChoices() {
    const walk = (node, implied) => {
      const box = document.querySelector(`input[data-topic-box="${CSS.escape(node.topic)}"]`);
      const own = chosen.has(topicIdentity(node.topic));
      box.checked = own || implied;
      box.disabled = implied;
      box.closest("li").classList.toggle("implied", implied);
      for (const value of box.closest("li").querySelectorAll(`:scope > .keys input`)) {
        value.checked = !implied && chosen.has(valueIdentity(node.topic, value.dataset.key, value.dataset.value));
        value.disabled = implied;
      }
      for (const child of node.children) walk(child, implied || own);
    };
    for (const root of roots) walk(root, false);
  }

  function showCatalogue(result) {
    catalogue.clear();
    for (const info of result.infos || []) catalogue.set(info.topic, info);
    roots = buildTree(result.infos || []);
    const tree = $("catalogue");
    tree.replaceChildren(...roots.map(renderNode));
    if (!tree.children.length) tree.append(el("li", { class: "hint", text: "The device describes no topics." }));
    showChoices();
    board.renameAll();
  }

  // ---- the subscription -----------------------------------------------------------------------

  // The topmost chosen topics: a topic below a chosen one is in it already, and a made-up parent
  // stands for the declared topics below it.
  function chosenSubscription() {
    const topics = [];
    const filters = [];
    const take = (node) => {
      if (!node.info) {
        for (const child of node.children) take(child);
        return;
      }
      const keys = new Map();
      for (const box of document.querySelectorAll(`input[data-topic="${CSS.escape(node.topic)}"]`)) {
        if (!chosen.has(valueIdentity(node.topic, box.dataset.key, box.dataset.value))) continue;
        if (!keys.has(box.dataset.key)) keys.set(box.dataset.key, []);
        keys.get(box.dataset.key).push({ value: box.dataset.value });
      }
      if (keys.size) filters.push({ topic: node.topic, keyvalues: [...keys].map(([key, values]) => ({ key, values })) });
      else topics.push(node.topic);
    };
    const walk = (node) => {
      if (chosen.has(topicIdentity(node.topic))) take(node);
      else node.children.forEach(walk);
    };
    roots.forEach(walk);
    return { topics, filters };
  }

  // Whether a notification is one that `subscription` takes in, as the service decides it.
  function matches(subscription, note) {
    const within = (topic) => note.topic === topic || (note.topic || "").startsWith(topic + "/");
    if (subscription.topics.some(within)) return true;
    const data = note.data || {};
    const all = [...items(data.Source), ...items(data.Data)];
    return subscription.filters.some((filter) => within(filter.topic) && filter.keyvalues.every((kv) =>
      all.some((item) => item.Name === kv.key && kv.values.some((v) => v.value === item.Value))));
  }

  let subscribeTimer = 0;
  let subscribeSerial = 0;
  let subscribed = false;
  let initWanted = true; // false after a subscribe that resumed

  function choiceChanged() {
    showChoices();
    clearTimeout(subscribeTimer);
    subscribeTimer = setTimeout(() => subscribe(false), SUBSCRIBE_DELAY_MS);
  }

  function showSubscription(text) {
    $("subscription").textContent = text;
  }

  // `reconnect`: the first subscribe on a new connection after one was lost; it resumes from the
  // last event handled when there is one.
  function subscribe(reconnect, withoutResume = false) {
    const subscription = chosenSubscription();
    const params = { initialState: true };
    if (subscription.topics.length) params.topics = subscription.topics;
    if (subscription.filters.length) params.filters = subscription.filters;
    const resumeFrom = reconnect && !withoutResume ? lastEventId() : null;
    if (resumeFrom) params.resumeFrom = resumeFrom;
    const serial = ++subscribeSerial;
    const lostAt = reconnect ? disconnectedAt : 0;
    call("subscribe", params, (answer) => {
      if (serial !== subscribeSerial) return;
      if (answer.error && resumeFrom) {
        // A service that cannot resume from that id: subscribe afresh, and the gap stands.
        subscribe(true, true);
        return;
      }
      if (answer.error) {
        subscribed = false;
        showSubscription(`refused: ${answer.error.message}`);
        return;
      }
      const result = answer.result || {};
      subscribed = Boolean(result.subscriptionId);
      showSubscription(result.subscriptionId || "none");
      if (result.currentTime && !Number.isNaN(Date.parse(result.currentTime))) {
        deviceOffset = Date.parse(result.currentTime) - Date.now();
        showDeviceTime();
      }
      const resumed = result.resumed === true && Boolean(resumeFrom);
      // Not resumed, the service's newest event is where this subscription stands, for the next
      // reconnect. (Resumed, the events missed are still to come: the point is the last of them.)
      const newest = parseEventId(result.lastEventId);
      if (!resumed && newest && (newest.epoch !== epoch || newest.seq > lastSeq)) {
        takeEpoch(newest.epoch);
        lastSeq = newest.seq;
      }
      // Resumed, the events missed come one by one and bring the state up to date: INIT states
      // that came with them would only repeat it.
      initWanted = !resumed;
      // The board keeps only what the new subscription takes in.
      board.keepOnly((note) => matches(subscription, note));
      if (lostAt) {
        disconnectedAt = 0;
        const why = withoutResume ? "the service refused to resume" : resumeFrom ? null : "there was no event id to resume from";
        addMark(resumed ? "resumed" : "gap", reconnectText(lostAt, resumed, result.reason, why));
        if (!resumed) board.markStale();
      }
    });
  }

  function reconnectText(lostAt, resumed, reason, why) {
    const span = `from ${clockTime(new Date(lostAt))} to ${clockTime(new Date())}`;
    if (resumed) return `Reconnected: disconnected ${span}, resumed with nothing missed`;
    const cause = why || { epoch: "the service restarted", gone: "the service no longer keeps them" }[reason] ||
      "the service did not resume";
    return `Gap: disconnected ${span}; events in between are missing (${cause})`;
  }

  // ---- the state board ------------------------------------------------------------------------

  // One tile per property instance (topic and source items), with its current data items.
  const board = (() => {
    const instances = new Map(); // instance key -> { note, tile, stale }
    const dirty = new Set();
    let shown = 0;

    function kvNames(topic, item) {
      const info = catalogue.get(topic);
      const kv = info && (info.keyvalues || []).find((k) => k.key === item.Name);
      const value = kv && (kv.values || []).find((v) => v.value === item.Value);
      return { key: (kv && kv.name) || item.Name, value: (value && value.name) || item.Value };
    }

    function fill(entry) {
      const { note, tile } = entry;
      const info = catalogue.get(note.topic);
      const title = (info && info.name) || note.topic.slice(note.topic.lastIndexOf("/") + 1);
      const data = note.data || {};
      const line = (item) => {
        const names = kvNames(note.topic, item);
        return el("div", { class: "tile-item", title: `${item.Name}=${item.Value}` },
          el("span", { class: "tile-key", text: names.key + ": " }), el("span", { class: "tile-value", text: names.value }));
      };
      const when = el("div", { class: "tile-time" });
      timeCell(when, note.timestamp);
      when.prepend(note.property === "INIT" ? "state since " : "changed ");
      tile.replaceChildren(
        el("div", { class: "tile-title", text: title, title: note.topic }),
        ...items(data.Source).map((item) => { const e = line(item); e.classList.add("tile-source"); return e; }),
        ...items(data.Data).map(line), when);
      tile.classList.toggle("stale", entry.stale);
      if (entry.stale) tile.title = "Not confirmed since the connection was lost";
      else tile.removeAttribute("title");
    }

    function place(key, tile) {
      const container = $("board");
      if (!shown) container.replaceChildren();
      for (const other of container.children) {
        if (other.dataset.key > key) {
          container.insertBefore(tile, other);
          return;
        }
      }
      container.append(tile);
    }

    return {
      apply(note) {
        if (!note.property || !note.topic) return;
        const key = instanceKey(note);
        if (note.property === "DELETED") {
          if (!instances.has(key)) return;
          instances.get(key).deleted = true;
        } else {
          const entry = instances.get(key) || { tile: null };
          entry.note = note;
          entry.stale = false;
          entry.deleted = false;
          instances.set(key, entry);
        }
        dirty.add(key);
      },
      confirm(note) {
        const entry = instances.get(instanceKey(note));
        if (!entry || entry.stale || entry.deleted) this.apply(note);
      },
      markStale() {
        for (const [key, entry] of instances) {
          entry.stale = true;
          dirty.add(key);
        }
      },
      keepOnly(test) {
        for (const [key, entry] of instances) {
          if (!test(entry.note)) {
            entry.deleted = true;
            dirty.add(key);
          }
        }
      },
      renameAll() {
        for (const key of instances.keys()) dirty.add(key);
      },
      render() {
        if (!dirty.size) return;
        for (const key of dirty) {
          const entry = instances.get(key);
          if (!entry) continue;
          if (entry.deleted) {
            if (entry.tile) {
              entry.tile.remove();
              shown -= 1;
            }
            instances.delete(key);
            continue;
          }
          if (!entry.tile) {
            if (shown >= MAX_TILES) continue;
            entry.tile = el("div", { class: "tile", "data-key": key, "data-topic": entry.note.topic });
            place(key, entry.tile);
            shown += 1;
          }
          fill(entry);
        }
        dirty.clear();
        const hidden = instances.size - shown;
        $("board-note").textContent = hidden > 0 ? `(${shown} shown, ${hidden} more not drawn)` : "";
        if (!shown && !$("board").querySelector(".hint")) {
          $("board").replaceChildren(el("p", { class: "hint", text: "No property of the subscription has a state yet." }));
        }
      },
    };
  })();

  // ---- the rate chart -------------------------------------------------------------------------

  const rates = (() => {
    const series = new Map(); // top-level topic -> { counts: per-second ring, colour }
    let nowSecond = Math.floor(Date.now() / 1000);

    function advance() {
      const second = Math.floor(Date.now() / 1000);
      // The buckets of the seconds that passed without an event are emptied.
      for (let s = nowSecond + 1; s <= second && s - nowSecond <= RATE_SECONDS; s++) {
        for (const one of series.values()) one.counts[s % RATE_SECONDS] = 0;
      }
      nowSecond = second;
    }

    return {
      count(note) {
        if (note.property === "INIT" || !note.topic) return;
        advance();
        const top = note.topic.split("/")[0];
        let one = series.get(top);
        if (!one) {
          one = { counts: new Float64Array(RATE_SECONDS), colour: RATE_COLOURS[series.size % RATE_COLOURS.length] };
          series.set(top, one);
        }
        one.counts[nowSecond % RATE_SECONDS] += 1;
      },
      // Drawn once a second: the seconds that are over, oldest on the left.
      draw() {
        advance();
        const canvas = $("rate-chart");
        const context = canvas.getContext("2d");
        const { width, height } = canvas;
        const pad = { left: 36, right: 6, top: 8, bottom: 18 };
        const plotW = width - pad.left - pad.right;
        const plotH = height - pad.top - pad.bottom;
        let top = 1;
        for (const one of series.values()) for (const c of one.counts) top = Math.max(top, c);
        top = Math.ceil(top);
        context.clearRect(0, 0, width, height);
        context.font = "11px system-ui, sans-serif";
        context.fillStyle = "#5b6670";
        context.strokeStyle = "#d6dbe0";
        context.lineWidth = 1;
        context.beginPath();
        context.moveTo(pad.left, pad.top);
        context.lineTo(pad.left, pad.top + plotH);
        context.lineTo(pad.left + plotW, pad.top + plotH);
        context.stroke();
        context.textAlign = "right";
        context.fillText(`${top}/s`, pad.left - 4, pad.top + 9);
        context.fillText("0", pad.left - 4, pad.top + plotH);
        context.textAlign = "left";
        context.fillText("5 min ago", pad.left, height - 4);
        context.textAlign = "right";
        context.fillText("now", width - pad.right, height - 4);
        const legend = [];
        for (const [name, one] of series) {
          context.strokeStyle = one.colour;
          context.lineWidth = 1.5;
          context.beginPath();
          for (let i = 0; i < RATE_SECONDS - 1; i++) {
            const second = nowSecond - (RATE_SECONDS - 1) + i;
            const value = one.counts[((second % RATE_SECONDS) + RATE_SECONDS) % RATE_SECONDS];
            const x = pad.left + (i / (RATE_SECONDS - 2)) * plotW;
            const y = pad.top + plotH - (value / top) * plotH;
            if (i) context.lineTo(x, y);
            else context.moveTo(x, y);
          }
          context.stroke();
          let recent = 0;
          for (let s = 1; s <= 10; s++) recent += one.counts[(nowSecond - s) % RATE_SECONDS];
          const rate = (recent / 10).toFixed(1);
          const info = catalogue.get(name);
          // Coloured through the style object: a style attribute is markup that the page's policy refuses.
          const swatch = el("span", { class: "swatch" });
          swatch.style.backgroundColor = one.colour;
          legend.push(el("li", { "data-topic": name, "data-rate": rate }, swatch, `${(info && info.name) || name} ${rate}/s`));
        }
        $("rate-legend").replaceChildren(...legend);
      },
    };
  })();

  // ---- the table ------------------------------------------------------------------------------

  const table = (() => {
    const records = []; // what the table holds, oldest first: { note, row, text } or { mark, row }
    let notes = 0; // the records that are notifications, not marks
    let incoming = []; // notifications waiting for the next frame
    let filterWords = [];

    const body = () => $("events").tBodies[0];

    function itemsCell(list) {
      const cell = el("td", { class: "items" });
      for (const item of items(list)) cell.append(el("span", { text: `${item.Name}=${item.Value}` }));
      return cell;
    }

    function searchText(note) {
      const data = note.data || {};
      const info = catalogue.get(note.topic);
      const pairs = [...items(data.Source), ...items(data.Data)].map((i) => `${i.Name}=${i.Value}`);
      return [note.topic || "", (info && info.name) || "", note.property || "", ...pairs].join(" ").toLowerCase();
    }

    const visible = (record) => record.mark || filterWords.every((word) => record.text.includes(word));

    function makeMark(kind, text) {
      return { mark: kind, row: el("tr", { class: `mark ${kind}` }, el("td", { colspan: "5", text })) };
    }

    function makeRecord(note) {
      if (note.mark) return makeMark(note.mark, note.text);
      const data = note.data || {};
      const time = el("td");
      timeCell(time, note.timestamp);
      const row = el("tr", {}, time, el("td", {}, ...pathText(note.topic || "")),
        el("td", { text: note.property || "" }), itemsCell(data.Source), itemsCell(data.Data));
      const record = { note, row, text: searchText(note) };
      row.record = record;
      row.hidden = !visible(record);
      return record;
    }

    // Newest last in `made`; the table shows the newest first.
    function prepend(made) {
      if (!made.length) return;
      const fragment = document.createDocumentFragment();
      for (let i = made.length - 1; i >= 0; i--) fragment.append(made[i].row);
      body().prepend(fragment);
      records.push(...made);
      notes += made.filter((r) => !r.mark).length;
      // MAX_ROWS notifications are kept; a mark goes with the rows older than it.
      let cut = 0;
      while (notes > MAX_ROWS) {
        if (!records[cut].mark) notes -= 1;
        cut += 1;
      }
      for (const old of records.splice(0, cut)) {
        if (old.row === selectedRow) closeDetail();
        old.row.remove();
      }
    }

    function showCounts() {
      if (!filterWords.length) {
        $("shown-note").hidden = true;
        return;
      }
      const notes = records.filter((r) => !r.mark);
      $("shown-note").textContent = `${notes.filter(visible).length} of ${notes.length} rows match`;
      $("shown-note").hidden = false;
    }

    return {
      add(note) {
        incoming.push(note);
        // Only the newest MAX_ROWS can still be in the table once the frame comes.
        if (incoming.length >= 2 * MAX_ROWS) incoming = incoming.slice(-MAX_ROWS);
      },
      mark(kind, text) {
        this.render();
        prepend([makeMark(kind, text)]);
      },
      // Rows that came while paused: the newest of them, below a mark for the ones not held.
      addHeld(notes, skipped) {
        this.render();
        if (skipped) prepend([makeMark("skipped", `${skipped} notifications came while paused and are not shown`)]);
        prepend(notes.map(makeRecord));
      },
      render() {
        if (!incoming.length) return;
        const made = incoming.slice(-MAX_ROWS).map(makeRecord);
        incoming = [];
        prepend(made);
        if (filterWords.length) showCounts();
      },
      filter(text) {
        filterWords = text.toLowerCase().split(/\s+/).filter(Boolean);
        for (const record of records) record.row.hidden = !visible(record);
        showCounts();
      },
      clear() {
        incoming = [];
        records.length = 0;
        notes = 0;
        body().replaceChildren();
        closeDetail();
        showCounts();
      },
      // What is shown, oldest first, one JSON object a line.
      exportLines() {
        return records.filter((r) => !r.mark && visible(r)).map((r) => JSON.stringify(r.note) + "\n").join("");
      },
    };
  })();

  let selectedRow = null;

  function closeDetail() {
    if (selectedRow) selectedRow.classList.remove("selected");
    selectedRow = null;
    $("detail").hidden = true;
  }

  function showDetail(row) {
    if (!row || !row.record || !row.record.note) return;
    if (row === selectedRow) {
      closeDetail();
      return;
    }
    closeDetail();
    selectedRow = row;
    row.classList.add("selected");
    $("row-json").textContent = JSON.stringify(row.record.note, null, 2);
    $("detail").hidden = false;
  }

  function exportShown() {
    const blob = new Blob([table.exportLines()], { type: "application/x-ndjson" });
    const link = el("a", { href: URL.createObjectURL(blob), download: `qoru-events-${new Date().toISOString().replace(/[:.]/g, "-")}.jsonl` });
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 60000);
  }

  // ---- notifications, pause and the frame -----------------------------------------------------

  let received = 0;
  let paused = false;
  let held = []; // while paused: the newest notifications, at most MAX_ROWS once trimmed
  let offeredWhilePaused = 0;
  let frameAsked = false;
  let frameTimer = 0;
  let lastRender = -Infinity;

  // `now`: drawn in the next frame, for what a person did; otherwise no sooner than the interval
  // after the last drawing.
  function askFrame(now = false) {
    if (frameAsked) return;
    const wait = now ? 0 : lastRender + MIN_RENDER_INTERVAL_MS - performance.now();
    if (wait > 0) {
      if (!frameTimer) frameTimer = setTimeout(() => { frameTimer = 0; askFrame(true); }, wait);
      return;
    }
    clearTimeout(frameTimer);
    frameTimer = 0;
    frameAsked = true;
    requestAnimationFrame(onFrame);
  }

  function heldNow() {
    if (held.length > MAX_ROWS) held = held.slice(-MAX_ROWS);
    return held;
  }

  function onFrame(time) {
    frameAsked = false;
    lastRender = time;
    table.render();
    board.render();
    $("count").textContent = String(received);
    $("held").hidden = !paused;
    if (paused) {
      const holding = heldNow().filter((n) => !n.mark).length;
      $("held-count").textContent = String(holding);
      $("skipped-count").textContent = String(offeredWhilePaused - holding);
      $("skipped-note").hidden = offeredWhilePaused === holding;
    }
  }

  function receiveNotifications(notes) {
    for (const note of notes) {
      if (!note || typeof note !== "object" || (note.property === "INIT" && !initWanted)) continue;
      if (!isNew(note)) {
        // Seen before; as an INIT it still says that the instance is there as shown.
        if (note.property === "INIT") board.confirm(note);
        continue;
      }
      received += 1;
      board.apply(note);
      rates.count(note);
      if (paused) {
        held.push(note);
        offeredWhilePaused += 1;
        if (held.length >= 2 * MAX_ROWS) heldNow();
      } else {
        table.add(note);
      }
    }
    askFrame();
  }

  // A mark in the table; while paused it waits with the held rows, so that the order stands.
  function addMark(kind, text) {
    if (paused) held.push({ mark: kind, text });
    else table.mark(kind, text);
    askFrame(true);
  }

  function togglePause() {
    paused = !paused;
    const button = $("pause");
    button.setAttribute("aria-pressed", String(paused));
    button.textContent = paused ? "Resume" : "Pause";
    if (!paused) {
      const notes = heldNow();
      table.addHeld(notes, offeredWhilePaused - notes.filter((n) => !n.mark).length);
      held = [];
      offeredWhilePaused = 0;
    }
    askFrame(true);
  }

  // ---- who is logged in -----------------------------------------------------------------------

  // The user that the browser logged in as, and what the rights let it read and notify; nothing
  // while the device asks for no credentials.
  async function showSession() {
    let session;
    try {
      const answer = await fetch("session", { cache: "no-store", credentials: "same-origin" });
      if (!answer.ok) return;
      session = await answer.json();
    } catch {
      return;
    }
    if (typeof session.user !== "string") return;
    const box = $("session");
    const list = (names) => (names && names.length ? names.join(", ") : "nothing");
    box.dataset.user = session.user;
    box.textContent = `${session.user}: reads ${list(session.read)}; notifies ${list(session.notify)}`;
    box.title = "Logged in as " + session.user;
    box.hidden = false;
  }

  // ---- the connection -------------------------------------------------------------------------

  function setStatus(state, text) {
    const status = $("status");
    status.dataset.state = state;
    status.textContent = text;
  }

  function showDeviceTime() {
    if (deviceOffset === null) return;
    const time = new Date(Date.now() + deviceOffset);
    const text = $("device-time");
    text.textContent = "device time " + clockTime(time);
    text.title = fullTime(time) + (Math.abs(deviceOffset) >= 1000 ? ` (${(deviceOffset / 1000).toFixed(1)} s from this computer)` : "");
  }

  function showRetry() {
    if (!retryTimer) return;
    const seconds = Math.max(0, Math.ceil((retryAt - Date.now()) / 1000));
    const since = disconnectedAt ? ` since ${clockTime(new Date(disconnectedAt))}` : "";
    setStatus("closed", `disconnected${since}, retrying in ${seconds} s`);
  }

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

  function retryLater() {
    retryAt = Date.now() + retryDelay * (0.8 + 0.4 * Math.random());
    retryTimer = setTimeout(connect, retryAt - Date.now());
    retryDelay = Math.min(RETRY_CAP_MS, retryDelay * 2);
    $("retry-now").hidden = false;
    showRetry();
  }

  function connect() {
    clearTimeout(retryTimer);
    retryTimer = 0;
    $("retry-now").hidden = true;
    const reconnect = Boolean(disconnectedAt);
    setStatus("connecting", reconnect ? "reconnecting" : "connecting");
    const ws = new WebSocket(wsUrl, ["jsonrpc"]);
    socket = ws;
    ws.addEventListener("open", () => {
      setStatus("open", "connected");
      call("getSupported", {}, (answer) => {
        // Only a service that answers starts the waits afresh: one that takes the connection and
        // drops it at once is not asked again every second.
        retryDelay = RETRY_FIRST_MS;
        if (answer.result) showCatalogue(answer.result);
        // After a reconnect the tree's choices still stand.
        if (chosenSubscription().topics.length || chosenSubscription().filters.length) subscribe(reconnect);
        else disconnectedAt = 0;
      });
    });
    ws.addEventListener("message", onMessage);
    ws.addEventListener("close", () => {
      if (socket !== ws) return;
      pending.clear();
      subscribeSerial += 1;
      if (subscribed && !disconnectedAt) disconnectedAt = Date.now();
      subscribed = false;
      showSubscription("none (disconnected)");
      retryLater();
    });
  }

  $("pause").addEventListener("click", togglePause);
  $("clear-table").addEventListener("click", () => {
    table.clear();
    received = 0;
    held = [];
    offeredWhilePaused = 0;
    askFrame(true);
  });
  $("clear-choice").addEventListener("click", () => {
    chosen.clear();
    showChoices();
    clearTimeout(subscribeTimer);
    subscribe(false);
  });
  $("filter").addEventListener("input", (event) => table.filter(event.target.value));
  $("export").addEventListener("click", exportShown);
  $("events").tBodies[0].addEventListener("click", (event) => showDetail(event.target.closest("tr")));
  $("detail-close").addEventListener("click", closeDetail);
  $("retry-now").addEventListener("click", () => {
    retryDelay = RETRY_FIRST_MS;
    connect();
  });
  setInterval(() => {
    showDeviceTime();
    showRetry();
    rates.draw();
  }, 1000);
  rates.draw();
  showSession();
  connect();
})();
