// A stand-in for the program behind the page's channel: answers commands and page
// operations from handlers and records every message.
import { setTransport, type Channel } from "../bridge";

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

// A handler's return value is the reply; a throw or rejection is the error text.
export function fakeProgram(handlers: Record<string, Handler> = {}): FakeProgram {
  const sent: Sent[] = [];
  setTransport({
    async post(channel, message) {
      const m = message as { cmd?: string; op?: string; args: Record<string, unknown> };
      const name = (channel === "invoke" ? m.cmd : m.op) ?? "";
      sent.push({ channel, name, args: m.args });
      // Replies are the envelope's JSON text, as the program sends them.
      const handler = handlers[name];
      if (!handler) return JSON.stringify({ error: `no handler for ${name}` });
      try {
        const value = await handler(m.args);
        return JSON.stringify({ ok: value === undefined ? null : value });
      } catch (e) {
        return JSON.stringify({ error: String(e) });
      }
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
