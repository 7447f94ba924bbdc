// The browser client: the account, the choice of what to burn, the recording
// options, and one job at a time with its progress. Every text of the server
// or of a file name goes into the page as text (textContent), never as HTML.
import { Connection, ProtocolError, decodeReplyName, encodeArgument, serverUrl } from './protocol.js';
import { planFromDrop, planFromFiles, planFromFolder } from './plan.js';
import { language, t } from './texts.js';

const $ = (id) => document.getElementById(id);

const state = {
  user: '',
  password: '',
  greeting: null,
  plan: null,
  job: null,  // the running job: { connection, cancelSent, phase }
};

// Sizes and times in plain words.
function bytes(n) {
  if (n < 1024) return t('size_B', n);
  const units = [['size_KB', 1024], ['size_MB', 1024 ** 2], ['size_GB', 1024 ** 3]];
  let unit = units[0];
  for (const u of units) if (n >= u[1]) unit = u;
  const value = n / unit[1];
  return t(unit[0], value >= 100 ? value.toFixed(0) : value.toFixed(1));
}

function duration(seconds) {
  const s = Math.max(0, Math.round(seconds));
  const m = Math.floor(s / 60);
  return m > 0 ? `${m}:${String(s % 60).padStart(2, '0')} min` : `${s} s`;
}

function setText(id, text) { $(id).textContent = text; }

function translatePage() {
  document.documentElement.lang = language;
  document.title = t('title');
  for (const element of document.querySelectorAll('[data-text]')) {
    element.textContent = t(element.dataset.text);
  }
}

// A connection past its greeting, in protocol 4, logged in when a user is
// known.
async function connect() {
  const connection = new Connection(serverUrl(window.location));
  const greeting = await connection.open();
  state.greeting = greeting;
  showGreeting(greeting);
  await connection.require('setProtocol 4');
  await connection.require(`system ${encodeArgument('Browser')} ${encodeArgument(navigator.platform || 'web')}`);
  if (state.user) await connection.require(`login ${encodeArgument(state.user)} ${encodeArgument(state.password)}`);
  return connection;
}

function leave(connection) {
  try { connection.sendLine('quit'); } catch (e) { /* gone already */ }
  connection.close();
}

function showGreeting(greeting) {
  setText('banner', greeting.banner);
  setText('serverNotes', greeting.infos.join(' '));
  const speed = $('speed');
  if (speed.options.length === 0) {
    speed.append(new Option(t('speedDefault') + (greeting.defaultSpeed ? ` (${greeting.defaultSpeed}x)` : ''), ''));
    for (let s = 1; s <= (greeting.maxSpeed || 8); s *= 2) speed.append(new Option(`${s}x`, String(s)));
  }
  $('copies').max = String(greeting.maxCopies || 1);
  $('verify').disabled = !greeting.has('verify');
  $('copyStart').disabled = !greeting.has('copySupport');
  setText('copyNote', greeting.has('copySupport') ? t('copyText') : t('noCopy'));
  showAccount();
}

function showAccount() {
  const anonymousOk = !state.greeting || state.greeting.has('anonymousUse');
  setText('accountState', state.user ? t('loggedInAs', state.user)
                                     : anonymousOk ? t('anonymous') : t('anonymousNotAllowed'));
  $('logout').hidden = !state.user;
  $('login').hidden = Boolean(state.user);
  $('user').disabled = Boolean(state.user);
  $('password').disabled = Boolean(state.user);
  $('keepAsLabel').hidden = !state.user;
}

// --- what to burn ----------------------------------------------------------

function showPlan() {
  const plan = state.plan;
  const list = $('trackList');
  list.replaceChildren();
  const problems = $('problems');
  problems.replaceChildren();
  if (!plan || plan.count === 0) {
    setText('planSummary', t('nothingChosen'));
  } else if (plan.kind === 'data') {
    setText('planSummary', t('planData', plan.count, plan.dirs.size, bytes(plan.totalBytes)));
  } else if (plan.kind === 'image') {
    setText('planSummary', t('planImage', plan.files[0].name, bytes(plan.totalBytes)));
  } else {
    setText('planSummary', t('planAudio', plan.count, bytes(plan.totalBytes)));
    plan.files.forEach((track, i) => {
      const item = document.createElement('li');
      const name = document.createElement('span');
      name.textContent = track.name;
      item.append(name);
      for (const [key, move] of [['up', -1], ['down', 1], ['remove', 0]]) {
        const button = document.createElement('button');
        button.type = 'button';
        button.textContent = t(key);
        button.className = key;
        button.disabled = (move === -1 && i === 0) || (move === 1 && i === plan.count - 1);
        button.addEventListener('click', () => {
          const [moved] = plan.files.splice(i, 1);
          if (move !== 0) plan.files.splice(i + move, 0, moved);
          showPlan();
        });
        item.append(button);
      }
      list.append(item);
    });
  }
  for (const problem of plan ? plan.problems : []) {
    const item = document.createElement('li');
    item.textContent = t(problem.key, problem.name);
    problems.append(item);
  }
  const dataDisc = plan && plan.kind === 'data';
  $('joliet').disabled = !dataDisc;
  $('rockRidge').disabled = !dataDisc;
  $('volumeId').disabled = !dataDisc;
  updateButtons();
}

function choose(plan) {
  state.plan = plan;
  showPlan();
}

function updateButtons() {
  const busy = Boolean(state.job);
  $('burn').disabled = busy || !state.plan || state.plan.count === 0 || state.plan.problems.length > 0;
  $('blankStart').disabled = busy;
  $('copyStart').disabled = busy || (state.greeting && !state.greeting.has('copySupport'));
  for (const button of document.querySelectorAll('#sessionList button')) button.disabled = busy;
}

// --- the recording options --------------------------------------------------

function optionLines(dataDisc, session) {
  const lines = [];
  const copies = Number.parseInt($('copies').value, 10);
  if (session && copies > 1) lines.push(`setCopies ${copies}`);
  if ($('speed').value) lines.push(`setSpeed ${$('speed').value}`);
  if (session && $('medium').value) lines.push(`setMedium ${$('medium').value}`);
  if (session && $('verify').checked && !$('verify').disabled) lines.push('setVerify');
  if (session && !$('multi').checked) lines.push('setCloseCD');
  if ((session ? $('testWrite') : $('blankTest')).checked) lines.push('setLaserOff');
  if (dataDisc && $('joliet').checked) lines.push('setJoliet');
  if (dataDisc && $('rockRidge').checked) lines.push('setRockRidge');
  if (dataDisc && $('volumeId').value) lines.push(`setVolumeID ${encodeArgument($('volumeId').value)}`);
  return lines;
}

// --- a job and its progress ---------------------------------------------------

const stages = {
  'making image': 'stage_image',
  'image ready': 'stage_imageReady',
  'fixating': 'stage_fixating',
  'verifying': 'stage_verifying',
  'blanking TOC': 'stage_blanking',
};

function showStage(key) {
  setText('stage', t(key));
  showProgress(0, '');
}

function showProgress(fraction, label) {
  const percent = Math.max(0, Math.min(100, fraction * 100));
  $('barFill').style.width = `${percent.toFixed(1)}%`;
  setText('barLabel', label || `${percent.toFixed(0)} %`);
}

function logLine(text) {
  const item = document.createElement('li');
  item.textContent = text;
  $('log').append(item);
  $('log').scrollTop = $('log').scrollHeight;
}

function clients(n) { return n === 1 ? t('clients1') : t('clientsN', n); }

let countdownTimer = null;

function stopCountdown() {
  if (countdownTimer) clearInterval(countdownTimer);
  countdownTimer = null;
}

// The request to insert a disc: the writer and the time left, from the
// server's reservation text and its status (which knows the seconds left).
async function showInsert(infoLines) {
  const text = infoLines.join(' ');
  $('insert').hidden = false;
  setText('insertText', text);
  const number = /No\.\s*(\d+)/.exec(text);
  const minutes = /(\d+)\s*minut/.exec(text);
  let writer = number ? Number(number[1]) : 0;
  let left = minutes ? Number(minutes[1]) * 60 : 0;
  try {
    const response = await fetch('../../status.json', { cache: 'no-store' });
    const status = await response.json();
    const reserved = (status.writers || []).filter((w) => w.reservationSecondsLeft > 0 &&
                                                     (!writer || w.number === writer));
    if (reserved.length === 1) {
      writer = reserved[0].number;
      left = reserved[0].reservationSecondsLeft;
      setText('insertDrive', t('insertInto', `${writer} (${reserved[0].type})`));
    }
  } catch (e) {
    // Without the status the text's own figures stand.
  }
  if (writer && !$('insertDrive').textContent) setText('insertDrive', t('insertInto', writer));
  stopCountdown();
  if (left > 0) {
    const end = Date.now() + left * 1000;
    const tick = () => setText('countdown', t('timeLeft', duration((end - Date.now()) / 1000)));
    tick();
    countdownTimer = setInterval(tick, 1000);
  }
}

function hideInsert() {
  stopCountdown();
  $('insert').hidden = true;
  setText('insertDrive', '');
  setText('countdown', '');
}

// Reads the informational lines of a running job into the page.
function jobLineHandler(names) {
  let infos = [];
  return (line) => {
    if (line.startsWith('INFO ')) {
      infos.push(line.slice(5));
      logLine(line.slice(5));
      return;
    }
    if (!line.startsWith('HINT ')) return;
    const hint = line.slice(5);
    const words = hint.split(' ');
    if (hint === 'writer reserved') {
      setText('stage', t('insertDisc'));
      showInsert(infos);
    } else if (hint === 'CD detected') {
      hideInsert();
      setText('queue', '');
      setText('stage', t('discDetected'));
    } else if (hint === 'cdrecord started') {
      hideInsert();
      showStage(names.working);
    } else if (stages[hint]) {
      showStage(stages[hint]);
    } else if (hint === 'CD was closed') {
      logLine(t('discClosed'));
    } else if (words[0] === 'rank' && words.length === 2 && /^\d+$/.test(words[1])) {
      setText('queue', t(names.waiting, clients(Number(words[1]))));
    } else if (words[0] === 'percentDone' && words.length === 2) {
      const percent = Number.parseFloat(words[1]);
      if (Number.isFinite(percent)) showProgress(percent / 100, '');
    } else if (words[0] === 'Track' && words.length === 5 && words[3] === 'of') {
      const done = Number(words[2]);
      const total = Number(words[4]);
      if (Number.isFinite(done) && Number.isFinite(total)) {
        showProgress(total > 0 ? done / total : 1, `${words[0]} ${words[1]} ${done} of ${total} MB`);
      }
    }
    if (hint !== 'writer reserved') infos = [];
  };
}

// Plain words for a job's error text.
function explain(text) {
  const verify = /^(\d+) verify errors$/.exec(text);
  if (verify) return t('err_verify', text);
  const known = {
    'reservation timeout': 'err_reservationTimeout',
    'reservation cancelled': 'err_reservationCancelled',
    'waiting for writer cancelled': 'err_writerCancelled',
    'may not fit': 'err_mayNotFit',
    'Invalid medium!': 'err_invalidMedium',
  };
  return known[text] ? `${t(known[text])} (${text})` : text;
}

function startJob() {
  $('job').hidden = false;
  $('log').replaceChildren();
  setText('result', '');
  $('result').className = 'result';
  setText('queue', '');
  setText('detail', '');
  hideInsert();
  setText('stage', t('connecting'));
  showProgress(0, ' ');
  $('cancel').hidden = false;
  state.job = { connection: null, cancelSent: false, phase: 'connecting' };
  updateButtons();
}

function endJob(ok, text) {
  stopCountdown();
  if (ok) showProgress(1, '');
  $('insert').hidden = true;
  setText('result', text);
  $('result').className = ok ? 'result ok' : 'result error';
  $('cancel').hidden = true;
  const job = state.job;
  state.job = null;
  if (job && job.connection) leave(job.connection);
  updateButtons();
}

// Cancel does what Ctrl-C does in lyradesk: while a job waits for a writer
// or a disc, a line cancels the wait on the server; a second Cancel, or one
// before the job started, leaves at once (an upload ends with the
// connection, and its temporary session with it).
function cancel() {
  const job = state.job;
  if (!job) return;
  if (job.phase === 'job' && !job.cancelSent && job.connection) {
    job.cancelSent = true;
    job.connection.sendLine('noop');
    logLine(t('cancelling'));
    return;
  }
  job.left = true;
  if (job.connection) job.connection.close();
}

// Runs the job's command line and reads its lines to the final reply.
async function runJob(connection, line, names) {
  const job = state.job;
  job.phase = 'job';
  setText('stage', t(names.waitingStage || 'stage_waitingWriter'));
  const reply = await connection.command(line, jobLineHandler(names));
  // A cancel's line is read as a command of its own after the job.
  if (job.cancelSent) await connection.readReply();
  return { ok: reply.ok, text: reply.text, cancelled: job.cancelSent && !reply.ok };
}

async function job(body, successKey) {
  startJob();
  try {
    const connection = await connect();
    state.job.connection = connection;
    const outcome = await body(connection);
    if (outcome.ok) endJob(true, t('done', `${t(successKey)} (${outcome.text})`));
    else if (outcome.cancelled) endJob(false, t('cancelled', explain(outcome.text)));
    else endJob(false, t('failed', explain(outcome.text)));
  } catch (e) {
    const text = e instanceof ProtocolError && e.kind === 'connection'
      ? t('err_connection', e.message) : e.message;
    endJob(false, state.job && state.job.left ? t('cancelled', text) : t('failed', text));
  }
}

function uploadProgress(total) {
  const start = performance.now();
  return (done) => {
    const seconds = (performance.now() - start) / 1000;
    const rate = seconds > 0 ? done / seconds : 0;
    showProgress(total > 0 ? done / total : 1, '');
    setText('detail', rate > 0 && seconds >= 0.5
      ? t('uploadDetail', bytes(done), bytes(total), bytes(rate), duration((total - done) / rate))
      : t('uploadDetailShort', bytes(done), bytes(total)));
  };
}

async function openSession(connection, line) {
  const reply = await connection.command(line, jobLineHandler({ waiting: 'waitingSession' }));
  if (!reply.ok) throw new Error(reply.text);
}

function burn() {
  const plan = state.plan;
  const name = state.user ? $('sessionName').value.trim() : '';
  job(async (connection) => {
    await openSession(connection, name ? `newSession ${encodeArgument(name)}` : 'newSession');
    for (const line of optionLines(plan.kind === 'data', true)) await connection.require(line);
    showStage('uploading');
    state.job.phase = 'upload';
    // The upload's figures stay in view while the burn goes on.
    await plan.send(connection, uploadProgress(plan.totalBytes));
    setText('stage', '');
    return runJob(connection, $('multi').checked ? 'burnSession multi' : 'burnSession',
                  { working: 'stage_writing', waiting: 'waitingWriter' });
  }, 'doneBurn');
}

function blank() {
  job(async (connection) => {
    for (const line of optionLines(false, false)) await connection.require(line);
    return runJob(connection, `blank ${$('blankMode').value}`,
                  { working: 'stage_blanking', waiting: 'waitingWriter' });
  }, 'doneBlank');
}

function copy() {
  job(async (connection) => {
    for (const line of optionLines(false, true)) await connection.require(line);
    return runJob(connection, 'burnCopy', { working: 'stage_copying', waiting: 'waitingWriter' });
  }, 'doneCopy');
}

function burnStored(name) {
  job(async (connection) => {
    await openSession(connection, `openSession ${encodeArgument(name)}`);
    for (const line of optionLines(true, true)) await connection.require(line);
    return runJob(connection, $('multi').checked ? 'burnSession multi' : 'burnSession',
                  { working: 'stage_writing', waiting: 'waitingWriter' });
  }, 'doneBurn');
}

async function listSessions() {
  const list = $('sessionList');
  list.replaceChildren();
  if (!state.user) {
    setText('sessionsNote', t('sessionsNeedLogin'));
    return;
  }
  setText('sessionsNote', t('connecting'));
  try {
    const connection = await connect();
    const names = [];
    await connection.require('listSessions', (line) => {
      if (line.startsWith('HINT ')) names.push(decodeReplyName(line.slice(5)));
    });
    leave(connection);
    setText('sessionsNote', names.length ? '' : t('noSessions'));
    for (const name of names) {
      const item = document.createElement('li');
      const label = document.createElement('span');
      label.textContent = name;
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = t('burnSession');
      button.addEventListener('click', () => burnStored(name));
      item.append(label, ' ', button);
      list.append(item);
    }
    updateButtons();
  } catch (e) {
    setText('sessionsNote', t('failed', e.message));
  }
}

// --- the account ---------------------------------------------------------------

async function logIn(event) {
  event.preventDefault();
  state.user = $('user').value.trim();
  state.password = $('password').value;
  try {
    leave(await connect());
  } catch (e) {
    state.user = '';
    state.password = '';
    setText('accountState', t('failed', e.message));
    return;
  }
  showAccount();
}

function logOut() {
  state.user = '';
  state.password = '';
  $('password').value = '';
  showAccount();
}

async function createAccount(event) {
  event.preventDefault();
  const name = $('newName').value.trim();
  const address = $('newEmail').value.trim();
  const user = state.user;
  state.user = '';
  try {
    const connection = await connect();
    await connection.require(`newAccount ${encodeArgument(name)} ${encodeArgument(address)}`);
    leave(connection);
    setText('accountState', t('accountCreated', name, address));
  } catch (e) {
    setText('accountState', t('failed', e.message));
  } finally {
    state.user = user;
  }
}

// --- wiring -------------------------------------------------------------------------

function wire() {
  translatePage();
  showPlan();
  for (const tab of document.querySelectorAll('[data-tab]')) {
    tab.addEventListener('click', () => {
      for (const other of document.querySelectorAll('[data-tab]')) {
        other.classList.toggle('current', other === tab);
        $(other.dataset.tab).hidden = other !== tab;
      }
      if (tab.dataset.tab === 'sessionsTab') listSessions();
    });
  }
  $('folderInput').addEventListener('change', (e) => choose(planFromFolder(e.target.files)));
  $('filesInput').addEventListener('change', (e) => choose(planFromFiles(e.target.files)));
  const zone = $('dropZone');
  zone.addEventListener('dragover', (e) => { e.preventDefault(); zone.classList.add('over'); });
  zone.addEventListener('dragleave', () => zone.classList.remove('over'));
  zone.addEventListener('drop', async (e) => {
    e.preventDefault();
    zone.classList.remove('over');
    choose(await planFromDrop(e.dataTransfer));
  });
  $('burn').addEventListener('click', burn);
  $('blankStart').addEventListener('click', blank);
  $('copyStart').addEventListener('click', copy);
  $('cancel').addEventListener('click', cancel);
  $('sessionsRefresh').addEventListener('click', listSessions);
  $('loginForm').addEventListener('submit', logIn);
  $('logout').addEventListener('click', logOut);
  $('newAccountForm').addEventListener('submit', createAccount);
  // The greeting tells what the server offers.
  connect().then(leave).catch((e) => setText('serverNotes', t('failed', e.message)));
}

wire();
