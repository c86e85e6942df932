// Events from the program. The program calls window.__TIVRA_KELM__.dispatch(name, payload);
// the listeners kept here receive the payload.
import type { Bootstrap, DetectionStatus, StreamStatus, StreamStatusText } from "./types";

type Listener = (payload: unknown) => void;
export type Unlisten = () => void;

const listeners = new Map<string, Set<Listener>>();

export function dispatch(name: string, payload?: unknown): void {
  const set = listeners.get(name);
  if (!set) return;
  for (const listener of [...set]) {
    try {
      listener(payload);
    } catch (e) {
      // The program's script call would swallow it; let the page's error hook see it instead.
      setTimeout(() => {
        throw e;
      });
    }
  }
}

declare global {
  interface Window {
    __TIVRA_KELM__?: { dispatch: typeof dispatch };
  }
}

window.__TIVRA_KELM__ = { dispatch };

// Subscribes to one event by name. Resolves to the unsubscribe operation, which may be
// called more than once.
export function listen(name: string, listener: Listener): Promise<Unlisten> {
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  // A wrapper of its own, so the same callback may be subscribed twice.
  const entry: Listener = (payload) => listener(payload);
  set.add(entry);
  return Promise.resolve(() => {
    set.delete(entry);
  });
}

export const onConfigUpdated = (cb: (b: Bootstrap) => void) =>
  listen("config-updated", (p) => cb(p as Bootstrap));
export const onSettingsShown = (cb: () => void) => listen("settings-shown", () => cb());
export const onDetectionStatus = (cb: (s: DetectionStatus) => void) =>
  listen("detection-status", (p) => cb(p as DetectionStatus));
export const onCameraState = (cb: (text: string) => void) =>
  listen("camera-state", (p) => cb(p as string));
export const onWidgetVisible = (cb: (visible: boolean) => void) =>
  listen("widget-visible", (p) => cb(p as boolean));
// The program restored the maximized widget itself (its monitor went away).
export const onWidgetMaximized = (cb: (maximized: boolean) => void) =>
  listen("widget-maximized", (p) => cb(p as boolean));
export const onMouseOver = (cb: (over: boolean) => void) =>
  listen("mouse-over", (p) => cb(p as boolean));
export const onHoverSuppress = (cb: () => void) => listen("hover-suppress", () => cb());
export const onOpacityPreview = (cb: (percent: number) => void) =>
  listen("opacity-preview", (p) => cb(p as number));
export const onAuthFailed = (cb: (rejected: boolean) => void) =>
  listen("auth-failed", (p) => cb(p as boolean));
export const onDetectionAlert = (cb: (alert: boolean) => void) =>
  listen("detection-alert", (p) => cb(p as boolean));

// Hands on the status text only of payloads whose "seq" grows, per subscription.
export function onStreamStatus(cb: (status: StreamStatusText) => void): Promise<Unlisten> {
  let last = 0;
  return listen("stream-status", (p) => {
    const { status, seq } = p as StreamStatus;
    if (!(seq > last)) return;
    last = seq;
    cb(status);
  });
}

// Subscription from an effect: the unsubscribe arrives later than the clean-up may run.
export function subscribe(pending: Promise<Unlisten>): () => void {
  let done = false;
  let unlisten: Unlisten | undefined;
  pending.then((u) => {
    if (done) u();
    else unlisten = u;
  });
  return () => {
    done = true;
    unlisten?.();
  };
}
