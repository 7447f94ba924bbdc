// Keeps the status page current: every two seconds it asks /status.json and
// puts the new values into the tables in place, so the page neither reloads
// nor flickers. Texts come translated from the page's hidden #texts list;
// every value from the server goes in as text, never as markup.
(function () {
  "use strict";
  var texts = {};
  var list = document.querySelectorAll("#texts [data-key]");
  for (var t = 0; t < list.length; t++) texts[list[t].getAttribute("data-key")] = list[t].textContent;
  function tr(key) { return texts.hasOwnProperty(key) ? texts[key] : key; }

  var tools = {"blanking CD-RW": "cdrecord", "creating image": "mkisofs", "writing": "cdrecord",
               "fixating": "cdrecord"};
  var kinds = {session: "a project", writer: "a writer", reader: "a reader"};

  function two(n) { return (n < 10 ? "0" : "") + n; }
  function clock(seconds) {
    seconds = Math.max(0, Math.floor(seconds));
    var h = Math.floor(seconds / 3600), m = Math.floor(seconds / 60) % 60, s = seconds % 60;
    return h > 0 ? h + ":" + two(m) + ":" + two(s) : m + ":" + two(s);
  }
  function hms(seconds) {
    return two(Math.floor(seconds / 3600) % 24) + ":" + two(Math.floor(seconds / 60) % 60) + ":" +
        two(seconds % 60);
  }
  function humanSize(bytes) {
    var units = ["B", "KB", "MB", "GB", "TB"], unit = 0, value = Math.max(0, bytes);
    while (value >= 1024 && unit < 4) { value /= 1024; unit++; }
    if (unit > 0 && unit < 4 && Math.round(value) >= 1024) { value /= 1024; unit++; }
    var tenths = Math.round(value * 10) / 10;
    if (unit === 0 || tenths >= 100 || tenths === Math.floor(tenths)) return Math.round(value) + " " + units[unit];
    return tenths.toFixed(1) + " " + units[unit];
  }
  function isoDate(date) {
    return /^\d{8}$/.test(date) ? date.substr(0, 4) + "-" + date.substr(4, 2) + "-" + date.substr(6, 2) : date;
  }

  // Sets a cell's text only when it changed, so that nothing is redrawn
  // needlessly.
  function setText(cell, text) {
    if (!cell) return;
    if (cell.querySelector(".bar") || cell.textContent !== text) cell.textContent = text;
  }
  function setBar(cell, percent) {
    var bar = cell.querySelector(".bar");
    if (!bar) {
      cell.textContent = "";
      bar = document.createElement("div");
      bar.className = "bar";
      var fill = document.createElement("div");
      fill.className = "fill";
      var label = document.createElement("span");
      label.className = "label";
      bar.appendChild(fill);
      bar.appendChild(label);
      cell.appendChild(bar);
    }
    var width = percent + "%";
    if (bar.firstChild.style.width !== width) bar.firstChild.style.width = width;
    if (bar.lastChild.textContent !== width) bar.lastChild.textContent = width;
  }
  function dataRows(table) {
    var rows = [];
    if (!table) return rows;
    for (var i = 0; i < table.rows.length; i++) if (table.rows[i].cells[0].tagName === "TD") rows.push(table.rows[i]);
    return rows;
  }
  // Makes the table's data rows the given ones (arrays of cell texts); an
  // empty list shows the note in one wide cell.
  function fillRows(table, rows, note) {
    if (!table) return;
    var old = dataRows(table);
    var want = rows.length ? rows : [[note]];
    var color = old.length && old[0].cells[0].getAttribute("bgcolor");
    for (var i = 0; i < want.length; i++) {
      var row = old[i];
      if (!row || row.cells.length !== want[i].length) {
        var fresh = table.insertRow(-1);
        if (row) row.parentNode.replaceChild(fresh, row);
        row = fresh;
        for (var c = 0; c < want[i].length; c++) {
          var cell = row.insertCell(-1);
          if (color) cell.setAttribute("bgcolor", color);
          if (want[i].length === 1) cell.colSpan = table.rows[0].cells.length;
        }
      }
      for (var k = 0; k < want[i].length; k++) setText(row.cells[k], want[i][k]);
    }
    for (var j = want.length; j < old.length; j++) old[j].parentNode.removeChild(old[j]);
  }

  function writers(status) {
    var rows = dataRows(document.querySelector("table.writers"));
    for (var i = 0; i < status.writers.length && i < rows.length; i++) {
      var w = status.writers[i], cells = rows[i].cells;
      var state = tr(w.state) + (tools[w.state] ? " (" + tools[w.state] + ")" : "");
      if (w.state !== "free" && w.holder) state += " " + tr("by") + " " + w.holder;
      setText(cells[2], state);
      if (w.state === "free") setText(cells[3], "\u00a0");
      else if (w.state === "reserved") setText(cells[3], hms(w.reservationSecondsLeft));
      else setBar(cells[3], Math.min(100, w.progress));
      var job = [];
      if (w.state !== "free" && w.state !== "reserved") {
        if (w.sizeMB) job.push(humanSize(w.sizeMB * 1048576));
        job.push(clock(w.stepSeconds) + " " + tr("elapsed"));
        if (w.bytesPerSecond) job.push(humanSize(w.bytesPerSecond) + "/s");
        if (w.secondsLeft !== null) job.push(clock(w.secondsLeft) + " " + tr("left"));
      }
      if (cells[4]) setText(cells[4], job.length ? job.join(" \u00b7 ") : "\u00a0");
    }
  }
  function readers(status) {
    var rows = dataRows(document.querySelector("div.optional table.cells"));
    for (var i = 0; i < status.readers.length && i < rows.length; i++) setText(rows[i].cells[2], tr(status.readers[i].state));
  }
  function queue(status) {
    var waiting = [];
    for (var i = 0; i < status.queue.length; i++) {
      var q = status.queue[i];
      waiting.push([String(q.rank), tr(kinds[q.kind] || q.kind), q.medium || "\u00a0",
                    q.client || tr("anonymous"), clock(q.waitingSeconds)]);
    }
    fillRows(document.querySelector("table.queue"), waiting, tr("Nobody is waiting."));
    var uploads = [];
    for (var j = 0; j < status.uploads.length; j++) {
      var u = status.uploads[j];
      uploads.push([u.session, u.client || tr("anonymous"),
                    humanSize(u.bytes) + (u.size > 0 ? " / " + humanSize(u.size) : ""),
                    tr(u.state)]);
    }
    fillRows(document.querySelector("table.uploads"), uploads, tr("No upload in progress."));
  }
  function panels(status) {
    var tables = document.querySelectorAll(".panel table.cells");
    if (tables.length < 3) return;
    var c = dataRows(tables[0]);
    if (c.length >= 2) {
      setText(c[0].cells[1], String(status.connections.open));
      setText(c[1].cells[1], String(status.sessions.open));
    }
    var s = dataRows(tables[1]);
    if (s.length >= 2) {
      var n = status.spool.sessions;
      setText(s[0].cells[0], n + " " + tr(n === 1 ? "project" : "projects"));
      setText(s[1].cells[0], humanSize(status.spool.usedMB * 1048576));
    }
    var st = dataRows(tables[2]);
    if (st.length >= 2) {
      setText(st[0].cells[1], String(status.statistics.sessionsSinceStart));
      setText(st[0].cells[2], String(status.statistics.sessionsTotal));
      setText(st[1].cells[1], String(status.statistics.writtenMBSinceStart));
      setText(st[1].cells[2], String(status.statistics.writtenMBTotal));
    }
  }
  function recent(status) {
    var table = document.querySelector("table.recent");
    var rows = [];
    for (var i = 0; i < status.recentSessions.length; i++) {
      var r = status.recentSessions[i];
      rows.push([String(r.number), isoDate(r.date), r.time, r.client === "anonymous" ? tr("anonymous") : r.client,
                 humanSize(r.size), r.result.replace(/_/g, " ")]);
    }
    if (rows.length || dataRows(table).length) fillRows(table, rows, "");
  }

  function update() {
    var request = new XMLHttpRequest();
    request.open("GET", "/status.json");
    request.timeout = 5000;
    request.onload = function () {
      if (request.status !== 200) return;
      var status;
      try { status = JSON.parse(request.responseText); } catch (e) { return; }
      // A broken configuration is shown by a reload, which retries it.
      if (status.configurationError !== null) return;
      writers(status);
      readers(status);
      queue(status);
      panels(status);
      recent(status);
      document.documentElement.setAttribute("data-updated", String(Date.now()));
    };
    request.send();
  }
  if (document.getElementById("sections")) setInterval(update, 2000);
})();
