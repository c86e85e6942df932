// Camera cycling: the signal watch over the cycle's cameras and the rotator that switches
// between them.
import { useCallback, useEffect, useRef, useState } from "react";
import {
  advanceCamera,
  cameraSignal,
  cancelPreload,
  preloadCamera,
  type Bootstrap,
} from "../bridge";
import { errorText, frontLog } from "../frontlog";
import { useSnapshotCache } from "./snapshotCache";

export const NO_PICTURE_SWITCH_MS = 30_000;
export const PICK_LEAD_MS = 4_000;
export const SIGNAL_PASS_INTERVAL_MS = 60_000;

const EMPTY: ReadonlySet<number> = new Set();

const sameSet = (a: ReadonlySet<number>, b: ReadonlySet<number>) =>
  a.size === b.size && [...a].every((x) => b.has(x));

// The set of watched cameras whose signal is lost. One camera is asked at a time; the next
// pass starts a minute after the last one ended.
export function useCycleSignalWatch(
  bootstrap: Bootstrap | null,
  cameras: readonly number[],
  stream: string,
): ReadonlySet<number> {
  const [lost, setLost] = useState<ReadonlySet<number>>(EMPTY);
  const lostRef = useRef(lost);
  lostRef.current = lost;

  const listKey = cameras.join(",");
  const origin = bootstrap?.origin ?? null;
  const configured = bootstrap?.configured ?? false;
  const connected = bootstrap ? bootstrap.config.connected !== false : false;

  useEffect(() => {
    const list = listKey === "" ? [] : listKey.split(",").map(Number);
    if (!configured || !connected || list.length === 0) {
      setLost((prev) => (prev.size === 0 ? prev : EMPTY));
      return;
    }
    let cancelled = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const pass = async () => {
      const found = new Set<number>();
      for (const camera of list) {
        if (cancelled) return;
        try {
          if ((await cameraSignal(camera, stream)) === "lost") found.add(camera);
        } catch (e) {
          frontLog("error", `состояние камеры ${camera} не пришло: ${errorText(e)}`);
        }
      }
      if (cancelled) return;
      const before = lostRef.current;
      for (const camera of found)
        if (!before.has(camera)) frontLog("info", `камера ${camera} без сигнала — круг её пропускает`);
      for (const camera of before)
        if (!found.has(camera)) frontLog("info", `камера ${camera} вернулась в круг`);
      if (!sameSet(before, found)) {
        lostRef.current = found;
        setLost(found);
      }
      timer = setTimeout(pass, SIGNAL_PASS_INTERVAL_MS);
    };
    void pass();
    return () => {
      cancelled = true;
      clearTimeout(timer);
    };
  }, [listKey, stream, origin, configured, connected]);

  return lost;
}

export interface RotatorInputs {
  // Null while the server rejects the login.
  bootstrap: Bootstrap | null;
  playing: boolean;
  paused: boolean;
  // Hidden to the tray: paused, and nothing is fetched.
  hidden?: boolean;
  stream: string;
  lost: ReadonlySet<number>;
}

interface Pick {
  index: number;
  camera: number;
}

// Moves through the cycle's cameras; returns the manual step for the arrows.
export function useCycleRotator({ bootstrap, playing, paused, hidden = false, stream, lost }: RotatorInputs) {
  const cache = useSnapshotCache();
  const list = bootstrap?.config.cycle.cameras ?? [];
  const listKey = list.join(",");
  const on = (bootstrap?.config.cycle.enabled ?? false) && list.length > 0;
  const period = bootstrap?.config.cycle.periodSecs ?? 0;
  const origin = bootstrap?.origin ?? null;
  const credentials = bootstrap?.authQuery ?? null;
  const current = bootstrap?.config.camera ?? null;

  const position = useRef(0);
  const lastSwitch = useRef(Date.now());
  const warmed = useRef<number | null>(null);
  const pick = useRef<Pick | null>(null);
  const [switchCount, setSwitchCount] = useState(0);

  // The latest inputs, for timers and sequences armed by an earlier render.
  const latest = useRef({ bootstrap, list, lost, current, on });
  latest.current = { bootstrap, list, lost, current, on };

  // Start from the first camera.
  useEffect(() => {
    const b = latest.current.bootstrap;
    if (!on || !b) return;
    const first = latest.current.list[0];
    position.current = 0;
    warmed.current = null;
    pick.current = null;
    lastSwitch.current = Date.now();
    setSwitchCount(0);
    cancelPreload().catch(() => {});
    let superseded = false;
    void cache.fetchWithLimit(b, first).then(() => {
      if (!superseded) void advanceCamera(first);
    });
    return () => {
      superseded = true;
    };
  }, [on, listKey, origin, credentials, cache]);

  // Leaving or pausing gives up the warmed stream; the next pick warms afresh.
  useEffect(() => {
    if (on && !paused) return;
    warmed.current = null;
    cancelPreload().catch(() => {});
  }, [on, paused]);

  // While paused in sight, warm the snapshots around the current camera, nearest first.
  useEffect(() => {
    const { bootstrap: b, list: l } = latest.current;
    if (!on || !paused || hidden || l.length < 2 || !b) return;
    const n = l.length;
    const found = current === null ? -1 : l.indexOf(current);
    const base = found >= 0 ? found : position.current;
    const offsets = [1];
    if (n - 1 !== 1) offsets.push(n - 1);
    for (let k = 2; k <= n - 2; k++) offsets.push(k);
    let stopped = false;
    void (async () => {
      for (const k of offsets) {
        if (stopped) return;
        await cache.fetchWithLimit(b, l[(base + k) % n]);
      }
    })();
    return () => {
      stopped = true;
    };
  }, [on, paused, hidden, listKey, origin, credentials, current, cache]);

  // The pick ahead of the switch, and the switch.
  useEffect(() => {
    const { bootstrap: b, list: l } = latest.current;
    if (!on || l.length < 2 || paused || !b) return;
    const n = l.length;
    const delay = playing
      ? Math.max(1, period) * 1000
      : Math.max(0, NO_PICTURE_SWITCH_MS - (Date.now() - lastSwitch.current));
    let cleared = false;

    const choose = async () => {
      frontLog("info", `ротация: до переключения ${PICK_LEAD_MS / 1000} с — выбираю следующую камеру`);
      let choice: Pick | null = null;
      for (let k = 1; k <= n - 1; k++) {
        const index = (position.current + k) % n;
        const camera = l[index];
        if (latest.current.lost.has(camera)) {
          frontLog("info", `ротация: камера ${camera} без сигнала, пропускаю`);
          continue;
        }
        let signal = "unknown";
        try {
          signal = await cameraSignal(camera, stream);
        } catch (e) {
          frontLog("error", `состояние камеры ${camera} не пришло: ${errorText(e)}`);
        }
        if (signal !== "lost") {
          choice = { index, camera };
          break;
        }
        frontLog("info", `ротация: камера ${camera} без сигнала, пропускаю`);
      }
      if (cleared) return;
      const chosen = choice ?? { index: position.current, camera: l[position.current] };
      pick.current = chosen;
      frontLog(
        "info",
        choice
          ? `ротация: следующая камера ${chosen.camera} — грею поток`
          : "ротация: живых камер нет — остаюсь на текущей",
      );
      void cache.fetchWithLimit(b, chosen.camera);
      if (choice && warmed.current !== choice.camera) {
        warmed.current = choice.camera;
        preloadCamera(choice.camera, stream).catch((e) =>
          frontLog("error", `прогрев потока: ${errorText(e)}`),
        );
      }
    };

    const change = () => {
      warmed.current = null;
      const chosen = pick.current;
      pick.current = null;
      let next: number;
      let how: string;
      if (chosen && l[chosen.index] === chosen.camera) {
        next = chosen.index;
        how = "выбор прогрева";
      } else {
        next = (position.current + 1) % n;
        how = "прогрев не решил — следующая по списку";
      }
      position.current = next;
      lastSwitch.current = Date.now();
      const why = playing ? "по периоду" : "картинка так и не пошла";
      frontLog("info", `ротация: камера ${l[next]} (${why}, ${how})`);
      void advanceCamera(l[next]);
      setSwitchCount((c) => c + 1);
    };

    const pickTimer = setTimeout(() => void choose(), Math.max(0, delay - PICK_LEAD_MS));
    const switchTimer = setTimeout(change, delay);
    return () => {
      cleared = true;
      clearTimeout(pickTimer);
      clearTimeout(switchTimer);
      pick.current = null;
    };
  }, [on, listKey, period, playing, paused, switchCount, stream, origin, credentials, cache]);

  const step = useCallback(
    (direction: 1 | -1) => {
      const { on: isOn, list: l, lost: gone, current: cur } = latest.current;
      const n = l.length;
      if (!isOn || n < 2) return;
      const found = cur === null ? -1 : l.indexOf(cur);
      const base = found >= 0 ? found : position.current;
      let result = -1;
      for (let k = 1; k <= n; k++) {
        const index = (((base + direction * k) % n) + n) % n;
        if (index === base) break;
        if (!gone.has(l[index])) {
          result = index;
          break;
        }
      }
      if (result < 0) {
        frontLog("info", "ротация: живых камер в круге нет — остаюсь на текущей");
        return;
      }
      position.current = result;
      warmed.current = null;
      pick.current = null;
      lastSwitch.current = Date.now();
      frontLog("info", `ротация: камера ${l[result]} (вручную, ${direction > 0 ? "вперёд" : "назад"})`);
      void advanceCamera(l[result]);
      setSwitchCount((c) => c + 1);
    },
    [],
  );

  return step;
}
