import { act, renderHook } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport, type Bootstrap, type VideoSignal } from "../bridge";
import { deferred, fakeProgram, type Deferred } from "../testing/fakeProgram";
import { advance, boot, config, flush, logs, snapshotServer } from "../testing/widgetFixtures";
import { useCycleRotator, useCycleSignalWatch, type RotatorInputs } from "./cycle";
import { SnapshotCacheContext } from "./snapshotCache";

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  setTransport();
});

const cycling = (cameras: number[], periodSecs = 10, camera = cameras[0]) =>
  boot(config({ camera, cycle: { enabled: true, cameras, periodSecs } }));

// The program: every camera live unless listed; a signal may also be held back by the test.
function program(signals: Record<number, VideoSignal | Deferred<VideoSignal> | "fail"> = {}) {
  return fakeProgram({
    log_front: () => null,
    advance_camera: () => null,
    preload_camera: () => null,
    cancel_preload: () => null,
    camera_signal: ({ camera }) => {
      const s = signals[camera as number];
      if (s === "fail") throw "сервер недоступен";
      if (typeof s === "object") return s.promise;
      return s ?? "live";
    },
  });
}

function mountRotator(inputs: Partial<RotatorInputs> & { bootstrap: Bootstrap | null }, auto = true) {
  const server = snapshotServer({ auto });
  let props: RotatorInputs = { playing: false, paused: false, stream: "sub", lost: new Set(), ...inputs };
  const wrapper = ({ children }: { children: ReactNode }) => (
    <SnapshotCacheContext.Provider value={server.cache}>{children}</SnapshotCacheContext.Provider>
  );
  const hook = renderHook((p: RotatorInputs) => useCycleRotator(p), { initialProps: props, wrapper });
  return {
    server,
    update: async (patch: Partial<RotatorInputs>) => {
      props = { ...props, ...patch };
      hook.rerender(props);
      await flush();
    },
    step: async (d: 1 | -1) => {
      act(() => hook.result.current(d));
      await flush();
    },
  };
}

const advanced = (p: ReturnType<typeof program>) => p.calls("advance_camera").map((a) => a.camera);
const signalled = (p: ReturnType<typeof program>) => p.calls("camera_signal").map((a) => a.camera);
const rotation = (p: ReturnType<typeof program>) => logs(p).filter((l) => l.includes("ротация"));

describe("CycleRotator", () => {
  it("period 10 s with a picture: the pick 6 s after the picture started, the switch at 10 s", async () => {
    const p = program();
    const r = mountRotator({ bootstrap: cycling([1, 2, 3]) });
    await flush();
    expect(p.names().filter((n) => n !== "log_front")).toEqual(["cancel_preload", "advance_camera"]);
    expect(advanced(p)).toEqual([1]);
    expect(r.server.cameras()).toEqual([1]);

    await advance(2_000);
    await r.update({ playing: true });
    await advance(5_999);
    expect(signalled(p)).toEqual([]);
    await advance(1);
    expect(signalled(p)).toEqual([2]);
    expect(p.calls("preload_camera")).toEqual([{ camera: 2, stream: "sub" }]);
    expect(r.server.cameras()).toEqual([1, 2]);
    await advance(3_999);
    expect(advanced(p)).toEqual([1]);
    await advance(1);
    expect(advanced(p)).toEqual([1, 2]);
    // The next round counts from this switch.
    await advance(10_000);
    expect(advanced(p)).toEqual([1, 2, 3]);
    expect(rotation(p)).toEqual([
      "info ротация: до переключения 4 с — выбираю следующую камеру",
      "info ротация: следующая камера 2 — грею поток",
      "info ротация: камера 2 (по периоду, выбор прогрева)",
      "info ротация: до переключения 4 с — выбираю следующую камеру",
      "info ротация: следующая камера 3 — грею поток",
      "info ротация: камера 3 (по периоду, выбор прогрева)",
    ]);
  });

  it("period 3 s: the pick starts at once; a switch before it ended takes the next by list", async () => {
    const slow = deferred<VideoSignal>();
    const p = program({ 2: slow });
    const r = mountRotator({ bootstrap: cycling([1, 2, 3], 3), playing: true });
    await flush();
    expect(signalled(p)).toEqual([2]);
    await advance(3_000);
    expect(advanced(p)).toEqual([1, 2]);
    // The late answer of the cancelled pick warms nothing; the next round's pick warms 3.
    slow.resolve("live");
    await flush();
    expect(p.calls("preload_camera")).toEqual([{ camera: 3, stream: "sub" }]);
    expect(rotation(p)).toContain("info ротация: камера 2 (по периоду, прогрев не решил — следующая по списку)");
    void r;
  });

  it("a start superseded during its snapshot wait switches nothing", async () => {
    const p = program();
    const r = mountRotator({ bootstrap: cycling([1, 2]) }, false);
    await advance(1_000);
    await r.update({ bootstrap: cycling([3, 4]) });
    await advance(1_499);
    expect(advanced(p)).toEqual([]);
    await advance(1);
    expect(advanced(p)).toEqual([3]);
  });

  it("a re-armed pick does not warm the same camera twice, a pause lets it warm again", async () => {
    const p = program();
    const r = mountRotator({ bootstrap: cycling([1, 2, 3]), playing: true });
    await advance(6_000);
    await advance(1_000);
    await r.update({ playing: false }); // re-armed: the switch now 30 s after the start
    await advance(19_000);
    expect(signalled(p)).toEqual([2, 2]);
    expect(p.calls("preload_camera")).toHaveLength(1);
    await r.update({ paused: true });
    await r.update({ paused: false });
    await advance(0);
    expect(signalled(p)).toEqual([2, 2, 2]);
    expect(p.calls("preload_camera")).toHaveLength(2);
    await advance(4_000);
    expect(rotation(p).at(-1)).toBe("info ротация: камера 2 (картинка так и не пошла, выбор прогрева)");
  });

  it("without a picture the switch comes 30 s after the last one", async () => {
    const p = program();
    mountRotator({ bootstrap: cycling([1, 2]) });
    await advance(25_999);
    expect(signalled(p)).toEqual([]);
    await advance(1);
    expect(signalled(p)).toEqual([2]);
    await advance(4_000);
    expect(advanced(p)).toEqual([1, 2]);
    expect(rotation(p).at(-1)).toBe("info ротация: камера 2 (картинка так и не пошла, выбор прогрева)");
  });

  it("with every other camera lost it stays on the current camera", async () => {
    const p = program({ 3: "lost" });
    mountRotator({ bootstrap: cycling([1, 2, 3]), lost: new Set([2]) });
    await advance(30_000);
    expect(signalled(p)).toEqual([3]);
    expect(p.calls("preload_camera")).toEqual([]);
    expect(advanced(p)).toEqual([1, 1]);
    expect(rotation(p)).toEqual([
      "info ротация: до переключения 4 с — выбираю следующую камеру",
      "info ротация: камера 2 без сигнала, пропускаю",
      "info ротация: камера 3 без сигнала, пропускаю",
      "info ротация: живых камер нет — остаюсь на текущей",
      "info ротация: камера 1 (картинка так и не пошла, выбор прогрева)",
    ]);
  });

  it("a failed signal query counts as live", async () => {
    const p = program({ 2: "fail" });
    mountRotator({ bootstrap: cycling([1, 2, 3]) });
    await advance(30_000);
    expect(p.calls("preload_camera")).toEqual([{ camera: 2, stream: "sub" }]);
    expect(logs(p)).toContain("error состояние камеры 2 не пришло: сервер недоступен");
  });

  it("a one-camera list switches to it once and runs no timers", async () => {
    const p = program();
    mountRotator({ bootstrap: cycling([5]) });
    await advance(120_000);
    expect(advanced(p)).toEqual([5]);
    expect(signalled(p)).toEqual([]);
  });

  it("pausing gives up the warmed stream, stops the timers and warms the neighbours nearest first", async () => {
    const p = program();
    const r = mountRotator({ bootstrap: cycling([1, 2, 3, 4, 5], 10, 3) });
    await advance(27_000); // the pick has warmed camera 2
    expect(p.calls("preload_camera")).toHaveLength(1);
    const cancels = p.calls("cancel_preload").length;
    const warmed = vi.spyOn(r.server.cache, "fetchWithLimit");
    await r.update({ paused: true });
    expect(p.calls("cancel_preload")).toHaveLength(cancels + 1);
    await advance(1_000);
    // Around the current camera 3: next, previous, then outward.
    expect(warmed.mock.calls.map(([, camera]) => camera)).toEqual([4, 2, 5, 1]);
    await advance(120_000);
    expect(advanced(p)).toEqual([1]);
    // Resuming re-arms from the last switch, which lies far back: the switch comes at once.
    await r.update({ paused: false });
    await flush();
    expect(advanced(p)).toEqual([1, 2]);
  });

  it("the arrows step over lost cameras, and stay when every other one is lost", async () => {
    const p = program();
    const r = mountRotator({ bootstrap: cycling([1, 2, 3, 4]), lost: new Set([2]) });
    await flush();
    await r.step(1);
    await r.step(-1);
    expect(advanced(p)).toEqual([1, 3, 4]);
    expect(rotation(p)).toEqual([
      "info ротация: камера 3 (вручную, вперёд)",
      "info ротация: камера 4 (вручную, назад)",
    ]);
    await r.update({ lost: new Set([2, 3, 4]) });
    await r.step(1);
    expect(advanced(p)).toEqual([1, 3, 4]);
    expect(rotation(p).at(-1)).toBe("info ротация: живых камер в круге нет — остаюсь на текущей");
  });

  it("stops while the login is rejected and starts again from the first camera", async () => {
    const p = program();
    const b = cycling([1, 2], 10, 2);
    const r = mountRotator({ bootstrap: b });
    await advance(10_000);
    await r.update({ bootstrap: null });
    await advance(120_000);
    expect(advanced(p)).toEqual([1]);
    await r.update({ bootstrap: b });
    expect(advanced(p)).toEqual([1, 1]);
  });

  it("a widget that does not cycle sends cancel_preload at mount and at each pause change", async () => {
    const p = program();
    const r = mountRotator({ bootstrap: boot() });
    await flush();
    await r.update({ paused: true });
    await r.update({ paused: false });
    expect(p.names().filter((n) => n !== "log_front")).toEqual(["cancel_preload", "cancel_preload", "cancel_preload"]);
  });
});

describe("CycleSignalWatch", () => {
  function mountWatch(bootstrap: Bootstrap | null, cameras: number[]) {
    let props = { bootstrap, cameras, stream: "sub" };
    const hook = renderHook((q: typeof props) => useCycleSignalWatch(q.bootstrap, q.cameras, q.stream), {
      initialProps: props,
    });
    return {
      lost: () => [...hook.result.current],
      update: async (patch: Partial<typeof props>) => {
        props = { ...props, ...patch };
        hook.rerender(props);
        await flush();
      },
    };
  }

  it("asks one camera at a time and starts the next pass 60 s after the last one ended", async () => {
    const first = deferred<VideoSignal>();
    const signals: Record<number, VideoSignal | Deferred<VideoSignal> | "fail"> = { 1: first, 2: "lost", 3: "fail" };
    const p = program(signals);
    const w = mountWatch(cycling([1, 2, 3]), [1, 2, 3]);
    await flush();
    expect(signalled(p)).toEqual([1]);
    await advance(5_000);
    first.resolve("live");
    await flush();
    expect(signalled(p)).toEqual([1, 2, 3]);
    expect(w.lost()).toEqual([2]);
    expect(logs(p)).toEqual([
      "error состояние камеры 3 не пришло: сервер недоступен",
      "info камера 2 без сигнала — круг её пропускает",
    ]);

    signals[2] = "live";
    signals[1] = "lost";
    await advance(59_999);
    expect(signalled(p)).toHaveLength(3);
    await advance(1);
    expect(signalled(p)).toEqual([1, 2, 3, 1, 2, 3]);
    expect(w.lost()).toEqual([1]);
    expect(logs(p).slice(-2)).toEqual([
      "info камера 1 без сигнала — круг её пропускает",
      "info камера 2 вернулась в круг",
    ]);
  });

  it("a change cancels the running pass; nothing runs without a list or a connection", async () => {
    const held = deferred<VideoSignal>();
    const p = program({ 1: held, 2: "lost" });
    const w = mountWatch(cycling([1, 2]), [1, 2]);
    await flush();
    await w.update({ stream: "main" });
    expect(p.calls("camera_signal")).toEqual([
      { camera: 1, stream: "sub" },
      { camera: 1, stream: "main" },
    ]);
    held.resolve("lost");
    await flush();
    // The cancelled pass stopped before its next camera; the new one went on.
    expect(p.calls("camera_signal").slice(2)).toEqual([{ camera: 2, stream: "main" }]);
    expect(w.lost()).toEqual([1, 2]);

    const b = cycling([1, 2]);
    await w.update({ bootstrap: { ...b, config: { ...b.config, connected: false } } });
    expect(w.lost()).toEqual([]);
    const asked = p.calls("camera_signal").length;
    await w.update({ bootstrap: b, cameras: [] });
    await advance(120_000);
    expect(p.calls("camera_signal")).toHaveLength(asked);
  });
});
