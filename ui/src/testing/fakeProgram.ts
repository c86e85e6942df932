// A stand-in for the program behind the page's channel: answers commands and page
// operations from handlers and records every message.
//
// Page operations are held to the program's real exchanges, recorded through the real page
// and program (tests/program/test_page_ops.py writes recorded/page-ops.json): a request or a
// reply of a form the recording does not hold fails the test at its end.
import { setTransport, type Channel } from "../bridge";
import recording from "./recorded/page-ops.json";

type Handler = (args: Record<string, unknown>) => unknown;

export interface Sent {
  channel: Channel;
  name: string;
  args: Record<string, unknown>;
}

export interface FakeProgram {
  sent: Sent[];
  // Arguments of every call of the command or operation, in order.
  calls(name: string): Record<string, unknown>[];
  names(): string[];
}

export interface Exchange {
  op: string;
  args: Record<string, unknown>;
  reply: { ok: unknown } | { error: string };
}

export const recorded = recording as unknown as Record<string, Exchange[]>;

// The one exchange of `op` in the recorded case.
export function recordedExchange(name: string, op: string): Exchange {
  const found = recorded[name]?.filter((x) => x.op === op) ?? [];
  if (found.length !== 1) throw new Error(`the recording has ${found.length} ${op} in ${JSON.stringify(name)}`);
  return found[0];
}

const kind = (v: unknown) =>
  v === null ? "null" : Array.isArray(v) ? "array" : typeof v === "number" && Number.isInteger(v) ? "integer" : typeof v;

// Whether the value has the form of one of the samples: the same key sets, each value of the
// form of what the samples hold there; an array's elements each of the form of a sample's
// element; a leaf of the same JSON type.
export function fits(value: unknown, samples: unknown[]): boolean {
  if (Array.isArray(value)) {
    const arrays = samples.filter(Array.isArray);
    return arrays.length > 0 && value.every((v) => fits(v, arrays.flat()));
  }
  if (kind(value) === "object") {
    const keys = Object.keys(value as object).sort().join();
    const same = samples.filter(
      (s): s is Record<string, unknown> => kind(s) === "object" && Object.keys(s as object).sort().join() === keys,
    );
    return (
      same.length > 0 &&
      Object.entries(value as Record<string, unknown>).every(([k, v]) => fits(v, same.map((s) => s[k])))
    );
  }
  return samples.some((s) => kind(s) === kind(value));
}

// Every operation may fail: the envelope's error form is the channel's own.
const ANY_ERROR = { error: "" };

function pageOpFaults(op: string, args: unknown, reply: unknown): string[] {
  const exchanges = Object.values(recorded).flat().filter((x) => x.op === op);
  if (exchanges.length === 0) return [`${op}: the program's recording has no such page operation`];
  const faults: string[] = [];
  if (!fits(args, exchanges.map((x) => x.args)))
    faults.push(`${op}: the page sent ${JSON.stringify(args)}, unlike any recorded request`);
  if (!fits(reply, [...exchanges.map((x) => x.reply), ANY_ERROR]))
    faults.push(`${op}: the fake answered ${JSON.stringify(reply)}, unlike any recorded reply`);
  return faults;
}

let faults: string[] = [];

// The contract faults since the last call; the test setup fails a test that left any.
export function takeFaults(): string[] {
  const out = faults;
  faults = [];
  return out;
}

// A handler's return value is the reply; a throw or rejection is the error text.
export function fakeProgram(handlers: Record<string, Handler> = {}): FakeProgram {
  const sent: Sent[] = [];
  setTransport({
    async post(channel, message) {
      const m = message as { cmd?: string; op?: string; args: Record<string, unknown> };
      const name = (channel === "invoke" ? m.cmd : m.op) ?? "";
      sent.push({ channel, name, args: m.args });
      const handler = handlers[name];
      let reply: { ok: unknown } | { error: string };
      if (!handler) reply = { error: `no handler for ${name}` };
      else {
        try {
          const value = await handler(m.args);
          reply = { ok: value === undefined ? null : value };
        } catch (e) {
          reply = { error: String(e) };
        }
      }
      if (channel === "shell") faults.push(...pageOpFaults(name, JSON.parse(JSON.stringify(m.args)), reply));
      // Replies are the envelope's JSON text, as the program sends them.
      return JSON.stringify(reply);
    },
  });
  return {
    sent,
    calls: (name) => sent.filter((s) => s.name === name).map((s) => s.args),
    names: () => sent.map((s) => s.name),
  };
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
