import { act, fireEvent, render, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport, type Bootstrap, type CameraMedia, type Config } from "../bridge";
import { deferred, fakeProgram, type FakeProgram } from "../testing/fakeProgram";
import { advance, boot, config, flush, logs } from "../testing/widgetFixtures";
import {
  CLIMB_MAX_MS,
  CLIMB_MS,
  forgetHevcAnswer,
  formatLadder,
  JpegFramePlayer,
  NO_FIRST_FRAME,
  usePlaybackEngine,
  type Codec,
  type PlaybackFormat,
} from "./engine";

type Handlers = Record<string, (args: Record<string, unknown>) => unknown>;

const ORIGIN = "http://10.0.0.5:9786";
const AUTH = "login=admin&password=pw";
// As the program answers: the run's secret is the first segment of the path.
const SECRET = "0123456789abcdef0123456789abcdef";
const RELAY_URL = `http://127.0.0.1:40100/${SECRET}/live.m3u8`;
const DECODER_URL = `http://127.0.0.1:40200/${SECRET}/decoded.mjpeg`;
const DECODER_SOUND = `http://127.0.0.1:40200/${SECRET}/decoded.mp3`;
// The decoder's answer for a camera whose sound it carries.
const DECODED = { url: DECODER_URL, audioUrl: DECODER_SOUND };
const NOT_YET = "command start_decoder is not available yet";

const mp4 = (camera: number, stream = "sub", tail = "") =>
  `${ORIGIN}/cameras/${camera}/streaming/${stream}.mp4?${AUTH}${tail}`;

const HEVC: CameraMedia = { codec: "hevc", hasAudio: false };

const never = () => new Promise(() => {});

let canPlay: string[];
beforeEach(() => {
  vi.useFakeTimers();
  forgetHevcAnswer();
  // The answers of the web engine to the two H.265 media types, in order.
  canPlay = ["probably", "probably"];
  vi.spyOn(HTMLMediaElement.prototype, "canPlayType").mockImplementation(
    (type) => (type.includes("hvc1") ? canPlay[0] : canPlay[1]) as CanPlayTypeResult,
  );
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  setTransport();
});

function inPage(patch: Partial<Config> = {}, platform = "linux"): Bootstrap {
  return boot(config(patch), { nativeVideo: false, platform });
}

// The engine of a widget, with the program answering media facts per camera.
async function setup({
  bootstrap = inPage() as Bootstrap | null,
  media = { 2: { codec: "avc", hasAudio: false } } as Record<number, CameraMedia>,
  handlers = {} as Handlers,
} = {}) {
  const program = fakeProgram({
    log_front: () => null,
    camera_media: (a) => media[a.camera as number] ?? { codec: "avc", hasAudio: false },
    camera_signal: () => "live",
    start_relay: () => RELAY_URL,
    start_decoder: () => {
      throw NOT_YET;
    },
    ...handlers,
  });
  const hook = renderHook(
    (p: { b: Bootstrap | null; max: boolean; visible: boolean }) => usePlaybackEngine(p.b, p.max, p.visible),
    { initialProps: { b: bootstrap, max: false, visible: true } },
  );
  await flush();
  const engine = () => hook.result.current;
  const rerender = async (b: Bootstrap | null, max = false, visible = true) => {
    hook.rerender({ b, max, visible });
    await flush();
  };
  // Calls a handler the way the widget's elements do.
  const call = async (f: () => void) => {
    act(f);
    await flush();
  };
  // Fails the current format by its first-frame time-out.
  const timeOut = () => advance(engine().format === "mp4" || engine().format === "jpeg" ? 8_000 : 20_000);
  return { program, engine, rerender, call, timeOut };
}

type Engine = Awaited<ReturnType<typeof setup>>;

const entries = (p: FakeProgram, word: string) => logs(p).filter((l) => l.includes(word));

describe("format ladder", () => {
  const CASES: [string | null, Codec, boolean, string][] = [
    ["macos", "avc", true, "m3u8 relay jpeg"],
    ["macos", "hevc", true, "relay decode jpeg"],
    ["macos", null, true, "relay decode jpeg"],
    ["windows", "avc", true, "mp4 jpeg"],
    ["windows", "hevc", true, "mp4 decode jpeg"],
    ["windows", "hevc", false, "decode jpeg"],
    ["linux", "avc", false, "mp4 jpeg"],
    ["linux", "hevc", true, "mp4 decode jpeg"],
    ["linux", "hevc", false, "decode jpeg"],
    ["linux", null, false, "mp4 decode jpeg"],
    ["freebsd", "avc", true, "mp4 decode jpeg"],
    ["constructor", "avc", true, "mp4 decode jpeg"],
    [null, "hevc", false, "decode jpeg"],
  ];
  it.each(CASES)("%s, codec %s, H.265 in mp4 %s: %s", (platform, codec, hevc, want) => {
    expect(formatLadder(platform, codec, () => hevc).join(" ")).toBe(want);
  });

  it.each([
    [["", "maybe"], "mp4", "info движок: H.265 в mp4 играет (—, maybe)"],
    [["", ""], "decode", "info движок: H.265 в mp4 не играет (—, —)"],
  ])("asks the web engine about H.265 once per page: %j", async (answers, first, entry) => {
    canPlay = answers;
    const { program, engine, rerender } = await setup({
      media: { 2: { codec: "hevc", hasAudio: false }, 3: { codec: "hevc", hasAudio: false } },
      handlers: { start_decoder: () => DECODED },
    });
    expect(engine().format).toBe(first);
    await rerender(inPage({ camera: 3 }));
    expect(engine().format).toBe(first);
    expect(entries(program, "H.265")).toEqual([entry]);
    expect(vi.mocked(HTMLMediaElement.prototype.canPlayType).mock.calls.map((c) => c[0])).toEqual([
      'video/mp4; codecs="hvc1.1.6.L93.B0"',
      'video/mp4; codecs="hev1.1.6.L93.B0"',
    ]);
  });
});

describe("sources", () => {
  it("builds the server's stream URL with sound and the attempt", async () => {
    const { engine, call } = await setup({
      bootstrap: inPage({}, "macos"),
      media: { 2: { codec: "avc", hasAudio: true } },
    });
    const m3u8 = `${ORIGIN}/cameras/2/streaming/sub.m3u8?${AUTH}&audio=1`;
    expect([engine().format, engine().url, engine().ready, engine().hasAudio]).toEqual(["m3u8", m3u8, true, true]);
    for (const attempt of [1, 2]) {
      // A break, a camera check that finds it live, a new attempt.
      await call(engine().onPlaying);
      await call(() => engine().onFailure("поток закончился"));
      await advance(3_000);
      expect(engine().url).toBe(`${m3u8}&_r=${attempt}`);
    }
  });

  it.each([
    ["linux", "mp4", { codec: "avc", hasAudio: true }, mp4(2, "sub", "&audio=1"), "start_relay"],
    ["macos", "relay", { codec: "hevc", hasAudio: false }, RELAY_URL, "start_relay"],
  ] as const)("on %s starts nothing before the media facts, then once: %s", async (platform, format, facts, url, start) => {
    const media = deferred<CameraMedia>();
    const { program, engine } = await setup({
      bootstrap: inPage({}, platform),
      handlers: { camera_media: () => media.promise },
    });
    expect([engine().url, engine().ready]).toEqual([null, false]);
    expect(program.calls(start)).toEqual([]);
    media.resolve(facts);
    await flush();
    expect([engine().format, engine().url]).toEqual([format, url]);
    expect(program.calls(start).length).toBe(format === "relay" ? 1 : 0);
  });

  it.each([
    ["AAC or MP3 the decoder carries", DECODER_SOUND, true],
    ["G.711 or no sound track", null, false],
  ])("plays the local servers' URLs, and the decoder's sound when it carries it: %s", async (_, sound, offered) => {
    const { program, engine } = await setup({
      bootstrap: inPage({}, "macos"),
      media: { 2: { codec: "hevc", hasAudio: true } },
      handlers: { start_relay: never, start_decoder: () => ({ url: DECODER_URL, audioUrl: sound }) },
    });
    expect([engine().format, engine().url, engine().hasAudio]).toEqual(["relay", null, true]);
    await advance(20_000);
    // The decoder's answer decides: a sound button only for sound the page can play.
    expect([engine().format, engine().url, engine().audioUrl, engine().hasAudio]).toEqual([
      "decode",
      DECODER_URL,
      sound,
      offered,
    ]);
    expect(program.calls("start_decoder")).toEqual([{ server: config().server, camera: 2, stream: "sub" }]);
    expect(entries(program, "декодер")).toEqual([`info декодер: ${DECODER_URL}`]);
  });

  it("offers the decoder's sound only for a camera with sound", async () => {
    const { engine } = await setup({
      media: { 2: { codec: "hevc", hasAudio: false } },
      handlers: { start_decoder: () => DECODED },
    });
    await advance(8_000);
    expect([engine().format, engine().url, engine().audioUrl, engine().hasAudio]).toEqual([
      "decode",
      DECODER_URL,
      null,
      false,
    ]);
  });

  it("offers nothing without a boot record, settings or connection", async () => {
    for (const b of [null, inPage({ connected: false }), boot(config({ server: { ...config().server, host: " " } }))]) {
      const { program, engine } = await setup({ bootstrap: b && { ...b, nativeVideo: false } });
      expect([engine().url, engine().ready]).toEqual([null, false]);
      expect(program.calls("camera_media")).toEqual([]);
      await advance(60_000);
      expect(logs(program)).toEqual([]);
    }
  });
});

describe("hidden widget", () => {
  it("plays and asks nothing while hidden, and starts afresh when shown", async () => {
    const { program, engine, call, rerender } = await setup();
    await call(() => engine().onFailure("code=4 unsupported"));
    await call(engine().onPlaying);
    await rerender(inPage(), false, false);
    expect([engine().url, engine().ready, engine().playing]).toEqual([null, false, false]);
    const asked = program.sent.length;
    await advance(10 * 60_000);
    expect(program.sent.slice(asked).filter((c) => c.name !== "log_front")).toEqual([]);
    expect(entries(program, "снова")).toEqual([]);
    await rerender(inPage());
    expect([engine().format, engine().url]).toEqual(["mp4", mp4(2)]);
    expect(program.calls("camera_media")).toHaveLength(2);
  });
});

describe("first-frame time-outs", () => {
  // Each step: the format and how long it has before the next one is tried.
  const WALKS: [string, Codec, string[], [PlaybackFormat, number][]][] = [
    ["linux", "avc", ["probably", ""], [["mp4", 8_000], ["jpeg", 8_000]]],
    ["linux", "hevc", ["", ""], [["decode", 20_000], ["jpeg", 8_000]]],
    ["macos", "avc", ["", ""], [["m3u8", 20_000], ["relay", 20_000], ["jpeg", 8_000]]],
    ["macos", "hevc", ["", ""], [["relay", 20_000], ["decode", 20_000], ["jpeg", 8_000]]],
  ];
  it.each(WALKS)("%s, %s: %j", async (platform, codec, answers, walk) => {
    canPlay = answers;
    // The relay never answers: its start counts in its time.
    const { program, engine } = await setup({
      bootstrap: inPage({}, platform),
      media: { 2: { codec, hasAudio: false } },
      handlers: { start_relay: never, start_decoder: () => DECODED },
    });
    const moves: string[] = [];
    for (const [i, [format, ms]] of walk.entries()) {
      expect(engine().format).toBe(format);
      await advance(ms - 1);
      expect([engine().format, engine().failed]).toEqual([format, false]);
      await advance(1);
      if (i + 1 < walk.length) moves.push(`info ${format} не пошёл (нет первого кадра), пробую ${walk[i + 1][0]}`);
    }
    moves.push("error ни один способ не заработал (нет первого кадра), проверяю камеру");
    expect(logs(program).filter((l) => / не пошёл | ни один /.test(l))).toEqual(moves);
    expect([engine().failed, engine().url, engine().format]).toEqual([true, null, walk[0][0]]);
  });

  it("logs what is played at every change", async () => {
    const { program, timeOut } = await setup({ bootstrap: inPage({}, "macos"), handlers: { start_relay: never } });
    await timeOut();
    await timeOut();
    await timeOut();
    expect(entries(program, "поток:")).toEqual([
      `info поток: ${ORIGIN}/cameras/2/streaming/sub.m3u8?${AUTH}`,
      "info поток: relay: жду адрес",
      "info поток: покадровый режим",
      "info поток: жду камеру",
    ]);
  });
});

describe("failures and bans", () => {
  it("takes no time-out for a verdict until the better format, tried again while a lower one plays, times out", async () => {
    const { program, engine, call, timeOut, rerender } = await setup({
      media: { 2: { codec: "avc", hasAudio: false }, 3: { codec: "avc", hasAudio: false }, 4: { codec: "hevc", hasAudio: false }, 5: { codec: null, hasAudio: false } },
    });
    // The server may have been away: jpeg plays, mp4 is not banned.
    await timeOut();
    await call(engine().onPlaying);
    await call(engine().onPlaying);
    expect(entries(program, "стартует")).toEqual([]);
    expect(entries(program, "поток пошёл")).toEqual(["info поток пошёл (jpeg)"]);
    await advance(CLIMB_MS - 1);
    expect(engine().format).toBe("jpeg");
    await advance(1);
    expect([engine().format, engine().playing, engine().url]).toEqual(["mp4", false, mp4(2, "sub", "&_r=1")]);
    expect(entries(program, "снова")).toEqual(["info jpeg играет, пробую снова mp4"]);
    // It does not start while the server answers: now it is banned.
    await timeOut();
    expect(entries(program, "стартует")).toEqual(["info mp4 на этом движке не стартует (avc), больше его не пробую"]);
    expect(engine().format).toBe("jpeg");
    await call(engine().onPlaying);
    // Every H.264 camera starts at jpeg now and stays there; other codecs keep mp4.
    await advance(CLIMB_MAX_MS);
    expect(engine().format).toBe("jpeg");
    for (const [camera, format] of [[3, "jpeg"], [4, "mp4"], [5, "mp4"], [2, "jpeg"]] as const) {
      await rerender(inPage({ camera }));
      expect([camera, engine().format]).toEqual([camera, format]);
    }
    // The last format is never skipped, nor banned by its own time-out.
    await timeOut();
    await advance(3_000);
    expect(engine().format).toBe("jpeg");
  });

  it("goes back to the better format once the server answers it, and stays", async () => {
    const { program, engine, call } = await setup();
    await call(() => engine().onFailure("code=4 unsupported"));
    await call(engine().onPlaying);
    await advance(CLIMB_MS);
    await call(engine().onPlaying);
    expect([engine().format, engine().playing]).toEqual(["mp4", true]);
    expect(entries(program, "поток пошёл")).toEqual(["info поток пошёл (jpeg)", "info поток пошёл (mp4)"]);
    await advance(CLIMB_MAX_MS * 2);
    expect(entries(program, "снова")).toHaveLength(1);
  });

  it("tries again less often after every try that fell back", async () => {
    const { program, engine, call } = await setup();
    await call(() => engine().onFailure("code=4 unsupported"));
    await call(engine().onPlaying);
    const waits = [];
    for (let i = 0; i < 5; i++) {
      let waited = 0;
      while (engine().format === "jpeg") {
        await advance(1_000);
        waited += 1_000;
      }
      waits.push(waited);
      await call(() => engine().onFailure("code=4 unsupported"));
      await call(engine().onPlaying);
    }
    expect(waits).toEqual([30_000, 60_000, 120_000, 240_000, 240_000]);
    expect(entries(program, "стартует")).toEqual([]);
  });

  it("climbs to the best allowed format and lets the next one stay once it is banned", async () => {
    const { program, engine, call, timeOut } = await setup({
      bootstrap: inPage({}, "macos"),
      handlers: { start_relay: never },
    });
    await timeOut();
    await timeOut();
    await call(engine().onPlaying);
    expect(entries(program, "стартует")).toEqual([]);
    await advance(CLIMB_MS);
    expect(engine().format).toBe("m3u8");
    await timeOut();
    expect(entries(program, "стартует")).toEqual(["info m3u8 на этом движке не стартует (avc), больше его не пробую"]);
    expect(engine().format).toBe("relay");
    await call(engine().onPlaying);
    await advance(CLIMB_MAX_MS * 2);
    expect([engine().format, engine().playing]).toEqual(["relay", true]);
  });

  it.each([
    ["an element error", "avc", ["", ""], (e: Engine) => e.call(() => e.engine().onFailure("code=4 unsupported")), "mp4"],
    ["a decoder time-out", "hevc", ["", ""], () => advance(20_000), "decode"],
  ] as const)("does not ban a format for %s", async (_, codec, answers, fail, first) => {
    canPlay = [...answers];
    const e = await setup({
      media: { 2: { codec, hasAudio: false }, 3: { codec, hasAudio: false } },
      handlers: { start_decoder: () => DECODED },
    });
    const { program, engine, call, rerender } = e;
    expect(engine().format).toBe(first);
    await fail(e);
    expect(engine().format).toBe("jpeg");
    await call(engine().onPlaying);
    await rerender(inPage({ camera: 3 }));
    expect(engine().format).toBe(first);
    expect(entries(program, "стартует")).toEqual([]);
  });

  it("handles failures that come together once, checks the camera and tries the same format", async () => {
    const { program, engine, call } = await setup({ bootstrap: inPage({}, "macos") });
    await call(() => engine().onFailure("code=4 unsupported"));
    expect([engine().format, engine().url]).toEqual(["relay", RELAY_URL]);
    await call(engine().onPlaying);
    const starts = program.calls("start_relay").length;
    await call(() => {
      engine().onFailure("code=2 network");
      engine().onFailure("замер на 4.0с");
      engine().onFailure(NO_FIRST_FRAME);
    });
    expect(entries(program, "оборвался")).toEqual(["info relay оборвался (code=2 network), проверяю камеру"]);
    expect([engine().failed, engine().playing, engine().url]).toEqual([true, false, null]);
    await advance(3_000);
    // The new attempt starts the relay again.
    expect([engine().format, engine().url, engine().failed]).toEqual(["relay", RELAY_URL, true]);
    expect(program.calls("start_relay")).toHaveLength(starts + 1);
    expect(logs(program).filter((l) => /сигнала|вернулась/.test(l))).toEqual([]);
    await call(engine().onPlaying);
    expect(engine().failed).toBe(false);
  });
});

describe("local servers", () => {
  it("drops the replies of an earlier run", async () => {
    const starts = [deferred<string>(), deferred<string>(), deferred<string>()];
    let made = 0;
    const { program, engine, rerender } = await setup({
      bootstrap: inPage({}, "macos"),
      media: { 2: HEVC, 3: HEVC, 4: HEVC },
      handlers: { start_relay: () => starts[made++].promise },
    });
    await rerender(inPage({ camera: 3 }, "macos"));
    await rerender(inPage({ camera: 4 }, "macos"));
    starts[0].resolve("http://127.0.0.1:1/old.m3u8");
    starts[1].reject("old run");
    await flush();
    expect([engine().format, engine().url]).toEqual(["relay", null]);
    starts[2].resolve(RELAY_URL);
    await flush();
    expect([engine().format, engine().url]).toEqual(["relay", RELAY_URL]);
    expect(program.calls("start_relay").map((a) => a.camera)).toEqual([2, 3, 4]);
    expect(entries(program, "ретранслятор")).toEqual([`info ретранслятор: ${RELAY_URL}`]);
  });

  it.each([
    ["macos", "start_relay", "error ретранслятор не поднялся: порт занят", "info relay не пошёл (ретранслятор недоступен), пробую decode"],
    ["linux", "start_decoder", `error декодер не поднялся: ${NOT_YET}`, "info decode не пошёл (декодер недоступен), пробую jpeg"],
  ])("%s: a failed %s moves on", async (platform, command, failed, moved) => {
    canPlay = ["", ""];
    const { program, engine } = await setup({
      bootstrap: inPage({}, platform),
      media: { 2: { codec: "hevc", hasAudio: false } },
      handlers: {
        start_decoder: () => DECODED,
        [command]: () => {
          throw command === "start_relay" ? "порт занят" : NOT_YET;
        },
      },
    });
    expect(logs(program).filter((l) => / не поднялся| не пошёл /.test(l))).toEqual([failed, moved]);
    expect(engine().failed).toBe(false);
  });
});

describe("camera check", () => {
  it("waits 3 s, then every 5 s while the camera is lost, and tries again when it is back", async () => {
    const signals = ["lost", "lost", "lost", "live"];
    const { program, engine, timeOut } = await setup({ handlers: { camera_signal: () => signals.shift() } });
    await timeOut();
    await timeOut();
    await advance(2_999);
    expect(program.calls("camera_signal")).toEqual([]);
    await advance(1);
    expect(program.calls("camera_signal")).toEqual([{ camera: 2, stream: "sub" }]);
    expect([engine().cameraLost, engine().url]).toEqual([true, null]);
    for (const calls of [2, 3]) {
      await advance(4_999);
      expect(program.calls("camera_signal").length).toBe(calls - 1);
      await advance(1);
      expect([program.calls("camera_signal").length, engine().cameraLost]).toEqual([calls, true]);
    }
    await advance(5_000);
    expect(program.calls("camera_signal").length).toBe(4);
    expect(logs(program).filter((l) => /сигнала|вернулась/.test(l))).toEqual([
      "info сигнала с камеры нет, жду её возвращения",
      "info камера вернулась, подключаюсь",
    ]);
    expect([engine().cameraLost, engine().failed, engine().url]).toEqual([false, true, mp4(2, "sub", "&_r=1")]);
  });

  it("retries a camera whose every format fails without end and without piling up", async () => {
    let asked = 0;
    const { program, engine } = await setup({
      handlers: { camera_signal: () => (++asked % 2 ? Promise.reject("rpc down") : "unknown") },
    });
    for (let round = 1; round <= 6; round++) {
      for (const ms of [8_000, 8_000, 3_000]) await advance(ms);
      expect(program.calls("camera_signal").length).toBe(round);
      expect(engine().url).toBe(mp4(2, "sub", `&_r=${round}`));
      expect(vi.getTimerCount()).toBe(1);
    }
    expect(entries(program, "состояние камеры")).toEqual(Array(3).fill("error состояние камеры не пришло: rpc down"));
  });
});

describe("stall watch", () => {
  const video = (positions: number[], paused = false) => {
    const el = document.createElement("video");
    Object.defineProperty(el, "paused", { get: () => paused });
    Object.defineProperty(el, "currentTime", { get: () => (positions.length > 1 ? positions.shift()! : positions[0]) });
    return el;
  };

  it.each([
    ["a position that stops", video([3, 12.34]), 20_000, "info mp4 оборвался (замер на 12.3с), проверяю камеру"],
    ["a paused video", video([12.34], true), null, null],
    ["a moving video", video([1, 2, 3, 4, 5, 6, 7, 8]), null, null],
  ])("%s", async (_, el, at, entry) => {
    const { program, engine, call } = await setup();
    await call(engine().onPlaying);
    engine().videoRef.current = el;
    await advance(at === null ? 40_000 : at - 1);
    expect(entries(program, "оборвался")).toEqual([]);
    if (at === null) return;
    await advance(1);
    expect(entries(program, "оборвался")).toEqual([entry]);
  });

  it("watches the decoded picture by its parts", async () => {
    canPlay = ["", ""];
    const { program, engine, call } = await setup({ media: { 2: HEVC }, handlers: { start_decoder: () => DECODED } });
    expect(engine().format).toBe("decode");
    // A part a second: the picture lives.
    for (let i = 0; i < 30; i++) {
      await call(engine().onPlaying);
      await advance(1_000);
    }
    expect(entries(program, "оборвался")).toEqual([]);
    // No part comes: a break at the second reading that finds no new one, as for a video.
    await advance(9_999);
    expect(entries(program, "оборвался")).toEqual([]);
    await advance(1);
    expect(entries(program, "оборвался")).toEqual(["info decode оборвался (замер на 10.0с), проверяю камеру"]);
    expect([engine().playing, engine().failed, engine().url]).toEqual([false, true, null]);
  });

  it("does not watch jpeg", async () => {
    const { program, engine, call, timeOut } = await setup();
    await timeOut();
    await call(engine().onPlaying);
    engine().videoRef.current = video([5]);
    await advance(60_000);
    expect(entries(program, "оборвался")).toEqual([]);
  });
});

describe("run reset", () => {
  it.each([
    ["camera", inPage({ camera: 3 }), false, mp4(3, "sub", "&_r=1")],
    ["stream", inPage({ stream: "main" }), false, mp4(2, "main", "&_r=1")],
    ["maximize", inPage(), true, mp4(2, "main", "&_r=1")],
  ])("a change of %s starts a new run; the attempt stays", async (_, next, max, url) => {
    const { program, engine, call, rerender, timeOut } = await setup();
    // Attempt 1 after one check, then down to jpeg, and out of the ladder into a check.
    await call(engine().onPlaying);
    await call(() => engine().onFailure("поток закончился"));
    await advance(3_000);
    await timeOut();
    await timeOut();
    expect([engine().format, engine().failed]).toEqual(["mp4", true]);
    await rerender(next, max);
    expect([engine().format, engine().url, engine().failed, engine().ready]).toEqual(["mp4", url, false, true]);
    expect(program.calls("camera_media").at(-1)).toEqual({ camera: next.config.camera, stream: max ? "main" : next.config.stream });
    // The check of the old run is over.
    await advance(5_000);
    expect(program.calls("camera_signal").length).toBe(1);
  });

  it("drops the media facts of an earlier run", async () => {
    const replies = [deferred<CameraMedia>(), deferred<CameraMedia>()];
    let asked = 0;
    const { engine, rerender } = await setup({
      handlers: { camera_media: () => replies[asked++].promise },
    });
    expect(engine().ready).toBe(false);
    await rerender(inPage({ camera: 3 }));
    replies[0].resolve({ codec: "hevc", hasAudio: true });
    await flush();
    expect([engine().ready, engine().hasAudio]).toEqual([false, false]);
    replies[1].resolve({ codec: "avc", hasAudio: false });
    await flush();
    expect([engine().ready, engine().url]).toEqual([true, mp4(3)]);
  });
});

describe("frame player", () => {
  const FRAME = new RegExp(`^${ORIGIN}/cameras/(\\d+)/image\\?stream=sub&${AUTH}&_t=(\\d+)$`);

  function player(b: Bootstrap | null) {
    fakeProgram({ log_front: () => null });
    const onFrame = vi.fn();
    const onFailure = vi.fn();
    const el = (bb: Bootstrap | null) => <JpegFramePlayer bootstrap={bb} onFrame={onFrame} onFailure={onFailure} />;
    const view = render(el(b));
    const img = () => view.container.querySelector("img.widget__player") as HTMLImageElement;
    // The camera and request number of the frame shown.
    const shown = () => FRAME.exec(img().src)!.slice(1).map(Number);
    return { onFrame, onFailure, img, shown, unmount: view.unmount, rerender: (bb: Bootstrap | null) => view.rerender(el(bb)) };
  }

  it("fetches frame after frame with a pause of at least 200 ms and stops after three failures", async () => {
    const { onFrame, onFailure, img, shown } = player(inPage({ frameIntervalMs: 50 }));
    const [camera, first] = shown();
    expect([camera, img().alt, img().draggable]).toEqual([2, "", false]);
    const events: ("load" | "error")[] = ["load", "error", "error", "load", "error", "error"];
    for (const [i, event] of events.entries()) {
      fireEvent[event](img());
      await advance(199);
      expect(shown()).toEqual([2, first + i]);
      await advance(1);
      expect(shown()).toEqual([2, first + i + 1]);
    }
    expect([onFrame.mock.calls.length, onFailure.mock.calls.length]).toEqual([2, 0]);
    fireEvent.error(img());
    await advance(10_000);
    expect(onFailure.mock.calls).toEqual([["кадры не приходят"]]);
    expect(shown()).toEqual([2, first + 6]);
  });

  it("starts afresh at once for another camera and waits the settings' interval", async () => {
    const { img, shown, onFailure, rerender } = player(inPage({ frameIntervalMs: 1_000 }));
    const [, first] = shown();
    fireEvent.error(img());
    fireEvent.error(img());
    rerender(inPage({ frameIntervalMs: 1_000, camera: 5 }));
    await flush();
    expect(shown()).toEqual([5, first + 1]);
    fireEvent.error(img());
    fireEvent.error(img());
    await advance(999);
    expect(shown()).toEqual([5, first + 1]);
    await advance(1);
    expect([shown(), onFailure.mock.calls.length]).toEqual([[5, first + 2], 0]);
  });

  it("never asks for a frame number the page has shown before", async () => {
    const a = player(inPage());
    const [, first] = a.shown();
    a.unmount();
    const b = player(inPage());
    expect(b.shown()).toEqual([2, first + 1]);
  });

  it("says so without a camera", () => {
    player(inPage({ camera: null }));
    expect(document.querySelector(".widget__placeholder")?.textContent).toBe("Камера не выбрана");
    expect(document.querySelector("img")).toBeNull();
  });
});
