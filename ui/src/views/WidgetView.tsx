// The widget: the picture of one camera and the controls over it.
import { useEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from "react";
import {
  authFailed,
  cameraMedia,
  cameraSignal,
  fetchCameras,
  hideToTray,
  loadConfig,
  onAuthFailed,
  onConfigUpdated,
  onDetectionAlert,
  onHoverSuppress,
  onMouseOver,
  onOpacityPreview,
  onStreamStatus,
  onWidgetMaximized,
  onWidgetVisible,
  openSettings,
  playCamera,
  popupMenu,
  quitApp,
  setCamera,
  setFocus,
  setHovered as sendHovered,
  setMuted as sendMuted,
  startDragging,
  subscribe,
  toggleWidgetMaximize,
  type Bootstrap,
  type Camera,
  type Config,
  type MenuItem,
  type StreamStatusText,
} from "../bridge";
import { errorText, frontLog } from "../frontlog";
import { shownName } from "../names";
import { useCycleRotator, useCycleSignalWatch } from "../widget/cycle";
import { usePlaybackEngine } from "../widget/engine";
import {
  ChevronLeftIcon,
  ChevronRightIcon,
  CrossIcon,
  GearIcon,
  SoundOffIcon,
  SoundOnIcon,
} from "../widget/icons";
import { InPagePicture } from "../widget/InPagePicture";
import { ResizeHandles } from "../widget/ResizeHandles";
import { useReleasedImage } from "../widget/release";
import { useSnapshotCache, useSnapshotUrl } from "../widget/snapshotCache";

export const CONNECTING_WAIT_MS = 3_000;
export const HOVER_SUPPRESS_MS = 400;
export const DOUBLE_PRESS_MS = 500;
export const PRESS_SLOP_PX = 4;
export const LOST_CHECK_MS = 5_000;
export const CAMERA_LIST_RETRY_MS = 10_000;

const CONNECTING = "Подключение…";
const REJECTED = "Неверный логин или пароль";

const NATIVE_MESSAGES: Partial<Record<StreamStatusText, string>> = {
  "failed-server": "Сервер не отвечает",
  "failed-stream": "Поток не открывается",
  "failed-certificate-untrusted": "Сертификат сервера не заверен — ему нет доверия",
  "failed-certificate-name": "Сертификат сервера выдан на другое имя",
  "failed-certificate-expired": "Срок действия сертификата сервера истёк",
  "failed-certificate-changed": "Сертификат сервера сменился",
};

const NO_CAMERAS: readonly number[] = [];

interface StatusInputs {
  bootstrap: Bootstrap | null;
  loginRejected: boolean;
  engineLost: boolean;
  nativeLost: boolean;
  nativeMessage: string | null;
  // The in-page engine's reason (a refused certificate), or null.
  engineReason?: string | null;
}

// The first status text that applies; CONNECTING when none of the others does.
export function statusText(s: StatusInputs): string {
  const b = s.bootstrap;
  if (b && !b.configured) return "Нет настроек";
  if (b && b.config.connected === false) return "Отключено";
  if (b && s.loginRejected) return REJECTED;
  if (b && b.config.camera === null) return "Камера не выбрана";
  if (s.engineLost) return "Нет сигнала с камеры";
  if (s.nativeLost) return "Камера не работает";
  if (s.nativeMessage !== null) return s.nativeMessage;
  if (s.engineReason) return s.engineReason;
  return CONNECTING;
}

// The picture layer's opacity, 0.1 to 1.
export function pictureOpacity(full: boolean, preview: number | null, config: Config | undefined): number {
  if (full) return 1;
  const percent = preview ?? config?.opacity ?? 100;
  return Math.min(100, Math.max(10, percent)) / 100;
}

// The menu's cameras: the cycle's that the server knows, in cycle order, or every camera.
function menuCameras(config: Config | undefined, cameras: Camera[]): Camera[] {
  const cycle = config?.cycle;
  if (!cycle?.enabled || cycle.cameras.length === 0) return cameras;
  // By id, first of each: a cycle of thousands would otherwise cost a scan of the list per id.
  const byId = new Map<number, Camera>();
  for (const c of cameras) if (!byId.has(c.id)) byId.set(c.id, c);
  return cycle.cameras.flatMap((id) => byId.get(id) ?? []);
}

interface Press {
  time: number;
  x: number;
  y: number;
}

export function WidgetView() {
  const cache = useSnapshotCache();
  const [bootstrap, setBootstrap] = useState<Bootstrap | null>(null);
  const [cameras, setCameras] = useState<Camera[]>([]);
  const [hovered, setHovered] = useState(false);
  const [maximized, setMaximized] = useState(false);
  const [visible, setVisible] = useState(true);
  const [alert, setAlert] = useState(false);
  const [loginRejected, setLoginRejected] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const [muted, setMuted] = useState(true);
  const [opacityPreview, setOpacityPreview] = useState<number | null>(null);
  const [nativePlaying, setNativePlaying] = useState(false);
  const [nativeMessage, setNativeMessage] = useState<string | null>(null);
  const [nativeSound, setNativeSound] = useState(false);
  const [nativeLost, setNativeLost] = useState(false);
  const [posterLoaded, setPosterLoaded] = useState<string | null>(null);
  const [waited, setWaited] = useState(false);

  const picked = useRef<number | null>(null);
  const lastPress = useRef<Press | null>(null);
  const lastPointer = useRef<{ x: number; y: number } | null>(null);
  const hoverSuppressedUntil = useRef(0);
  const posterRef = useReleasedImage();
  const menuBusy = useRef(false);
  const maximizing = useRef(false);
  const stopDragWatch = useRef<(() => void) | null>(null);

  const config = bootstrap?.config;
  const native = bootstrap?.nativeVideo === true;
  const configured = bootstrap?.configured === true;
  const connected = config?.connected !== false;
  const active = configured && connected;
  const cycle = config?.cycle;
  const cycling = !!cycle?.enabled && cycle.cameras.length >= 2;
  const camera = config?.camera ?? null;
  const stream = maximized ? "main" : (config?.stream ?? "sub");
  const origin = bootstrap?.origin ?? null;
  const authQuery = bootstrap?.authQuery ?? null;
  const rtsp = config?.rtsp ?? false;

  const engineBootstrap = native || loginRejected ? null : bootstrap;
  // Hidden, the engine plays nothing; shown again, it starts afresh.
  const engine = usePlaybackEngine(engineBootstrap, maximized, visible);
  const picture = native ? nativePlaying : engine.playing;
  const posterUrl = useSnapshotUrl(camera);

  const status = statusText({
    bootstrap,
    loginRejected,
    engineLost: engine.cameraLost,
    nativeLost,
    nativeMessage,
    engineReason: native ? null : engine.reason,
  });
  const waiting = status === CONNECTING && !picture;

  useEffect(() => {
    // A load reply that comes after a newer record has nothing to add; nor has the latch's reply
    // once its event came: the page may run an event before the reply to an earlier ask.
    let updated = false;
    let heardLatch = false;
    const offs = [
      subscribe(onWidgetVisible(setVisible)),
      subscribe(onWidgetMaximized(setMaximized)),
      subscribe(
        onHoverSuppress(() => {
          setHovered(false);
          hoverSuppressedUntil.current = Date.now() + HOVER_SUPPRESS_MS;
        }),
      ),
      subscribe(onMouseOver(setHovered)),
      subscribe(onOpacityPreview(setOpacityPreview)),
      subscribe(
        onAuthFailed((rejected) => {
          heardLatch = true;
          setLoginRejected(rejected);
        }),
      ),
      subscribe(onDetectionAlert(setAlert)),
      subscribe(
        onConfigUpdated((b) => {
          updated = true;
          setBootstrap(b);
          setOpacityPreview(null);
        }),
      ),
    ];
    void loadConfig().then((b) => {
      if (!updated) setBootstrap(b);
    });
    void authFailed().then((rejected) => {
      if (!heardLatch) setLoginRejected(rejected);
    });
    return () => {
      for (const off of offs) off();
      stopDragWatch.current?.();
    };
  }, []);

  useEffect(() => {
    setWaited(false);
    if (!waiting) return;
    const timer = setTimeout(() => setWaited(true), CONNECTING_WAIT_MS);
    return () => clearTimeout(timer);
  }, [waiting, camera]);

  // The camera list, for names and the menu. A failed read is tried again while the
  // connection is on, so names come once the server is back; a repeated error is logged once.
  useEffect(() => {
    if (!bootstrap || !configured || loginRejected) return;
    const server = bootstrap.config.server;
    let stale = false;
    let retry: ReturnType<typeof setTimeout> | undefined;
    let lastError: string | null = null;
    const read = () => {
      fetchCameras(server).then(
        (list) => {
          if (stale) return;
          frontLog("info", `камер получено: ${list.length}`);
          setCameras(list);
        },
        (e) => {
          if (stale) return;
          const text = errorText(e);
          if (text !== lastError) frontLog("error", `список камер: ${text}`);
          lastError = text;
          setCameras([]);
          if (connected) retry = setTimeout(read, CAMERA_LIST_RETRY_MS);
        },
      );
    };
    read();
    return () => {
      stale = true;
      clearTimeout(retry);
    };
    // The server part is behind the origin and the credentials.
  }, [configured, connected, origin, authQuery, loginRejected]);

  useEffect(() => {
    if (!native) return;
    sendHovered(hovered).catch((e) => frontLog("error", `hover окна видео: ${errorText(e)}`));
  }, [native, hovered]);

  // Native path: play.
  const nativeWanted = native && active && visible && !loginRejected && camera !== null;
  useEffect(() => {
    if (!nativeWanted) return;
    const immediate = picked.current === camera;
    picked.current = null;
    playCamera(camera, stream, immediate).catch((e) => frontLog("error", `play_camera: ${errorText(e)}`));
  }, [nativeWanted, camera, stream, origin, authQuery, rtsp]);

  // Native path: sound on or off.
  useEffect(() => {
    if (!native) return;
    sendMuted(muted).catch((e) => frontLog("error", `set_muted: ${errorText(e)}`));
  }, [native, muted]);

  // Native path: the player's status. Once the video is stopped (hidden, disconnected, no
  // camera, rejected) nothing plays, and no status is sent to say so; a status still on its
  // way from before the stop is no news either.
  const wantedNow = useRef(nativeWanted);
  useEffect(() => {
    if (!native) return;
    return subscribe(
      onStreamStatus((s) => {
        if (!wantedNow.current) return;
        setNativePlaying(s === "playing");
        setNativeMessage(NATIVE_MESSAGES[s] ?? null);
      }),
    );
  }, [native]);

  useEffect(() => {
    wantedNow.current = nativeWanted;
    if (nativeWanted) return;
    setNativePlaying(false);
    setNativeMessage(null);
  }, [nativeWanted]);

  // Native path: whether the camera's stream has sound.
  useEffect(() => {
    if (!native || !active || loginRejected || camera === null) return;
    let stale = false;
    setNativeSound(false);
    cameraMedia(camera, stream).then(
      (media) => {
        if (!stale) setNativeSound(media.hasAudio);
      },
      () => {},
    );
    return () => {
      stale = true;
    };
  }, [native, active, loginRejected, camera, stream, origin, authQuery]);

  // Native path: the camera's own signal, while no cycle watches it.
  const checkLost = native && !cycling && active && visible && !loginRejected && camera !== null;
  useEffect(() => {
    setNativeLost(false);
    if (!checkLost || camera === null) return;
    let stale = false;
    let lost = false;
    const timer = setInterval(() => {
      cameraSignal(camera, stream).then(
        (signal) => {
          if (stale) return;
          const now = signal === "lost";
          if (now !== lost) frontLog("info", now ? "сигнала с камеры нет" : "камера вернулась");
          lost = now;
          setNativeLost(now);
        },
        () => {},
      );
    }, LOST_CHECK_MS);
    return () => {
      stale = true;
      clearInterval(timer);
    };
  }, [checkLost, camera, stream]);

  // The poster of the current camera, fetched while the widget is in sight.
  useEffect(() => {
    if (!visible || !bootstrap?.configured || camera === null) return;
    cache.abortOthers(camera);
    void cache.fetch(bootstrap, camera);
  }, [visible, bootstrap, camera, cache]);

  const rotatorBootstrap = loginRejected ? null : bootstrap;
  const lost = useCycleSignalWatch(rotatorBootstrap, cycling && visible ? cycle.cameras : NO_CAMERAS, stream);
  const step = useCycleRotator({
    bootstrap: rotatorBootstrap,
    playing: picture,
    paused: hovered || maximized || !visible || menuOpen,
    hidden: !visible,
    stream,
    lost,
  });

  const onPointerMove = (e: ReactMouseEvent) => {
    const previous = lastPointer.current;
    lastPointer.current = { x: e.clientX, y: e.clientY };
    if (Date.now() < hoverSuppressedUntil.current) return;
    if (previous && previous.x === e.clientX && previous.y === e.clientY) return;
    setHovered(true);
  };

  const toggleMaximize = () => {
    if (maximizing.current) return;
    maximizing.current = true;
    toggleWidgetMaximize()
      .then(setMaximized, (e) => frontLog("error", `разворот виджета: ${errorText(e)}`))
      .finally(() => {
        maximizing.current = false;
      });
  };

  // Until the button is released: a move of PRESS_SLOP_PX on either axis starts a move drag.
  const watchForDrag = (from: Press) => {
    stopDragWatch.current?.();
    const stop = () => {
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", stop);
      if (stopDragWatch.current === stop) stopDragWatch.current = null;
    };
    const move = (e: MouseEvent) => {
      if ((e.buttons & 1) === 0) return stop();
      if (Math.abs(e.clientX - from.x) < PRESS_SLOP_PX && Math.abs(e.clientY - from.y) < PRESS_SLOP_PX) return;
      stop();
      lastPress.current = null;
      void startDragging();
    };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", stop);
    stopDragWatch.current = stop;
  };

  const onPress = (e: ReactMouseEvent) => {
    if (e.button !== 0) return;
    const target = e.target as Element;
    if (target.closest(".widget__toolbar, .widget__cycle, .widget__placeholder-action, .resize")) return;
    e.preventDefault();
    const press = { time: Date.now(), x: e.clientX, y: e.clientY };
    const last = lastPress.current;
    if (
      last &&
      press.time - last.time < DOUBLE_PRESS_MS &&
      Math.abs(press.x - last.x) < PRESS_SLOP_PX &&
      Math.abs(press.y - last.y) < PRESS_SLOP_PX
    ) {
      lastPress.current = null;
      toggleMaximize();
      return;
    }
    lastPress.current = press;
    if (!maximized) watchForDrag(press);
  };

  const menuItems = (): MenuItem[] => {
    const listed = menuCameras(config, cameras);
    const items: MenuItem[] =
      listed.length === 0
        ? [{ text: "Список камер недоступен", enabled: false }]
        : listed.map((c) => ({
            text: shownName(c.name),
            checked: c.id === camera,
            action: () => {
              picked.current = c.id === camera ? null : c.id;
              void setCamera(c.id);
            },
          }));
    items.push(
      { separator: true },
      { text: "Настройки…", action: () => void openSettings() },
      { separator: true },
      { text: "Выход", action: () => void quitApp() },
    );
    return items;
  };

  const onMenu = (e: ReactMouseEvent) => {
    e.preventDefault();
    if (menuBusy.current) return;
    menuBusy.current = true;
    setMenuOpen(true);
    const shown = (async () => {
      await setFocus();
      await popupMenu(menuItems());
    })();
    // A failure goes on to the page's unhandled-rejection hook.
    void shown.finally(() => {
      menuBusy.current = false;
      setMenuOpen(false);
    });
  };

  const opacity = pictureOpacity(hovered || maximized || alert, opacityPreview, config);
  const shownStatus = status === CONNECTING && !waited ? null : status;
  const name = camera === null ? "" : (cameras.find((c) => c.id === camera)?.name ?? `Камера ${camera}`);
  const sound = native ? nativeSound : engine.hasAudio && engine.format !== "jpeg";
  const visibleClass = (base: string) => (hovered ? `${base} ${base}--visible` : base);

  return (
    <div
      className="widget"
      onMouseMove={onPointerMove}
      onMouseLeave={() => setHovered(false)}
      onMouseDown={onPress}
      onContextMenu={onMenu}
    >
      <div className={native ? "widget__video widget__video--native" : "widget__video"} style={{ opacity }}>
        {!native && (
          <InPagePicture
            engine={engine}
            bootstrap={engineBootstrap}
            posterUrl={posterUrl}
            muted={muted}
            visible={visible}
            onMutedByEngine={() => setMuted(true)}
          />
        )}
        {!picture && (
          <div className="widget__placeholder">
            {posterUrl !== null && (
              <img
                key={posterUrl}
                ref={posterRef}
                className="widget__poster"
                src={posterUrl}
                alt=""
                draggable={false}
                style={posterLoaded === posterUrl ? undefined : { visibility: "hidden" }}
                onLoad={() => setPosterLoaded(posterUrl)}
                onError={() => setPosterLoaded(null)}
              />
            )}
            {shownStatus !== null && <div className="widget__placeholder-text">{shownStatus}</div>}
            {status === REJECTED && (
              <button className="widget__placeholder-action" onClick={() => void openSettings()}>
                Настройки
              </button>
            )}
          </div>
        )}
        {native && picture && nativeLost && <div className="widget__status">Камера не работает</div>}
      </div>
      {camera !== null && <div className={visibleClass("widget__name")}>{shownName(name)}</div>}
      {cycling && (
        <div className={visibleClass("widget__cycle")}>
          <button title="Предыдущая камера" onClick={() => step(-1)}>
            <ChevronLeftIcon />
          </button>
          <button title="Следующая камера" onClick={() => step(1)}>
            <ChevronRightIcon />
          </button>
        </div>
      )}
      <div className={visibleClass("widget__toolbar")}>
        {sound && (
          <button title={muted ? "Включить звук" : "Выключить звук"} onClick={() => setMuted((m) => !m)}>
            {muted ? <SoundOffIcon /> : <SoundOnIcon />}
          </button>
        )}
        <button title="Настройки" onClick={() => void openSettings()}>
          <GearIcon />
        </button>
        <button title="Свернуть в трей" onClick={() => void hideToTray()}>
          <CrossIcon />
        </button>
      </div>
      {hovered && !maximized && <ResizeHandles />}
    </div>
  );
}
