// The recording protocol over the server's WebSocket: one connection, its
// greeting, commands with their informational lines and final replies, and
// upload data streamed from files in slices.

// Protocol 4's form of an argument: blanks, control characters, DEL and "%"
// as %XX; every other character as it is (it travels as UTF-8).
export function encodeArgument(text) {
  let out = '';
  for (const c of text) {
    const code = c.codePointAt(0);
    if (code <= 0x20 || code === 0x7f || c === '%') {
      out += '%' + code.toString(16).toUpperCase().padStart(2, '0');
    } else {
      out += c;
    }
  }
  return out;
}

// Names in replies: "\_" is a blank, a backslash takes the next character.
export function decodeReplyName(text) {
  let out = '';
  for (let i = 0; i < text.length; i++) {
    if (text[i] === '\\' && i + 1 < text.length) {
      i++;
      out += text[i] === '_' ? ' ' : text[i];
    } else {
      out += text[i];
    }
  }
  return out;
}

// What the greeting told about the server.
export class Greeting {
  constructor() {
    this.banner = '';
    this.hints = new Set();
    this.infos = [];
    this.maxSpeed = 0;
    this.defaultSpeed = 0;
    this.maxCopies = 1;
  }
  take(line) {
    if (line.startsWith('INFO ')) {
      if (!this.banner) this.banner = line.slice(5);
      else this.infos.push(line.slice(5));
    } else if (line.startsWith('HINT ')) {
      const words = line.slice(5).split(' ');
      this.hints.add(words[0]);
      const n = Number.parseInt(words[1], 10);
      if (Number.isFinite(n) && n >= 0 && n < 10000) {
        if (words[0] === 'maxSpeed') this.maxSpeed = n;
        if (words[0] === 'defaultSpeed') this.defaultSpeed = n;
        if (words[0] === 'maxCopies') this.maxCopies = n;
      }
    }
  }
  has(hint) { return this.hints.has(hint); }
}

export class ProtocolError extends Error {
  constructor(text, kind) {
    super(text);
    this.kind = kind;  // 'refused' (an ERR reply) or 'connection'
  }
}

// The final reply a line is, or null for an informational line.
export function finalReply(line) {
  if (line === 'OK' || line.startsWith('OK ')) return { ok: true, text: line.slice(3) };
  if (line === 'ERR' || line.startsWith('ERR ')) return { ok: false, text: line.slice(4) };
  return null;
}

// The WebSocket of the client folder, next to this page's folder.
export function serverUrl(location) {
  const url = new URL('../ws', location.href);
  url.protocol = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return url.href;
}

// The size bytes of blob in slices of Connection.sliceSize (the last one
// shorter), each held only until the next is asked for. Where the browser
// streams a file as bytes, they are read into one buffer used again and
// again: reading slice by slice into new buffers costs the browser more
// than the sending does. Elsewhere slices are read with File.slice, a few
// at once, since one read at a time leaves the connection idle. Throws when
// the file has fewer bytes than size by now.
async function* slices(blob, size) {
  let reader = null;
  const stream = blob.stream();
  try {
    reader = stream.getReader({ mode: 'byob' });
  } catch (e) {
    stream.cancel().catch(() => {});  // no byte stream here: slices of their own are read
  }
  const changed = () => new ProtocolError('a file changed while it was read', 'refused');
  if (reader) {
    try {
      let buffer = new ArrayBuffer(Math.min(Connection.sliceSize, size));
      for (let done = 0; done < size;) {
        const piece = Math.min(buffer.byteLength, size - done);
        let filled = 0;
        while (filled < piece) {
          const { value, done: ended } = await reader.read(new Uint8Array(buffer, filled, piece - filled));
          if (ended) throw changed();
          buffer = value.buffer;
          filled += value.byteLength;
        }
        yield new Uint8Array(buffer, 0, piece);
        done += piece;
      }
    } finally {
      reader.cancel().catch(() => {});
    }
    return;
  }
  const reads = [];
  let readAt = 0;
  for (let done = 0; done < size;) {
    while (reads.length < Connection.readAhead && readAt < size) {
      const piece = Math.min(Connection.sliceSize, size - readAt);
      const read = blob.slice(readAt, readAt + piece).arrayBuffer();
      read.catch(() => {});  // one left behind when the upload fails is no further fault
      reads.push({ read, piece });
      readAt += piece;
    }
    const { read, piece } = reads.shift();
    const data = await read;
    if (data.byteLength !== piece) throw changed();
    yield data;
    done += piece;
  }
}

// One connection. Lines of the server come in text messages (binary ones
// when a line is not UTF-8, decoded leniently); commands go out as text
// messages and upload data as binary ones.
export class Connection {
  static sliceSize = 1 << 20;        // bytes read from a file and sent at once
  static maxBuffered = 8 << 20;      // bytes queued in the browser before it waits
  static drainWait = 4;              // ms it waits before it looks again
  static readAhead = 4;              // slices read at once without byte streams
  static maxLine = 8256;

  constructor(url) {
    this.url = url;
    this.lines = [];
    this.waiters = [];
    this.partial = '';
    this.closed = false;
    this.closeText = '';
    this.decoder = new TextDecoder('utf-8');
    this.greeting = new Greeting();
  }

  // Connects and reads the greeting; throws when the server refuses.
  async open() {
    this.ws = new WebSocket(this.url);
    this.ws.binaryType = 'arraybuffer';
    this.ws.onmessage = (event) => {
      const text = typeof event.data === 'string' ? event.data
                                                  : this.decoder.decode(event.data);
      this.received(text);
    };
    this.ws.onclose = (event) => {
      this.closed = true;
      this.closeText = event.reason || String(event.code);
      this.wake();
    };
    await new Promise((resolve, reject) => {
      this.ws.onopen = resolve;
      this.ws.onerror = () => reject(new ProtocolError('cannot connect', 'connection'));
    });
    const reply = await this.readReply((line) => this.greeting.take(line));
    if (!reply.ok) throw new ProtocolError(reply.text, 'refused');
    return this.greeting;
  }

  received(text) {
    this.partial += text;
    let feed;
    while ((feed = this.partial.indexOf('\n')) >= 0) {
      let line = this.partial.slice(0, feed);
      if (line.endsWith('\r')) line = line.slice(0, -1);
      this.lines.push(line);
      this.partial = this.partial.slice(feed + 1);
    }
    if (this.partial.length > Connection.maxLine) {
      this.partial = '';
      this.fail('the server sent a line that is too long');
    }
    this.wake();
  }

  fail(text) {
    this.closed = true;
    this.closeText = text;
    try { this.ws.close(); } catch (e) { /* already closed */ }
    this.wake();
  }

  wake() {
    const waiters = this.waiters;
    this.waiters = [];
    for (const w of waiters) w();
  }

  async readLine() {
    for (;;) {
      if (this.lines.length > 0) return this.lines.shift();
      if (this.closed) throw new ProtocolError('connection lost: ' + this.closeText, 'connection');
      await new Promise((resolve) => this.waiters.push(resolve));
    }
  }

  // The lines up to the final reply; each informational line goes to onLine.
  async readReply(onLine) {
    for (;;) {
      const line = await this.readLine();
      const reply = finalReply(line);
      if (reply) return reply;
      if (onLine) onLine(line);
    }
  }

  sendLine(line) {
    if (this.closed) throw new ProtocolError('connection lost: ' + this.closeText, 'connection');
    this.ws.send(line + '\n');
  }

  async command(line, onLine) {
    this.sendLine(line);
    return this.readReply(onLine);
  }

  // Throws the ERR reply's text.
  async require(line, onLine) {
    const reply = await this.command(line, onLine);
    if (!reply.ok) throw new ProtocolError(reply.text, 'refused');
    return reply;
  }

  // Sends size bytes of blob from offset on, a message per slice, waiting
  // while the browser holds more than maxBuffered unsent bytes.
  // progress(n) is told of the bytes that left the browser.
  async sendBlob(blob, offset, size, progress) {
    let handed = 0;
    const start = this.ws.bufferedAmount;
    for await (const data of slices(blob.slice(offset, offset + size), size)) {
      while (this.ws.bufferedAmount > Connection.maxBuffered) {
        if (this.closed) break;
        progress(handed - Math.max(0, this.ws.bufferedAmount - start));
        await new Promise((resolve) => setTimeout(resolve, Connection.drainWait));
      }
      if (this.closed) throw new ProtocolError('connection lost: ' + this.closeText, 'connection');
      this.ws.send(data);  // copies the bytes: the slice's buffer may be used again
      handed += data.byteLength;
    }
    progress(handed - Math.max(0, this.ws.bufferedAmount - start));
  }

  close() {
    this.closed = true;
    try { this.ws.close(1000); } catch (e) { /* already closed */ }
  }
}
