// Boot records and a stand-in for the server's snapshot endpoint, shared by the widget tests.
import { act } from "@testing-library/react";
import { vi } from "vitest";
import type { Bootstrap, Config } from "../bridge";
import type { FakeProgram } from "./fakeProgram";
import { SnapshotCache } from "../widget/snapshotCache";

export function config(patch: Partial<Config> = {}): Config {
  return {
    server: { host: "10.0.0.5", port: 9786, protocol: "http", login: "admin", password: "pw" },
    camera: 2,
    stream: "sub",
    opacity: 80,
    frameIntervalMs: 1000,
    window: { x: 80, y: 80, width: 480, height: 270 },
    settingsWindow: null,
    cycle: { enabled: false, cameras: [], periodSecs: 10 },
    detection: { motion: false, people: false, transport: false, sound: false },
    connected: true,
    showCameraState: false,
    rtsp: false,
    logging: true,
    ...patch,
  };
}

export function boot(c: Config = config(), patch: Partial<Bootstrap> = {}): Bootstrap {
  const configured = c.server.host.trim() !== "" && c.server.login.trim() !== "";
  return {
    config: c,
    configPath: "/cfg/tivra-kelm.json",
    logPath: "/cfg/tivra-kelm.log",
    origin: `${c.server.protocol}://${c.server.host}:${c.server.port}`,
    authQuery: `login=${c.server.login}&password=${c.server.password}`,
    configured,
    platform: "linux",
    nativeVideo: true,
    unreadableConfigKeptAs: null,
    ...patch,
  };
}

// The page log entries without their time stamp.
export const logs = (p: FakeProgram) =>
  p.calls("log_front").map((a) => `${a.level} ${String(a.message).replace(/^\+\d+\.\ds /, "")}`);

// Runs fake timers forward, letting replies and effects settle on the way.
export async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

export const flush = () => advance(0);

interface PendingSnapshot {
  url: string;
  aborted: boolean;
  reply(status?: number, type?: string | null, bytes?: number): void;
  fail(error: unknown): void;
}

// A snapshot endpoint whose replies the test gives by hand (or that answers every request at
// once with a picture), and a cache that uses it.
export function snapshotServer({ auto = false } = {}) {
  const requests: PendingSnapshot[] = [];
  let made = 0;
  const fetch = (url: string, init: { signal: AbortSignal }) =>
    new Promise<Response>((resolve, reject) => {
      const pending: PendingSnapshot = {
        url,
        aborted: false,
        reply(status = 200, type = "image/jpeg", bytes = 2048) {
          const headers = new Headers();
          if (type !== null) headers.set("content-type", type);
          resolve({
            ok: status >= 200 && status < 300,
            status,
            headers,
            arrayBuffer: async () => new ArrayBuffer(bytes),
          } as unknown as Response);
        },
        fail: reject,
      };
      init.signal.addEventListener("abort", () => {
        pending.aborted = true;
        reject(new DOMException("The operation was aborted.", "AbortError"));
      });
      requests.push(pending);
      if (auto) pending.reply();
    });
  const cache = new SnapshotCache({
    fetch,
    createUrl: (type) => `data:${type};base64,${++made}`,
  });
  // The cameras of the requests made so far, in order.
  const cameras = () => requests.map((r) => Number(/\/cameras\/(\d+)\//.exec(r.url)![1]));
  return { cache, requests, cameras };
}
