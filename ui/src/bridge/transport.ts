// The one place that touches the web engine's message handlers. Tests swap it for a fake.

export type Channel = "invoke" | "shell";

export interface Transport {
  // Posts the message and resolves to the program's envelope, {"ok": value} or {"error": text},
  // as its JSON text.
  post(channel: Channel, message: unknown): Promise<unknown>;
}

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Partial<Record<Channel, MessageHandler>> };
  }
}

const webkitTransport: Transport = {
  post(channel, message) {
    const handler = window.webkit?.messageHandlers?.[channel];
    if (!handler) return Promise.reject(new Error(`no native channel "${channel}"`));
    // As JSON text: the engine's conversion of an object of thousands of items takes seconds.
    return handler.postMessage(JSON.stringify(message));
  },
};

let current: Transport = webkitTransport;

export function transport(): Transport {
  return current;
}

// Replaces the transport; passing nothing restores the web engine's.
export function setTransport(next?: Transport): void {
  current = next ?? webkitTransport;
}

// Sends one message and unwraps the envelope: the value on success, a rejection with the
// error text otherwise.
export async function send(channel: Channel, message: unknown): Promise<unknown> {
  let reply = await current.post(channel, message);
  // The program replies with the envelope's JSON text: parsing it here keeps the program's key
  // order, which the web engine's conversion of an object would lose. An object is taken as is.
  if (typeof reply === "string") reply = JSON.parse(reply);
  if (reply !== null && typeof reply === "object") {
    if ("error" in reply) throw String((reply as { error: unknown }).error);
    if ("ok" in reply) return (reply as { ok: unknown }).ok;
  }
  throw new Error(`malformed reply to ${channel}`);
}
