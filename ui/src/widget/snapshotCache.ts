// Still snapshots of cameras, kept as posters under page-local URLs.
import { createContext, useCallback, useContext, useSyncExternalStore } from "react";
import type { Bootstrap } from "../bridge";
import { errorText, frontLog } from "../frontlog";

export const SNAPSHOT_LIMIT = 16;
export const SNAPSHOT_FRESH_MS = 30_000;
export const SNAPSHOT_FAILURE_PAUSE_MS = 60_000;
export const SNAPSHOT_WAIT_MS = 1_500;

export interface SnapshotDeps {
  fetch(url: string, init: { signal: AbortSignal }): Promise<Response>;
  now(): number;
  createUrl(blob: Blob): string;
  releaseUrl(url: string): void;
}

// Globals are looked up at each call so that tests may replace them.
const pageDeps: SnapshotDeps = {
  fetch: (url, init) => fetch(url, init),
  now: () => Date.now(),
  createUrl: (blob) => URL.createObjectURL(blob),
  releaseUrl: (url) => URL.revokeObjectURL(url),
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
      for (const entry of this.entries.values()) this.deps.releaseUrl(entry.url);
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
      const blob = await reply.blob();
      if (this.key !== key) return;
      this.store(camera, blob, start);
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

  private store(camera: number, blob: Blob, start: number): void {
    const { now } = this.deps;
    const old = this.entries.get(camera);
    if (old) {
      this.deps.releaseUrl(old.url);
      this.entries.delete(camera);
    }
    this.entries.set(camera, { url: this.deps.createUrl(blob), storedAt: now() });
    this.failures.delete(camera);
    frontLog("info", `кадр камеры ${camera}: ${Math.round(blob.size / 1024)} КБ за ${now() - start} мс`);
    const evicted: number[] = [];
    while (this.entries.size > SNAPSHOT_LIMIT) {
      const [oldest, entry] = this.entries.entries().next().value as [number, Entry];
      if (oldest === camera) break;
      this.deps.releaseUrl(entry.url);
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
