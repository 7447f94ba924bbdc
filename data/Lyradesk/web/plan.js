// What is to be burned, made from what the user chose (file pickers or a
// drop), and how it goes to the server: a data disc's tree (files and
// directories), one ISO image, or audio tracks in the user's order. Files
// are read in slices as they are sent and never held whole.
import { encodeArgument } from './protocol.js';

export const kMaxFileSize = 2147483647;      // a putFile size is a 32-bit number
export const kTrackPiece = 1024 * 1024 * 1024;  // larger tracks go in pieces
const kMaxCommandLine = 1023;

export function extension(name) {
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
}

function seconds(ms) { return Math.floor((ms || Date.now()) / 1000); }

// The server refuses a name with "../" or a ".." component.
function leavesItsRoot(name) {
  return name.split('/').some((part) => part === '..') || name.includes('../');
}

export class Plan {
  constructor(kind) {
    this.kind = kind;  // 'data', 'image' or 'audio'
    this.files = [];   // data: {name, file}; image and audio: {type, file}
    this.dirs = new Set();
    this.problems = [];
  }
  get totalBytes() { return this.files.reduce((sum, f) => sum + f.file.size, 0); }
  get count() { return this.files.length; }

  addFile(name, file) {
    if (leavesItsRoot(name)) {
      this.problems.push({ key: 'nameDotDot', name });
      return;
    }
    if (file.size > kMaxFileSize) {
      this.problems.push({ key: 'tooLarge', name });
      return;
    }
    if (this.fileLine(name, file).length > kMaxCommandLine) {
      this.problems.push({ key: 'nameTooLong', name });
      return;
    }
    this.files.push({ name, file });
    this.addParents(name);
  }
  addDir(name) {
    if (!name || leavesItsRoot(name)) return;
    this.dirs.add(name);
    this.addParents(name);
  }
  addParents(name) {
    const parts = name.split('/');
    for (let i = 1; i < parts.length; i++) this.dirs.add(parts.slice(0, i).join('/'));
  }

  fileLine(name, file) {
    return `putFile ${encodeArgument(name)} ${file.size} 644 ${seconds(file.lastModified)}`;
  }

  // Sends the plan on an open session; progress(bytes) after each slice.
  async send(connection, progress) {
    let done = 0;
    const step = (base) => (n) => progress(base + n);
    if (this.kind === 'data') {
      for (const { name, file } of this.files) {
        connection.sendLine(this.fileLine(name, file));
        await connection.sendBlob(file, 0, file.size, step(done));
        done += file.size;
        await this.stored(connection);
      }
      // Directories after their contents, deepest first, so that their
      // times are not changed by what is stored in them later.
      const dirs = [...this.dirs].sort((a, b) => b.split('/').length - a.split('/').length);
      const now = seconds();
      for (const dir of dirs) await this.stored(connection, `mkdir ${encodeArgument(dir)} 755 ${now}`);
      return;
    }
    for (const { type, file } of this.files) {
      let offset = 0;
      do {
        const piece = Math.min(kTrackPiece, file.size - offset);
        connection.sendLine(`putTrack ${offset === 0 ? type : 'continue'} ${piece}`);
        await connection.sendBlob(file, offset, piece, step(done));
        done += piece;
        offset += piece;
        await this.stored(connection);
      } while (offset < file.size);
    }
  }

  async stored(connection, line) {
    if (line) connection.sendLine(line);
    const reply = await connection.readReply();
    if (!reply.ok) {
      const error = new Error(reply.text);
      error.kind = 'refused';
      throw error;
    }
  }
}

// A plan from a folder picker's files, whose relative paths begin with the
// chosen folder's name: the folder's contents become the disc's root.
export function planFromFolder(files) {
  const plan = new Plan('data');
  for (const file of files) {
    const path = file.webkitRelativePath || file.name;
    const slash = path.indexOf('/');
    plan.addFile(slash >= 0 ? path.slice(slash + 1) : path, file);
  }
  plan.files.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  return plan;
}

// A plan from files: WAV and MP3 files make an audio disc in the order
// given, a single ISO image an image, anything else a data disc of them.
export function planFromFiles(files) {
  const list = [...files];
  if (list.length > 0 && list.every((f) => ['wav', 'mp3'].includes(extension(f.name)))) {
    const plan = new Plan('audio');
    for (const file of list) plan.files.push({ type: extension(file.name), file, name: file.name });
    return plan;
  }
  if (list.length === 1 && extension(list[0].name) === 'iso') {
    const plan = new Plan('image');
    plan.files.push({ type: 'iso', file: list[0], name: list[0].name });
    return plan;
  }
  const plan = new Plan('data');
  for (const file of list) plan.addFile(file.name, file);
  return plan;
}

function entryFile(entry) {
  return new Promise((resolve, reject) => entry.file(resolve, reject));
}

async function entriesOf(dirEntry) {
  const reader = dirEntry.createReader();
  const all = [];
  for (;;) {
    const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
    if (batch.length === 0) return all;
    all.push(...batch);
  }
}

async function walk(plan, entry, name) {
  if (entry.isDirectory) {
    if (name) plan.addDir(name);
    const children = await entriesOf(entry);
    children.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    for (const child of children) await walk(plan, child, name ? `${name}/${child.name}` : child.name);
  } else if (entry.isFile) {
    plan.addFile(name, await entryFile(entry));
  }
}

// A plan from what was dropped: one folder gives a data disc of its
// contents (empty folders too), files are taken as planFromFiles takes them,
// several folders and files a data disc with them at its root.
export async function planFromDrop(dataTransfer) {
  const entries = [...dataTransfer.items]
    .filter((item) => item.kind === 'file')
    .map((item) => item.webkitGetAsEntry && item.webkitGetAsEntry())
    .filter((entry) => entry);
  if (entries.length === 0) return planFromFiles(dataTransfer.files);
  if (entries.every((e) => e.isFile)) {
    return planFromFiles(await Promise.all(entries.map(entryFile)));
  }
  const plan = new Plan('data');
  if (entries.length === 1) {
    await walk(plan, entries[0], '');
  } else {
    for (const entry of entries) await walk(plan, entry, entry.name);
  }
  plan.files.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  return plan;
}
