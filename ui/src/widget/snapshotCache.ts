// Still snapshots of cameras, kept as posters under page-local URLs.
import { createContext, useCallback, useContext, useSyncExternalStore } from "react";
import type { Bootstrap } from "../bridge";
import { errorText, frontLog } from "../frontlog";
import { dataUrl } from "./dataUrl";

export const SNAPSHOT_LIMIT = 16;
export const SNAPSHOT_FRESH_MS = 30_000;
export const SNAPSHOT_FAILURE_PAUSE_MS = 60_000;
export const SNAPSHOT_WAIT_MS = 1_500;

export interface SnapshotDeps {
  fetch(url: string, init: { signal: AbortSignal }): Promise<Response>;
  now(): number;
  // The page-local URL of a picture's bytes.
  createUrl(type: string, bytes: Uint8Array): string;
}

// Globals are looked up at each call so that tests may replace them.
const pageDeps: SnapshotDeps = {
  fetch: (url, init) => fetch(url, init),
  now: () => Date.now(),
  createUrl: dataUrl,
};

export function snapshotUrl(b: Bootstrap, camera: number): string {
  return `${b.origin}/cameras/${camera}/image?${b.authQuery}&stream=sub`;
}

const keyOf = (b: Bootstrap) => `${b.origin}|${b.authQuery}`;

interface Entry {
  url: string;
  storedAt: number;
}

// Told with the cameras whose entries went away since the last call.
export type SnapshotListener = (evicted: number[]) => void;

export class SnapshotCache {
  private key = "";
  // A Map keeps insertion order: the oldest stored entry comes first.
  private entries = new Map<number, Entry>();
  private failures = new Map<number, number>();
  private inFlight = new Map<number, AbortController>();
  private listeners = new Set<SnapshotListener>();
  private deps: SnapshotDeps;

  constructor(deps: Partial<SnapshotDeps> = {}) {
    this.deps = { ...pageDeps, ...deps };
  }

  urlOf(camera: number): string | null {
    return this.entries.get(camera)?.url ?? null;
  }

  subscribe(listener: SnapshotListener): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  abortOthers(camera: number): void {
    for (const [id, controller] of this.inFlight) if (id !== camera) controller.abort();
  }

  // Brings the camera's snapshot into the cache when it is missing or stale; never rejects.
  async fetch(b: Bootstrap, camera: number): Promise<void> {
    const { now } = this.deps;
    const key = keyOf(b);
    if (key !== this.key) {
      // Requests of the old details run on, but their results are void.
      const dropped = [...this.entries.keys()];
      this.entries.clear();
      this.failures.clear();
      this.inFlight.clear();
      this.key = key;
      if (dropped.length > 0) this.tell(dropped);
    }
    const entry = this.entries.get(camera);
    if (entry && now() - entry.storedAt < SNAPSHOT_FRESH_MS) return;
    if (this.inFlight.has(camera)) return;
    const failedAt = this.failures.get(camera);
    if (failedAt !== undefined && now() - failedAt < SNAPSHOT_FAILURE_PAUSE_MS) return;

    const controller = new AbortController();
    this.inFlight.set(camera, controller);
    const start = now();
    frontLog("info", `кадр камеры ${camera}: запрашиваю`);
    try {
      const reply = await this.deps.fetch(snapshotUrl(b, camera), { signal: controller.signal });
      if (!reply.ok) throw new Error(`код ${reply.status}`);
      const type = reply.headers.get("content-type");
      if (!type || !type.startsWith("image/")) throw new Error(`ответ не картинка (${type || "без типа"})`);
      const bytes = new Uint8Array(await reply.arrayBuffer());
      if (this.key !== key) return;
      this.store(camera, this.deps.createUrl(type, bytes), bytes.length, start);
    } catch (e) {
      if (controller.signal.aborted || (e instanceof DOMException && e.name === "AbortError")) {
        frontLog("info", `кадр камеры ${camera}: запрос снят через ${now() - start} мс`);
      } else if (this.key === key) {
        // A failure under details that were replaced meanwhile says nothing about the new ones.
        this.failures.set(camera, now());
        frontLog("error", `кадр камеры ${camera} не пришёл: ${errorText(e)}`);
      }
    } finally {
      if (this.inFlight.get(camera) === controller) this.inFlight.delete(camera);
    }
  }

  // Waits for fetch at most SNAPSHOT_WAIT_MS; the fetch itself goes on after that.
  fetchWithLimit(b: Bootstrap, camera: number): Promise<void> {
    return new Promise((resolve) => {
      const timer = setTimeout(resolve, SNAPSHOT_WAIT_MS);
      void this.fetch(b, camera).then(() => {
        clearTimeout(timer);
        resolve();
      });
    });
  }

  private store(camera: number, url: string, size: number, start: number): void {
    const { now } = this.deps;
    // Stored anew, the entry moves to the end of the order.
    this.entries.delete(camera);
    this.entries.set(camera, { url, storedAt: now() });
    this.failures.delete(camera);
    frontLog("info", `кадр камеры ${camera}: ${Math.round(size / 1024)} КБ за ${now() - start} мс`);
    const evicted: number[] = [];
    while (this.entries.size > SNAPSHOT_LIMIT) {
      const oldest = this.entries.keys().next().value as number;
      if (oldest === camera) break;
      this.entries.delete(oldest);
      evicted.push(oldest);
    }
    this.tell(evicted);
  }

  private tell(evicted: number[]): void {
    for (const listener of [...this.listeners]) listener(evicted);
  }
}

// One cache for the whole page; tests provide their own.
export const SnapshotCacheContext = createContext(new SnapshotCache());

export function useSnapshotCache(): SnapshotCache {
  return useContext(SnapshotCacheContext);
}

// The camera's page-local snapshot URL, re-read whenever the cache changes.
export function useSnapshotUrl(camera: number | null): string | null {
  const cache = useSnapshotCache();
  const subscribe = useCallback((changed: () => void) => cache.subscribe(() => changed()), [cache]);
  return useSyncExternalStore(subscribe, () => (camera === null ? null : cache.urlOf(camera)));
}
