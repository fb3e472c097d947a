// Reading the program's candidate pages straight into the row store's
// columns: the reply's JSON text is read once, key by key, and no object is
// made for a row. The reading is as strict as JSON itself (a text JSON.parse
// refuses is refused here) and as the row's shape: the keys every page reads
// must be there with their types, the others pass as they came.
import { fail } from "../decode";
import { F, NAME, NOT_EXACT, RowStore, Stage, TEXT, flat } from "./rowStore";

// The extensions of camera RAW files.
const RAW_TAILS = new Set(["nef", "nrw", "arw", "cr2", "cr3", "dng", "raf", "orf", "rw2", "pef", "srw"]);

// The row's keys in the order the program writes them, and how each is held.
const enum Kind {
  Text,
  Intern,
  Number,
  Bool,
  Folders,
  Record,
}
interface Key {
  name: string;
  kind: Kind;
  /** The text column, number column or flag the value goes to. */
  slot: number;
  required: boolean;
  /** physical_start and modified may be null: the flags that say the key was there, and that it held a text. */
  nullable?: { set: number; text: number };
}
const KEYS: readonly Key[] = [
  { name: "id", kind: Kind.Text, slot: TEXT.id, required: true },
  { name: "name", kind: Kind.Text, slot: TEXT.name, required: true },
  { name: "path", kind: Kind.Text, slot: TEXT.path, required: true },
  { name: "kind", kind: Kind.Intern, slot: 0, required: true },
  { name: "size", kind: Kind.Number, slot: 0, required: true },
  { name: "offset", kind: Kind.Number, slot: 1, required: false },
  { name: "physical_start", kind: Kind.Number, slot: 2, required: false, nullable: { set: F.startSet, text: F.startText } },
  { name: "physical_view", kind: Kind.Intern, slot: 4, required: false },
  { name: "physical_contiguous", kind: Kind.Bool, slot: F.contiguous, required: false },
  { name: "metadata_suspect", kind: Kind.Bool, slot: F.suspect, required: false },
  { name: "created", kind: Kind.Text, slot: TEXT.created, required: false },
  { name: "modified", kind: Kind.Text, slot: TEXT.modified, required: false, nullable: { set: F.modifiedSet, text: F.modifiedText } },
  { name: "photo", kind: Kind.Record, slot: 0, required: false },
  { name: "status", kind: Kind.Intern, slot: 1, required: true },
  { name: "detail", kind: Kind.Intern, slot: 2, required: false },
  { name: "deletion", kind: Kind.Intern, slot: 3, required: true },
  { name: "recoverable", kind: Kind.Bool, slot: F.recoverable, required: true },
  { name: "integrity_only", kind: Kind.Bool, slot: F.integrityOnly, required: false },
  { name: "folders", kind: Kind.Folders, slot: 0, required: true },
  { name: "path_uncertain", kind: Kind.Bool, slot: F.uncertain, required: false },
  { name: "directory", kind: Kind.Bool, slot: F.directory, required: true },
  { name: "journal_name", kind: Kind.Record, slot: 1, required: false },
  { name: "generated_name", kind: Kind.Bool, slot: F.generated, required: false },
];
const PATTERNS = KEYS.map((k) => `"${k.name}":`);
const BY_NAME = new Map(KEYS.map((k, i) => [k.name, i]));
const FOLDERS = BY_NAME.get("folders")!;
const REQUIRED = KEYS.reduce((m, k, i) => (k.required ? m | (1 << i) : m), 0);
// The flag that says an optional boolean was there.
const SET: Record<number, number> = {
  [F.contiguous]: F.contiguousSet,
  [F.suspect]: F.suspectSet,
  [F.integrityOnly]: F.integritySet,
  [F.uncertain]: F.uncertainSet,
  [F.generated]: F.generatedSet,
};
const NUMBER_SET = [0, F.offset, F.startSet];
const CONTROL = /[\u0000-\u001f]/;
const JSON_NUMBER = /^-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?$/;

class Reader {
  p = 0;
  /** The first backslash at or after the reading place: strings before it hold no escape. */
  private bs: number;
  /** The text holds control characters, which JSON allows only between tokens: strings are then read one character at a time. */
  private readonly checked: boolean;
  // Per key, the last value's literal and what it was read as: rows of one
  // folder or state repeat them, and an equal literal is the same value.
  private readonly lastRaw: string[] = KEYS.map(() => "\u0000");
  private readonly lastId: number[] = KEYS.map(() => 0);

  constructor(
    readonly t: string,
    readonly store: RowStore,
  ) {
    this.bs = this.nextBackslash(0);
    this.checked = CONTROL.test(t);
  }

  private nextBackslash(from: number): number {
    const at = this.t.indexOf("\\", from);
    return at < 0 ? Infinity : at;
  }

  ws(): void {
    const t = this.t;
    for (;;) {
      const c = t.charCodeAt(this.p);
      if (c !== 32 && c !== 10 && c !== 13 && c !== 9) return;
      this.p += 1;
    }
  }

  expect(c: number): void {
    this.ws();
    if (this.t.charCodeAt(this.p) !== c) fail();
    this.p += 1;
  }

  /** Reads "," (true) or the closing CLOSE (false). */
  more(close: number): boolean {
    this.ws();
    const c = this.t.charCodeAt(this.p);
    this.p += 1;
    if (c === 44) return true;
    if (c === close) return false;
    return fail();
  }

  /** A string at the reading place (after white space), decoded. */
  string(): string {
    this.ws();
    const t = this.t;
    if (t.charCodeAt(this.p) !== 34) fail();
    const s = this.p + 1;
    const e = t.indexOf('"', s);
    if (e < 0) fail();
    if (e < this.bs) {
      if (this.checked) this.plain(s, e);
      this.p = e + 1;
      return t.substring(s, e);
    }
    return this.escaped(s);
  }

  /** Refuses a control character in t[s..e). */
  private plain(s: number, e: number): void {
    const t = this.t;
    for (let i = s; i < e; i++) if (t.charCodeAt(i) < 32) fail();
  }

  private escaped(s: number): string {
    const t = this.t;
    let out = "";
    let at = s;
    for (;;) {
      const q = t.indexOf('"', at);
      if (q < 0) fail();
      const b = this.bs;
      // A backslash before this string lay outside every string: not JSON.
      if (b < at) fail();
      if (b > q) {
        if (this.checked) this.plain(at, q);
        this.p = q + 1;
        return out + t.substring(at, q);
      }
      if (this.checked) this.plain(at, b);
      out += t.substring(at, b);
      const c = t.charCodeAt(b + 1);
      at = b + 2;
      switch (c) {
        case 34:
          out += '"';
          break;
        case 92:
          out += "\\";
          break;
        case 47:
          out += "/";
          break;
        case 98:
          out += "\b";
          break;
        case 102:
          out += "\f";
          break;
        case 110:
          out += "\n";
          break;
        case 114:
          out += "\r";
          break;
        case 116:
          out += "\t";
          break;
        case 117: {
          const hex = t.substring(b + 2, b + 6);
          if (!/^[0-9a-fA-F]{4}$/.test(hex)) fail();
          out += String.fromCharCode(parseInt(hex, 16));
          at = b + 6;
          break;
        }
        default:
          fail();
      }
      this.bs = this.nextBackslash(at);
    }
  }

  /** The value key K read last, when its literal comes again (read past), else -1. */
  private again(k: number): number {
    this.ws();
    const raw = this.lastRaw[k];
    if (!this.t.startsWith(raw, this.p)) return -1;
    this.p += raw.length;
    if (this.bs < this.p) this.bs = this.nextBackslash(this.p);
    return this.lastId[k];
  }

  /** Key K's value ID, read from its literal at S up to the reading place. */
  private remember(k: number, s: number, id: number): number {
    this.lastRaw[k] = this.t.substring(s, this.p);
    return (this.lastId[k] = id);
  }

  /** A repeated text's id: the last literal of key K again is its id again. */
  interned(k: number): number {
    const known = this.again(k);
    if (known >= 0) return known;
    const s = this.p;
    return this.remember(k, s, this.store.texts.id(flat(this.string())));
  }

  bool(): boolean {
    this.ws();
    const t = this.t;
    const p = this.p;
    if (t.startsWith("true", p)) {
      this.p = p + 4;
      return true;
    }
    if (t.startsWith("false", p)) {
      this.p = p + 5;
      return false;
    }
    return fail();
  }

  /** Whether `null` is next (read when it is). */
  isNull(): boolean {
    this.ws();
    if (!this.t.startsWith("null", this.p)) return false;
    this.p += 4;
    return true;
  }

  /** The next value's first character. */
  peek(): number {
    this.ws();
    return this.t.charCodeAt(this.p);
  }

  /** Any JSON value, as JSON.parse reads it. */
  value(): unknown {
    this.ws();
    const t = this.t;
    const s = this.p;
    const c = t.charCodeAt(s);
    if (c === 34) return flat(this.string());
    if (c === 123 || c === 91) {
      // The value's end: brackets counted outside strings.
      let depth = 0;
      for (;;) {
        const ch = t.charCodeAt(this.p);
        if (Number.isNaN(ch)) fail();
        if (ch === 34) {
          this.string();
          continue;
        }
        this.p += 1;
        if (ch === 123 || ch === 91) depth += 1;
        else if (ch === 125 || ch === 93) {
          depth -= 1;
          if (depth === 0) break;
        }
      }
    } else {
      while (this.p < t.length && !",}] \t\n\r".includes(t[this.p])) this.p += 1;
      if (this.p === s) fail();
    }
    try {
      return JSON.parse(t.substring(s, this.p));
    } catch {
      return fail();
    }
  }

  /** A JSON number. */
  number(): number {
    this.ws();
    const t = this.t;
    const s = this.p;
    while (this.p < t.length && "-+.0123456789eE".includes(t[this.p])) this.p += 1;
    const text = t.substring(s, this.p);
    if (!JSON_NUMBER.test(text)) fail();
    return Number(text);
  }

  /** A decimal text of at most 15 digits without a leading zero as its number, else NOT_EXACT. */
  private digits(text: string): number {
    const n = text.length;
    if (n === 0 || n > 15 || (n > 1 && text.charCodeAt(0) === 48)) return NOT_EXACT;
    let v = 0;
    for (let i = 0; i < n; i++) {
      const c = text.charCodeAt(i) - 48;
      if (c < 0 || c > 9) return NOT_EXACT;
      v = v * 10 + c;
    }
    return v;
  }

  private lastTail = "\u0000";
  private lastTailId = 0;
  private lastTailClass = 0;

  /** The row's extension and what its name ends in, from the text after the name's last ".". */
  private nameEnd(at: number, name: string): void {
    const store = this.store;
    const dot = name.lastIndexOf(".");
    const n = name.length;
    if (dot < 0 || dot === n - 1) {
      store.ext[at] = this.dash();
      store.nameClass[at] = 0;
      return;
    }
    // Rows of one kind repeat their extension: the last one is looked at first.
    const last = this.lastTail;
    let id: number;
    let cls: number;
    if (n - dot - 1 === last.length && name.endsWith(last)) {
      id = this.lastTailId;
      cls = this.lastTailClass;
    } else {
      const tail = name.slice(dot + 1);
      const lower = tail.toLowerCase();
      id = store.texts.id(flat(lower));
      cls = RAW_TAILS.has(lower) ? NAME.raw | NAME.rawFile : lower === "jpg" || lower === "jpeg" ? NAME.jpeg : 0;
      if (lower === "partial") {
        const before = name.lastIndexOf(".", dot - 1);
        if (before >= 0 && RAW_TAILS.has(name.slice(before + 1, dot).toLowerCase())) cls = NAME.rawFile;
      }
      if (lower !== "partial") {
        this.lastTail = tail;
        this.lastTailId = id;
        this.lastTailClass = cls;
      }
    }
    // The extension is the text after a "." that is not its component's first character.
    const cut = Math.max(name.lastIndexOf("\\"), name.lastIndexOf("/"));
    store.ext[at] = dot <= cut + 1 ? this.dash() : id;
    store.nameClass[at] = cls;
  }

  private dashId = -1;
  private dash(): number {
    if (this.dashId < 0) this.dashId = this.store.texts.id("-");
    return this.dashId;
  }

  /** One row object into the stage. */
  row(stage: Stage): void {
    const store = this.store;
    const t = this.t;
    this.expect(123);
    const at = stage.next();
    let flags = 0;
    let seen = 0;
    let want = 0;
    this.ws();
    if (t.charCodeAt(this.p) === 125) fail();
    do {
      this.ws();
      let k: number;
      let name: string;
      if (want < KEYS.length && t.startsWith(PATTERNS[want], this.p)) {
        k = want;
        name = KEYS[k].name;
        this.p += PATTERNS[k].length;
      } else {
        name = this.string();
        this.expect(58);
        k = BY_NAME.get(name) ?? -1;
      }
      if (k < 0) {
        // A key the page does not read: kept as it came.
        (stage.oddOf(at).other ??= {})[name] = this.value();
        continue;
      }
      want = k + 1;
      seen |= 1 << k;
      const key = KEYS[k];
      const c = this.peek();
      if (key.nullable && c === 110 && this.isNull()) {
        flags = (flags | key.nullable.set) & ~key.nullable.text & ~(key.slot === TEXT.modified ? F.modifiedOdd : 0);
        continue;
      }
      switch (key.kind) {
        case Kind.Text:
          if (c === 34) {
            const text = this.string();
            stage.setText(key.slot, text);
            if (key.slot === TEXT.name) this.nameEnd(at, text);
            else if (key.slot === TEXT.created) flags |= F.created;
            else if (key.slot === TEXT.modified) flags = (flags & ~F.modifiedOdd) | F.modifiedSet | F.modifiedText | (store.keyModified(at, text) ? 0 : F.modifiedOdd);
            continue;
          }
          break;
        case Kind.Intern:
          if (c === 34) {
            const id = this.interned(k);
            if (key.slot === 0) store.kind[at] = id;
            else if (key.slot === 1) store.status[at] = id;
            else if (key.slot === 2) (store.detail[at] = id), (flags |= F.detail);
            else if (key.slot === 3) store.deletion[at] = id;
            else (store.view[at] = id), (flags |= F.view);
            continue;
          }
          break;
        case Kind.Number:
          if (c === 34) {
            const text = this.string();
            const v = text === "" && key.slot === 1 ? Number.NaN : this.digits(text);
            const column = key.slot === 0 ? store.size : key.slot === 1 ? store.offset : store.start;
            column[at] = v;
            if (v === NOT_EXACT) {
              const o = stage.oddOf(at);
              if (key.slot === 0) o.size = flat(text);
              else if (key.slot === 1) o.offset = flat(text);
              else o.start = flat(text);
            }
            flags |= NUMBER_SET[key.slot];
            if (key.slot === 2) flags |= F.startText;
            continue;
          }
          break;
        case Kind.Bool:
          if (c === 116 || c === 102) {
            const on = this.bool();
            flags = on ? flags | key.slot : flags & ~key.slot;
            const set = SET[key.slot];
            if (set !== undefined) flags |= set;
            continue;
          }
          break;
        case Kind.Folders:
          if (c === 91) {
            store.folder[at] = this.folders();
            continue;
          }
          break;
        case Kind.Record: {
          const v = this.value();
          if (key.slot === 0) stage.oddOf(at).photo = v;
          else stage.oddOf(at).journal = v;
          continue;
        }
      }
      // A known key whose value has another type than the page reads.
      if (key.required) fail();
      seen &= ~(1 << k);
      (stage.oddOf(at).other ??= {})[name] = this.value();
    } while (this.more(125));
    if ((seen & REQUIRED) !== REQUIRED) fail();
    // A row without a modified text (none, null, or one of another type) has the empty key.
    if (!(flags & F.modifiedText)) store.keyModified(at, null);
    store.flags[at] = flags;
  }

  /** A list of folder names, as its folder node. */
  private folders(): number {
    const k = FOLDERS;
    const known = this.again(k);
    if (known >= 0) return known;
    const s = this.p;
    const store = this.store;
    this.expect(91);
    let node = 0;
    if (this.peek() === 93) this.p += 1;
    else
      do {
        if (this.peek() !== 34) fail();
        node = store.folderTable.child(node, store.texts.id(flat(this.string())));
      } while (this.more(93));
    return this.remember(k, s, node);
  }

  /** The end of the text: white space only. */
  end(): void {
    this.ws();
    if (this.p !== this.t.length) fail();
  }
}

/** A page of `list_candidates`: its rows, staged in STORE (committed by the caller). */
export function decodeRowPage(text: string, store: RowStore): Stage {
  const r = new Reader(text, store);
  const stage = new Stage(store);
  r.expect(91);
  if (r.peek() === 93) r.p += 1;
  else
    do r.row(stage);
    while (r.more(93));
  r.end();
  return stage;
}

/** A reply of `list_candidate_updates`: the revision, and the changed rows staged with their indices. */
export function decodeRowChanges(text: string, store: RowStore): { revision: number; indices: number[]; stage: Stage } {
  const r = new Reader(text, store);
  const stage = new Stage(store);
  const indices: number[] = [];
  r.expect(91);
  const revision = r.number();
  r.expect(44);
  r.expect(91);
  if (r.peek() === 93) r.p += 1;
  else
    do {
      r.expect(91);
      indices.push(r.number());
      r.expect(44);
      r.row(stage);
      r.expect(93);
    } while (r.more(93));
  r.expect(93);
  r.end();
  return { revision, indices, stage };
}


