// The in-page playback engine: how the widget plays a camera when the native video path is
// off. The widget renders the element for the engine's format and reports back through the
// handlers; the engine itself chooses the format, the source and when to retry.
import { useCallback, useEffect, useReducer, useRef, useState, type RefObject } from "react";
import {
  cameraMedia,
  cameraSignal,
  startDecoder,
  startRelay,
  type Bootstrap,
  type CameraMedia,
} from "../bridge";
import { errorText, frontLog, userText } from "../frontlog";
import { useReleasedImage } from "./release";

export type PlaybackFormat = "m3u8" | "mp4" | "relay" | "decode" | "jpeg";

export type Codec = CameraMedia["codec"];

export interface PlaybackEngine {
  // The source to play in the format's element; null while there is none to offer.
  url: string | null;
  format: PlaybackFormat;
  // The decoder's sound stream ("decode" only, when the decoder can carry the camera's
  // sound to the page), or null.
  audioUrl: string | null;
  // Active, a camera chosen and the camera's media facts known.
  ready: boolean;
  // Playback broke or every format failed, and no picture has come since.
  failed: boolean;
  cameraLost: boolean;
  // Why the camera could not be checked (a refused certificate), or null.
  reason: string | null;
  playing: boolean;
  // The camera has sound that the current format plays.
  hasAudio: boolean;
  // Raised by a new try after a camera check while "jpeg" is the only format left: a frame
  // player that stopped starts again. With other formats left the ladder leads back to them.
  frameRestarts: number;
  // Attached by the widget to its video element.
  videoRef: RefObject<HTMLVideoElement | null>;
  // Called on every frame, image load or playing event.
  onPlaying(): void;
  onFailure(reason: string): void;
}

// How long a format may take to show its first frame; a local server's start counts in.
export const FIRST_FRAME_MS: Record<PlaybackFormat, number> = {
  m3u8: 20_000,
  mp4: 8_000,
  relay: 20_000,
  decode: 20_000,
  jpeg: 8_000,
};
export const CHECK_DELAY_MS = 3_000;
export const LOST_RECHECK_MS = 5_000;
export const STALL_READ_MS = 5_000;
export const MIN_FRAME_PAUSE_MS = 200;
export const FRAME_FAILURE_LIMIT = 3;
// While a lower format plays, the better one is tried again after this, doubled after every
// try that fell back again, up to CLIMB_MAX_MS.
export const CLIMB_MS = 30_000;
export const CLIMB_MAX_MS = 240_000;

export const NO_FIRST_FRAME = "нет первого кадра";

type Rung = readonly PlaybackFormat[];

const LADDERS: Record<string, { avc: Rung; hevc: Rung; none: Rung }> = {
  macos: { avc: ["m3u8", "relay", "jpeg"], hevc: ["relay", "decode", "jpeg"], none: ["relay", "decode", "jpeg"] },
  windows: { avc: ["mp4", "jpeg"], hevc: ["mp4", "decode", "jpeg"], none: ["mp4", "decode", "jpeg"] },
  linux: { avc: ["mp4", "jpeg"], hevc: ["mp4", "decode", "jpeg"], none: ["mp4", "decode", "jpeg"] },
};
const OTHER_LADDER: Rung = ["mp4", "decode", "jpeg"];

// Whether the web engine plays H.265 in MP4; asked once per page load.
let hevcAnswer: boolean | null = null;

export function hevcPlaysInMp4(): boolean {
  if (hevcAnswer === null) {
    const probe = document.createElement("video");
    const answers = ["hvc1.1.6.L93.B0", "hev1.1.6.L93.B0"].map((c) =>
      probe.canPlayType(`video/mp4; codecs="${c}"`),
    );
    hevcAnswer = answers.some((a) => a !== "");
    const shown = answers.map((a) => a || "—").join(", ");
    frontLog("info", `движок: H.265 в mp4 ${hevcAnswer ? "играет" : "не играет"} (${shown})`);
  }
  return hevcAnswer;
}

// Lets tests start from a fresh page load.
export function forgetHevcAnswer(): void {
  hevcAnswer = null;
}

export function formatLadder(
  platform: string | null,
  codec: Codec,
  hevcInMp4: () => boolean = hevcPlaysInMp4,
): Rung {
  const row = platform !== null && Object.hasOwn(LADDERS, platform) ? LADDERS[platform] : null;
  const ladder = row ? row[codec ?? "none"] : OTHER_LADDER;
  if (codec === "hevc" && !hevcInMp4()) return ladder.filter((f) => f !== "mp4");
  return ladder;
}

const codecText = (codec: Codec) => codec ?? "unknown";

interface LocalUrl {
  // The start it answers: a URL of another start is none for this one.
  key: string;
  url: string;
  // The decoder's sound, when it can carry the camera's to the page.
  audioUrl: string | null;
}

interface EngineState {
  codec: Codec;
  hasAudio: boolean;
  mediaPending: boolean;
  local: LocalUrl | null;
  step: number;
  attempt: number;
  frameRestarts: number;
  failed: boolean;
  playing: boolean;
  checking: boolean;
  cameraLost: boolean;
  // The camera check's failure text (a refused certificate), shown until a picture comes.
  reason: string | null;
  latch: boolean;
  bans: Readonly<Record<string, readonly PlaybackFormat[]>>;
  // The better format tried again while a lower one played: the server answered then, so its
  // first-frame time-out is a verdict on the format.
  climb: PlaybackFormat | null;
  // Tries of the better format that fell back again, this run.
  climbFails: number;
  // What the run and the media facts were last reset for.
  runKey: string;
  mediaKey: string;
}

const RUN_RESET = {
  step: 0,
  local: null,
  failed: false,
  playing: false,
  checking: false,
  cameraLost: false,
  reason: null,
  climb: null,
  climbFails: 0,
  latch: false,
} satisfies Partial<EngineState>;

interface Inputs {
  bootstrap: Bootstrap | null;
  maximized: boolean;
  // The widget is shown: a hidden one plays and fetches nothing.
  visible: boolean;
}

// Everything the engine shows, worked out from its inputs and state.
function derive({ bootstrap: b, maximized, visible }: Inputs, s: EngineState) {
  const stream = maximized ? "main" : (b?.config.stream ?? "sub");
  const configured = b?.configured === true;
  const active = configured && b.config.connected !== false && visible;
  const camera = b?.config.camera ?? null;
  const ready = active && camera !== null && !s.mediaPending;
  const ladder = formatLadder(b?.platform ?? null, s.codec);
  const banned = s.bans[codecText(s.codec)] ?? [];
  const last = ladder.length - 1;
  const allowedFrom = (n: number) => {
    for (let p = Math.max(n, 0); p < last; p++) if (!banned.includes(ladder[p])) return p;
    return last;
  };
  const format = ladder[allowedFrom(Math.min(s.step, last))];
  const origin = b?.origin ?? "";
  const authQuery = b?.authQuery ?? "";
  const runKey = JSON.stringify([active, origin, authQuery, camera, stream]);
  const mediaKey = JSON.stringify([active, origin, authQuery, camera, stream, configured]);
  // Nothing starts before the media facts are in: they choose the format and the sound, and a
  // start made without them would be made again.
  const startKey = JSON.stringify([active, format, s.attempt, origin, authQuery, camera, stream, configured, s.mediaPending]);

  let url: string | null = null;
  if (ready && !s.checking) {
    if (format === "relay" || format === "decode") {
      url = s.local?.key === startKey ? s.local.url : null;
    } else if (format === "m3u8" || format === "mp4") {
      url = `${origin}/cameras/${camera}/streaming/${stream}.${format}?${authQuery}`;
      if (s.hasAudio) url += "&audio=1";
      if (s.attempt > 0) url += `&_r=${s.attempt}`;
    }
  }
  const audioUrl = format === "decode" && s.hasAudio && s.local?.key === startKey ? s.local.audioUrl : null;
  // The decoded path has sound only where the decoder carries it: no sound button otherwise.
  const hasAudio = s.hasAudio && (format !== "decode" || audioUrl !== null);
  return {
    stream,
    configured,
    active,
    camera,
    ready,
    ladder,
    allowedFrom,
    format,
    url,
    audioUrl,
    hasAudio,
    runKey,
    mediaKey,
    startKey,
  };
}

export function usePlaybackEngine(bootstrap: Bootstrap | null, maximized: boolean, visible = true): PlaybackEngine {
  const videoRef = useRef<HTMLVideoElement | null>(null);
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const state = useRef<EngineState | null>(null);
  const inputs = useRef<Inputs>({ bootstrap, maximized, visible });
  inputs.current = { bootstrap, maximized, visible };

  let d = derive(inputs.current, (state.current ??= initialState()));
  // A new run, or new media facts to ask for, take effect in this very render so that no
  // element, start or time-out is made for the old ones.
  if (state.current.runKey !== d.runKey || state.current.mediaKey !== d.mediaKey) {
    let s: EngineState = state.current;
    if (s.runKey !== d.runKey) s = { ...s, ...RUN_RESET, runKey: d.runKey };
    if (s.mediaKey !== d.mediaKey) {
      s = { ...s, mediaKey: d.mediaKey };
      if (d.active && d.camera !== null) s = { ...s, codec: null, hasAudio: false, mediaPending: true };
    }
    state.current = s;
    d = derive(inputs.current, s);
  }
  const s = state.current;

  const update = useCallback((patch: Partial<EngineState>) => {
    const now = state.current!;
    const keys = Object.keys(patch) as (keyof EngineState)[];
    if (keys.every((k) => Object.is(now[k], patch[k]))) return;
    state.current = { ...now, ...patch };
    rerender();
  }, []);

  const onFailure = useCallback(
    (reason: string) => {
      const now = state.current!;
      if (now.latch) return;
      const { format, ladder, allowedFrom } = derive(inputs.current, now);
      if (now.playing) {
        frontLog("info", `${format} оборвался (${reason}), проверяю камеру`);
        update({ playing: false, failed: true, latch: true, checking: true });
        return;
      }
      // A time-out alone says nothing while the server may be away; one of a better format
      // tried again while a lower one played does.
      let bans = now.bans;
      if (now.climb === format && reason === NO_FIRST_FRAME && format !== "decode" && format !== "jpeg") {
        const codec = codecText(now.codec);
        frontLog("info", `${format} на этом движке не стартует (${codec}), больше его не пробую`);
        bans = { ...bans, [codec]: [...(bans[codec] ?? []), format] };
      }
      const p = allowedFrom(now.step);
      if (p + 1 < ladder.length) {
        const next = allowedFrom(p + 1);
        frontLog("info", `${ladder[p]} не пошёл (${reason}), пробую ${ladder[next]}`);
        update({ bans, step: next });
      } else {
        frontLog("error", `ни один способ не заработал (${reason}), проверяю камеру`);
        update({ bans, climb: null, failed: true, latch: true, checking: true, step: 0 });
      }
    },
    [update],
  );

  // Pictures shown: the decoder's image loads once for every part of its stream.
  const pictures = useRef(0);
  const onPlaying = useCallback(() => {
    pictures.current += 1;
    const now = state.current!;
    const { format } = derive(inputs.current, now);
    let { climb, climbFails } = now;
    if (climb !== null) {
      climbFails = climb === format ? 0 : climbFails + 1;
      climb = null;
    }
    if (!now.playing) frontLog("info", `поток пошёл (${format})`);
    update({ climb, climbFails, failed: false, latch: false, checking: false, cameraLost: false, reason: null, playing: true });
  }, [update]);

  const { active, configured, camera, stream, ready, format, url } = d;
  const origin = bootstrap?.origin ?? null;
  const authQuery = bootstrap?.authQuery ?? null;

  // The camera's media facts, once per run of them.
  useEffect(() => {
    const b = inputs.current.bootstrap;
    if (!active || !configured || camera === null || !b) return;
    let stale = false;
    void cameraMedia(camera, stream)
      .then((media) => {
        if (!stale) update({ codec: media.codec ?? null, hasAudio: media.hasAudio === true });
      })
      .finally(() => {
        if (!stale) update({ mediaPending: false });
      });
    return () => {
      stale = true;
    };
  }, [d.mediaKey, update]);

  // The local server of "relay" and "decode".
  useEffect(() => {
    const b = inputs.current.bootstrap;
    if (!ready || !configured || camera === null || !b) return;
    if (format !== "relay" && format !== "decode") return;
    const name = format === "relay" ? "ретранслятор" : "декодер";
    const key = d.startKey;
    let stale = false;
    update({ local: null });
    const started =
      format === "relay"
        ? startRelay(b.config.server, camera, stream).then((url) => ({ url, audioUrl: null }))
        : startDecoder(b.config.server, camera, stream);
    started.then(
      (local) => {
        if (stale) return;
        frontLog("info", `${name}: ${local.url}`);
        update({ local: { key, url: local.url, audioUrl: local.audioUrl ?? null } });
      },
      (e) => {
        if (stale) return;
        frontLog("error", `${name} не поднялся: ${errorText(e)}`);
        onFailure(`${name} недоступен`);
      },
    );
    return () => {
      stale = true;
    };
  }, [d.startKey, update, onFailure]);

  // The first frame has its time.
  const waitFrame = ready && !s.playing && !s.checking;
  useEffect(() => {
    if (!waitFrame) return;
    const timer = setTimeout(() => onFailure(NO_FIRST_FRAME), FIRST_FRAME_MS[format]);
    return () => clearTimeout(timer);
  }, [waitFrame, format, s.attempt, onFailure]);

  // The camera check after a break or an exhausted ladder.
  useEffect(() => {
    if (!s.checking) return;
    let stale = false;
    let reportedLost = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const resume = () => {
      const now = state.current!;
      const { ladder, allowedFrom } = derive(inputs.current, now);
      // Nothing else would ever start a stopped frame player again once it is all that is left.
      const onlyJpeg = allowedFrom(0) === ladder.length - 1;
      update({
        latch: false,
        checking: false,
        cameraLost: false,
        attempt: now.attempt + 1,
        frameRestarts: now.frameRestarts + (onlyJpeg ? 1 : 0),
      });
    };
    const check = () => {
      if (!configured || camera === null) return resume();
      cameraSignal(camera, stream).then(
        (signal) => {
          if (stale) return;
          if (signal !== "lost") {
            if (reportedLost) frontLog("info", "камера вернулась, подключаюсь");
            return resume();
          }
          if (!reportedLost) frontLog("info", "сигнала с камеры нет, жду её возвращения");
          reportedLost = true;
          update({ cameraLost: true });
          timer = setTimeout(check, LOST_RECHECK_MS);
        },
        (e) => {
          if (stale) return;
          frontLog("error", `состояние камеры не пришло: ${errorText(e)}`);
          update({ reason: userText(e) });
          resume();
        },
      );
    };
    timer = setTimeout(check, CHECK_DELAY_MS);
    return () => {
      stale = true;
      clearTimeout(timer);
    };
  }, [s.checking, origin, authQuery, camera, configured, stream, update]);

  // A lower format that plays may have been taken while the server was away: the better one
  // is tried again, less often after every try that fell back.
  const best = d.allowedFrom(0);
  const below = s.playing && !s.checking && d.ladder.indexOf(format) > best ? d.ladder[best] : null;
  useEffect(() => {
    if (below === null) return;
    const wait = Math.min(CLIMB_MAX_MS, CLIMB_MS * 2 ** state.current!.climbFails);
    const timer = setTimeout(() => {
      const now = state.current!;
      frontLog("info", `${format} играет, пробую снова ${below}`);
      update({ step: d.ladder.indexOf(below), climb: below, playing: false, attempt: now.attempt + 1 });
    }, wait);
    return () => clearTimeout(timer);
  }, [below, format, d.runKey, update]);

  // A playing video whose position stops moving has stalled, and so has a decoded picture
  // that no new part replaces.
  const watchStall = s.playing && format !== "jpeg";
  const decoded = format === "decode";
  useEffect(() => {
    if (!watchStall) return;
    let last = -1;
    let same = 0;
    let still = Date.now();
    const timer = setInterval(() => {
      let reading: number;
      if (decoded) {
        reading = pictures.current;
      } else {
        const el = videoRef.current;
        if (!el || el.paused) return;
        reading = el.currentTime;
      }
      if (reading !== last) {
        same = 0;
        last = reading;
        still = Date.now();
      } else if (++same >= 2) {
        same = 0;
        const at = decoded ? (Date.now() - still) / 1000 : reading;
        onFailure(`замер на ${at.toFixed(1)}с`);
      }
    }, STALL_READ_MS);
    return () => clearInterval(timer);
  }, [watchStall, decoded, onFailure]);

  // One log entry per change of what is played; the widget's start itself is no change.
  const logged = useRef<string | null>(null);
  useEffect(() => {
    let text = "—";
    if (ready) {
      if (s.checking) text = "жду камеру";
      else if (format === "jpeg") text = "покадровый режим";
      else text = url ?? `${format}: жду адрес`;
    }
    const key = JSON.stringify([ready, format, url, s.checking]);
    const first = logged.current === null;
    if (logged.current === key) return;
    logged.current = key;
    if (!first) frontLog("info", `поток: ${text}`);
  }, [ready, format, url, s.checking]);

  return {
    url,
    format,
    audioUrl: d.audioUrl,
    ready,
    failed: s.failed,
    cameraLost: s.cameraLost,
    reason: s.reason,
    playing: s.playing,
    hasAudio: d.hasAudio,
    frameRestarts: s.frameRestarts,
    videoRef,
    onPlaying,
    onFailure,
  };
}

function initialState(): EngineState {
  return {
    codec: null,
    hasAudio: false,
    mediaPending: true,
    attempt: 0,
    frameRestarts: 0,
    bans: {},
    runKey: "",
    mediaKey: "",
    ...RUN_RESET,
  };
}

export interface JpegFramePlayerProps {
  bootstrap: Bootstrap | null;
  onFrame(): void;
  onFailure(reason: string): void;
}

export function frameUrl(b: Bootstrap, camera: number, request: number): string {
  return `${b.origin}/cameras/${camera}/image?stream=sub&${b.authQuery}&_t=${request}`;
}

// Request numbers run on for the page: an image URL the page has shown once would come back
// from the page's image memory instead of the server.
let frameRequests = 0;

// Still frames fetched one after another, the engine's last resort.
export function JpegFramePlayer({ bootstrap, onFrame, onFailure }: JpegFramePlayerProps) {
  const camera = bootstrap?.configured ? bootstrap.config.camera : null;
  const origin = bootstrap?.origin ?? null;
  const [shown, setShown] = useState(0);
  const imageRef = useReleasedImage();
  const errors = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const latest = useRef({ bootstrap, onFrame, onFailure });
  latest.current = { bootstrap, onFrame, onFailure };

  const request = useCallback(() => {
    clearTimeout(timer.current);
    setShown(++frameRequests);
  }, []);
  const requestLater = () => {
    clearTimeout(timer.current);
    const pause = Math.max(MIN_FRAME_PAUSE_MS, latest.current.bootstrap?.config.frameIntervalMs ?? 0);
    timer.current = setTimeout(request, pause);
  };

  useEffect(() => {
    errors.current = 0;
    request();
    return () => clearTimeout(timer.current);
  }, [origin, camera, request]);

  if (!bootstrap || camera === null) return <div className="widget__placeholder">Камера не выбрана</div>;
  if (shown === 0) return null;
  return (
    <img
      ref={imageRef}
      className="widget__player"
      src={frameUrl(bootstrap, camera, shown)}
      alt=""
      draggable={false}
      onLoad={() => {
        errors.current = 0;
        latest.current.onFrame();
        requestLater();
      }}
      onError={() => {
        errors.current += 1;
        if (errors.current >= FRAME_FAILURE_LIMIT) {
          clearTimeout(timer.current);
          latest.current.onFailure("кадры не приходят");
          return;
        }
        requestLater();
      }}
    />
  );
}
