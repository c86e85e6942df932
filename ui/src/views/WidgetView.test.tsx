import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport, type Bootstrap, type Camera, type Config, type MenuItem } from "../bridge";
import { deferred, fakeProgram, recorded, recordedExchange } from "../testing/fakeProgram";
import { advance, boot, config, flush, logs, snapshotServer } from "../testing/widgetFixtures";
import { SnapshotCacheContext } from "../widget/snapshotCache";
import { pictureOpacity, statusText, WidgetView } from "./WidgetView";

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  setTransport();
});

const CAMERAS: Camera[] = [
  { id: 1, name: "Двор" },
  { id: 2, name: "Подъезд" },
  { id: 3, name: "Парковка" },
];

type Handlers = Record<string, (args: Record<string, unknown>) => unknown>;

async function setup({ bootstrap = boot(), rejected = false, handlers = {} as Handlers } = {}) {
  const server = snapshotServer();
  let maximized = false;
  let menuReply: number | null = null;
  const menus: MenuItem[][] = [];
  const program = fakeProgram({
    log_front: () => null,
    load_config: () => bootstrap,
    auth_failed: () => rejected,
    fetch_cameras: () => CAMERAS,
    camera_media: () => ({ codec: "avc", hasAudio: false }),
    camera_signal: () => "live",
    play_camera: () => null,
    set_muted: () => null,
    set_hovered: () => null,
    set_camera: () => null,
    advance_camera: () => null,
    preload_camera: () => null,
    cancel_preload: () => null,
    open_settings: () => null,
    hide_to_tray: () => null,
    quit_app: () => null,
    toggle_widget_maximize: () => (maximized = !maximized),
    "window.set_focus": () => null,
    "window.start_dragging": () => null,
    "window.start_resize_dragging": () => null,
    "menu.popup": (args) => {
      menus.push(args.items as MenuItem[]);
      return { chosen: menuReply };
    },
    ...handlers,
  });
  const view = render(
    <SnapshotCacheContext.Provider value={server.cache}>
      <WidgetView />
    </SnapshotCacheContext.Provider>,
  );
  await flush();
  const root = view.container.firstElementChild as HTMLElement;
  return {
    program,
    server,
    root,
    menus,
    chooseInMenu: (index: number | null) => (menuReply = index),
    commands: () => program.names().filter((n) => n !== "log_front"),
  };
}

const dispatch = (name: string, payload?: unknown) =>
  act(() => window.__TIVRA_KELM__!.dispatch(name, payload));
const update = async (b: Bootstrap) => {
  dispatch("config-updated", b);
  await flush();
};
const withConfig = (patch: Partial<Config>, extra: Partial<Bootstrap> = {}) => boot(config(patch), extra);

const placeholderText = () => document.querySelector(".widget__placeholder-text")?.textContent ?? null;
const layer = () => document.querySelector(".widget__video") as HTMLElement;
const toolbar = () => document.querySelector(".widget__toolbar") as HTMLElement;
let seq = 0;
const streamStatus = async (status: string) => {
  dispatch("stream-status", { status, seq: ++seq });
  await flush();
};

describe("status texts", () => {
  it("the first text that applies wins", () => {
    const unconfigured = withConfig({ server: { ...config().server, login: "" } });
    const off = withConfig({ connected: false });
    const noCamera = withConfig({ camera: null });
    const all = { loginRejected: true, engineLost: true, nativeLost: true, nativeMessage: "Сервер не отвечает" };
    const none = { loginRejected: false, engineLost: false, nativeLost: false, nativeMessage: null };
    const table: [Parameters<typeof statusText>[0], string][] = [
      [{ bootstrap: unconfigured, ...all }, "Нет настроек"],
      [{ bootstrap: off, ...all }, "Отключено"],
      [{ bootstrap: noCamera, ...all }, "Неверный логин или пароль"],
      [{ bootstrap: noCamera, ...all, loginRejected: false }, "Камера не выбрана"],
      [{ bootstrap: boot(), ...all, loginRejected: false }, "Нет сигнала с камеры"],
      [{ bootstrap: boot(), ...none, nativeLost: true, nativeMessage: "Сервер не отвечает" }, "Камера не работает"],
      [{ bootstrap: boot(), ...none, nativeMessage: "Поток не открывается" }, "Поток не открывается"],
      [{ bootstrap: null, ...none, loginRejected: true }, "Подключение…"],
    ];
    expect(table.map(([inputs]) => statusText(inputs))).toEqual(table.map(([, text]) => text));
  });

  it.each([
    ["without settings", withConfig({ server: { ...config().server, host: " " } }), false, "Нет настроек"],
    ["disconnected", withConfig({ connected: false }), false, "Отключено"],
    ["with a rejected login", boot(), true, "Неверный логин или пароль"],
    ["without a camera", withConfig({ camera: null }), false, "Камера не выбрана"],
  ])("%s the widget says so at once", async (_name, bootstrap, rejected, text) => {
    const { program } = await setup({ bootstrap, rejected });
    expect(placeholderText()).toBe(text);
    expect(program.calls("play_camera")).toEqual([]);
    const action = document.querySelector(".widget__placeholder-action");
    expect(action !== null).toBe(rejected);
    if (action) {
      expect(program.calls("fetch_cameras")).toEqual([]);
      fireEvent.click(action);
      await flush();
      expect(program.calls("open_settings")).toHaveLength(1);
    }
  });

  it("Подключение… comes after 3 s without a picture, again after a camera change", async () => {
    await setup();
    await advance(2_999);
    expect(placeholderText()).toBeNull();
    await advance(1);
    expect(placeholderText()).toBe("Подключение…");
    await update(withConfig({ camera: 3 }));
    expect(placeholderText()).toBeNull();
    await advance(3_000);
    expect(placeholderText()).toBe("Подключение…");
    await streamStatus("playing");
    expect(document.querySelector(".widget__placeholder")).toBeNull();
  });

  it("follows the native player's status and forgets it when the widget hides", async () => {
    await setup();
    await streamStatus("failed-server");
    expect(placeholderText()).toBe("Сервер не отвечает");
    await streamStatus("failed-stream");
    expect(placeholderText()).toBe("Поток не открывается");
    for (const [status, text] of [
      ["failed-certificate-untrusted", "Сертификат сервера не заверен — ему нет доверия"],
      ["failed-certificate-name", "Сертификат сервера выдан на другое имя"],
      ["failed-certificate-expired", "Срок действия сертификата сервера истёк"],
      ["failed-certificate-changed", "Сертификат сервера сменился"],
    ] as const) {
      await streamStatus(status);
      expect(placeholderText()).toBe(text);
    }
    await streamStatus("connecting");
    expect(placeholderText()).toBeNull();
    await streamStatus("failed-server");
    dispatch("stream-status", { status: "playing", seq }); // a repeated seq changes nothing
    dispatch("widget-visible", false);
    await flush();
    expect(placeholderText()).toBeNull();
  });

  it.each([
    ["disconnected", { connected: false }, "Отключено"],
    ["without a camera", { camera: null }, "Камера не выбрана"],
    ["not configured", { server: { ...config().server, login: "" } }, "Нет настроек"],
  ])("a stopped native video is no picture: %s", async (_name, patch, text) => {
    const { program } = await setup();
    await streamStatus("playing");
    expect(document.querySelector(".widget__placeholder")).toBeNull();
    await update(withConfig(patch as Partial<Config>));
    expect(placeholderText()).toBe(text);
    // A status sent before the stop and heard after it changes nothing.
    await streamStatus("playing");
    expect(placeholderText()).toBe(text);

    await update(boot());
    expect(program.calls("play_camera")).toHaveLength(2);
    expect(document.querySelector(".widget__placeholder")).not.toBeNull();
    await streamStatus("playing");
    expect(document.querySelector(".widget__placeholder")).toBeNull();
  });

  it("checks the camera's signal every 5 s while it does not cycle", async () => {
    let signal = "live";
    const { program } = await setup({ handlers: { camera_signal: () => signal } });
    await advance(4_999);
    expect(program.calls("camera_signal")).toEqual([]);
    await advance(1);
    expect(program.calls("camera_signal")).toEqual([{ camera: 2, stream: "sub" }]);
    signal = "lost";
    await advance(5_000);
    expect(placeholderText()).toBe("Камера не работает");
    await streamStatus("playing");
    expect(document.querySelector(".widget__status")?.textContent).toBe("Камера не работает");
    await advance(5_000);
    signal = "live";
    await advance(5_000);
    expect(document.querySelector(".widget__status")).toBeNull();
    expect(logs(program).filter((l) => /сигнала с камеры нет|камера вернулась/.test(l))).toEqual([
      "info сигнала с камеры нет",
      "info камера вернулась",
    ]);

    await update(withConfig({ cycle: { enabled: true, cameras: [1, 2], periodSecs: 10 } }));
    const asked = program.calls("camera_signal").filter((a) => a.camera === 2).length;
    await advance(50_000);
    // The cycle's own watch asks once a minute, the widget's check no more.
    expect(program.calls("camera_signal").filter((a) => a.camera === 2).length).toBe(asked + 1);
  });
});

describe("native path", () => {
  it("plays the camera, and the main stream while maximized", async () => {
    const { program, root } = await setup({ bootstrap: withConfig({ camera: 2, stream: "sub" }) });
    expect(program.calls("play_camera")).toEqual([{ camera: 2, stream: "sub", immediate: false }]);
    expect(program.calls("set_muted")).toEqual([{ muted: true }]);
    fireEvent.mouseDown(root, { button: 0, clientX: 50, clientY: 50 });
    fireEvent.mouseDown(root, { button: 0, clientX: 52, clientY: 51 });
    await flush();
    expect(program.calls("toggle_widget_maximize")).toHaveLength(1);
    expect(program.calls("play_camera").at(-1)).toEqual({ camera: 2, stream: "main", immediate: false });
    expect(layer().style.opacity).toBe("1");
    await advance(600);
    fireEvent.mouseDown(root, { button: 0, clientX: 50, clientY: 50 });
    fireEvent.mouseDown(root, { button: 0, clientX: 50, clientY: 50 });
    await flush();
    expect(program.calls("play_camera").at(-1)).toEqual({ camera: 2, stream: "sub", immediate: false });
    expect(layer().style.opacity).toBe("0.8");
  });

  it("goes back to the sub stream when the program restores the widget itself", async () => {
    let maximized = false;
    const { program, root } = await setup({
      bootstrap: withConfig({ camera: 2, stream: "sub" }),
      handlers: { toggle_widget_maximize: () => (maximized = !maximized) },
    });
    fireEvent.mouseDown(root, { button: 0, clientX: 50, clientY: 50 });
    fireEvent.mouseDown(root, { button: 0, clientX: 52, clientY: 51 });
    await flush();
    expect(program.calls("play_camera").at(-1)).toEqual({ camera: 2, stream: "main", immediate: false });
    // Its monitor went away: the program restored it and says so.
    maximized = false;
    dispatch("widget-maximized", false);
    await flush();
    expect(program.calls("play_camera").at(-1)).toEqual({ camera: 2, stream: "sub", immediate: false });
    expect(layer().style.opacity).toBe("0.8");
    // The next double click maximizes again.
    await advance(600);
    fireEvent.mouseDown(root, { button: 0, clientX: 50, clientY: 50 });
    fireEvent.mouseDown(root, { button: 0, clientX: 50, clientY: 50 });
    await flush();
    expect(program.calls("play_camera").at(-1)).toEqual({ camera: 2, stream: "main", immediate: false });
  });

  it("offers the sound button only for a camera with sound, and the newest answer counts", async () => {
    const first = deferred<unknown>();
    const answers = [first.promise, { codec: "avc", hasAudio: false }];
    const { program } = await setup({
      bootstrap: withConfig({ camera: 1 }),
      handlers: { camera_media: () => answers.shift() },
    });
    await update(withConfig({ camera: 3 }));
    first.resolve({ codec: "avc", hasAudio: true });
    await flush();
    expect(screen.queryByTitle("Включить звук")).toBeNull();

    answers.push({ codec: "hevc", hasAudio: true });
    await update(withConfig({ camera: 1 }));
    fireEvent.click(screen.getByTitle("Включить звук"));
    await flush();
    expect(screen.getByTitle("Выключить звук")).toBeTruthy();
    expect(program.calls("set_muted")).toEqual([{ muted: true }, { muted: false }]);
  });

  it("keeps the latch's event over the reply of an earlier ask that the page runs after it", async () => {
    const reply = deferred<boolean>();
    await setup({ handlers: { auth_failed: () => reply.promise } });
    dispatch("auth-failed", true);
    reply.resolve(false);
    await flush();
    expect(placeholderText()).toBe("Неверный логин или пароль");
  });

  it("stops asking to play while hidden or rejected", async () => {
    const { program } = await setup();
    dispatch("widget-visible", false);
    dispatch("auth-failed", true);
    dispatch("widget-visible", true);
    await flush();
    expect(program.calls("play_camera")).toHaveLength(1);
    dispatch("auth-failed", false);
    await flush();
    expect(program.calls("play_camera")).toHaveLength(2);
  });

  it("logs failed native commands", async () => {
    const fail = () => {
      throw "нет окна видео";
    };
    const { program, root } = await setup({
      handlers: { play_camera: fail, set_muted: fail, set_hovered: fail, toggle_widget_maximize: fail },
    });
    fireEvent.mouseMove(root, { clientX: 5, clientY: 5 });
    fireEvent.mouseDown(root, { button: 0, clientX: 50, clientY: 50 });
    fireEvent.mouseDown(root, { button: 0, clientX: 50, clientY: 50 });
    await flush();
    expect(logs(program).filter((l) => l.startsWith("error")).sort()).toEqual([
      "error hover окна видео: нет окна видео",
      "error hover окна видео: нет окна видео",
      "error play_camera: нет окна видео",
      "error set_muted: нет окна видео",
      "error разворот виджета: нет окна видео",
    ]);
  });
});

describe("hover and opacity", () => {
  it("shows the overlays while hovered, except right after a hover-suppress", async () => {
    const { program, root } = await setup();
    const shown = () => toolbar().classList.contains("widget__toolbar--visible");
    fireEvent.mouseMove(root, { clientX: 10, clientY: 10 });
    await flush();
    expect(shown()).toBe(true);
    expect(document.querySelector(".widget__name--visible")?.textContent).toBe("Подъезд");
    expect(document.querySelectorAll(".resize")).toHaveLength(8);
    fireEvent.mouseLeave(root);
    await flush();
    expect(shown()).toBe(false);
    fireEvent.mouseMove(root, { clientX: 10, clientY: 10 }); // the same place: no real move
    await flush();
    expect(shown()).toBe(false);

    dispatch("mouse-over", true);
    dispatch("hover-suppress");
    await advance(100);
    fireEvent.mouseMove(root, { clientX: 20, clientY: 20 });
    await advance(299);
    fireEvent.mouseMove(root, { clientX: 30, clientY: 30 });
    await flush();
    expect(shown()).toBe(false);
    await advance(1);
    fireEvent.mouseMove(root, { clientX: 40, clientY: 40 });
    await flush();
    expect(shown()).toBe(true);
    expect(program.calls("set_hovered").map((a) => a.hovered)).toEqual([false, true, false, true, false, true]);
  });

  it.each([
    ["the settings' opacity", false, null, 80, 0.8],
    ["a preview", false, 35, 80, 0.35],
    ["a preview below the floor", false, 3, 80, 0.1],
    ["a value above 100", false, null, 250, 1],
    ["full while hovered, maximized or alerted", true, 35, 80, 1],
  ])("%s", (_name, full, preview, opacity, expected) => {
    expect(pictureOpacity(full, preview, config({ opacity }))).toBe(expected);
  });

  it("a preview lasts until the next config-updated; an alert shows the picture fully", async () => {
    await setup();
    dispatch("opacity-preview", 40);
    expect(layer().style.opacity).toBe("0.4");
    dispatch("detection-alert", true);
    expect(layer().style.opacity).toBe("1");
    dispatch("detection-alert", false);
    await update(withConfig({ opacity: 60 }));
    expect(layer().style.opacity).toBe("0.6");
    expect(layer().className).toBe("widget__video widget__video--native");
  });
});

describe("presses", () => {
  it.each([
    ["a second press within 500 ms and 3 px", 499, 3, 1],
    ["a second press 500 ms later", 500, 0, 0],
    ["a second press 4 px away", 100, 4, 0],
  ])("%s", async (_name, after, away, toggles) => {
    const { program, root } = await setup();
    fireEvent.mouseDown(root, { button: 0, clientX: 100, clientY: 100 });
    fireEvent.mouseUp(window);
    await advance(after);
    fireEvent.mouseDown(root, { button: 0, clientX: 100 + away, clientY: 100 - away });
    await flush();
    expect(program.calls("toggle_widget_maximize")).toHaveLength(toggles);
  });

  it("a move of 4 px with the button held starts a drag, and no double press follows it", async () => {
    const { program, root } = await setup();
    fireEvent.mouseDown(root, { button: 0, clientX: 100, clientY: 100 });
    fireEvent.mouseMove(window, { buttons: 1, clientX: 103, clientY: 97 });
    expect(program.calls("window.start_dragging")).toHaveLength(0);
    fireEvent.mouseMove(window, { buttons: 1, clientX: 100, clientY: 104 });
    fireEvent.mouseMove(window, { buttons: 1, clientX: 100, clientY: 120 });
    fireEvent.mouseDown(root, { button: 0, clientX: 100, clientY: 100 });
    await flush();
    expect(program.calls("window.start_dragging")).toHaveLength(1);
    expect(program.calls("toggle_widget_maximize")).toHaveLength(0);

    // A move after the button was let go ends the watch.
    await advance(1_000);
    fireEvent.mouseDown(root, { button: 0, clientX: 100, clientY: 100 });
    fireEvent.mouseMove(window, { buttons: 0, clientX: 110, clientY: 100 });
    fireEvent.mouseMove(window, { buttons: 1, clientX: 120, clientY: 100 });
    await flush();
    expect(program.calls("window.start_dragging")).toHaveLength(1);
  });

  it("presses on the controls are theirs; a maximized widget is not dragged", async () => {
    const { program, root } = await setup();
    fireEvent.mouseMove(root, { clientX: 10, clientY: 10 });
    await flush();
    const gear = screen.getByTitle("Настройки");
    fireEvent.mouseDown(gear, { button: 0, clientX: 5, clientY: 5 });
    fireEvent.mouseDown(gear, { button: 0, clientX: 5, clientY: 5 });
    fireEvent.click(gear);
    fireEvent.click(screen.getByTitle("Свернуть в трей"));
    await flush();
    expect(program.calls("toggle_widget_maximize")).toHaveLength(0);
    expect(program.names()).toContain("open_settings");
    expect(program.names()).toContain("hide_to_tray");

    // Each handle resizes in its own direction.
    for (const handle of document.querySelectorAll(".resize")) fireEvent.mouseDown(handle, { button: 0 });
    await flush();
    expect(program.calls("window.start_resize_dragging").map((a) => a.direction)).toEqual([
      "North",
      "South",
      "West",
      "East",
      "NorthWest",
      "NorthEast",
      "SouthWest",
      "SouthEast",
    ]);
    expect(program.calls("toggle_widget_maximize")).toHaveLength(0);

    fireEvent.mouseDown(root, { button: 0, clientX: 50, clientY: 50 });
    fireEvent.mouseUp(window);
    fireEvent.mouseDown(root, { button: 0, clientX: 50, clientY: 50 });
    fireEvent.mouseUp(window);
    await flush();
    expect(document.querySelectorAll(".resize")).toHaveLength(0);
    fireEvent.mouseDown(root, { button: 0, clientX: 200, clientY: 50 });
    fireEvent.mouseMove(window, { buttons: 1, clientX: 260, clientY: 50 });
    await flush();
    expect(program.calls("window.start_dragging")).toHaveLength(0);
  });
});

describe("drags as recorded", () => {
  it("a move drag and a resize drag from the right edge send what the real page sent", async () => {
    const { program, root } = await setup();
    fireEvent.mouseDown(root, { button: 0, clientX: 100, clientY: 100 });
    fireEvent.mouseMove(window, { buttons: 1, clientX: 130, clientY: 100 });
    fireEvent.mouseUp(window);
    fireEvent.mouseMove(root, { clientX: 10, clientY: 10 });
    await flush();
    fireEvent.mouseDown(document.querySelector(".resize--e")!, { button: 0 });
    await flush();
    const sent = program.sent.filter((s) => s.channel === "shell").map((s) => [s.name, s.args]);
    const drags = ["widget: the move drag", "widget: the resize drag from the right edge"];
    expect(sent).toEqual(drags.flatMap((name) => recorded[name].map((x) => [x.op, x.args])));
  });
});

describe("context menu and camera list", () => {
  it("lists the cameras with the current one checked; choosing another plays it at once", async () => {
    const { program, root, menus, chooseInMenu } = await setup();
    expect(logs(program)).toContain("info камер получено: 3");
    chooseInMenu(2);
    fireEvent.contextMenu(root);
    fireEvent.contextMenu(root); // one menu at a time
    await flush();
    expect(program.calls("window.set_focus")).toHaveLength(1);
    expect(menus).toEqual([
      [
        { text: "Двор", checked: false },
        { text: "Подъезд", checked: true },
        { text: "Парковка", checked: false },
        { separator: true },
        { text: "Настройки…" },
        { separator: true },
        { text: "Выход" },
      ],
    ]);
    expect(program.calls("set_camera")).toEqual([{ camera: 3 }]);
    await update(withConfig({ camera: 3 }));
    expect(program.calls("play_camera").at(-1)).toEqual({ camera: 3, stream: "sub", immediate: true });

    // The current camera again: set_camera, but no immediate play.
    fireEvent.contextMenu(root);
    await flush();
    expect(program.calls("set_camera").at(-1)).toEqual({ camera: 3 });
    await update(withConfig({ camera: 1 }));
    expect(program.calls("play_camera").at(-1)).toEqual({ camera: 1, stream: "sub", immediate: false });

    chooseInMenu(6);
    fireEvent.contextMenu(root);
    await flush();
    expect(program.calls("quit_app")).toHaveLength(1);
  });

  // The program test's cameras, whose menus the recording holds.
  const RECORDED_CAMERAS: Camera[] = [
    { id: 1, name: "Вход" },
    { id: 2, name: "Двор" },
    { id: 3, name: "Склад" },
  ];
  const menuCases = Object.keys(recorded).filter((name) => recorded[name].some((x) => x.op === "menu.popup"));

  it.each(menuCases)("replays the recorded menu %s", async (name) => {
    const { args, reply } = recordedExchange(name, "menu.popup");
    const items = args.items as { text?: string; checked?: boolean }[];
    const current = RECORDED_CAMERAS.find((c) => items.some((i) => i.text === c.name && i.checked));
    const listed = items.some((i) => RECORDED_CAMERAS.some((c) => c.name === i.text));
    const { program, root, chooseInMenu } = await setup({
      bootstrap: withConfig({ camera: current?.id ?? 1 }),
      handlers: {
        fetch_cameras: () => {
          if (!listed) throw "Сервер не отвечает";
          return RECORDED_CAMERAS;
        },
      },
    });
    const chosen = "ok" in reply ? (reply.ok as { chosen: number | null }).chosen : null;
    chooseInMenu(chosen);
    fireEvent.contextMenu(root);
    await flush();
    // The same operations with the same arguments as the real page sent.
    const ops = program.sent.filter((s) => s.channel === "shell");
    expect(ops.map((s) => [s.name, s.args])).toEqual(recorded[name].map((x) => [x.op, x.args]));
    // And the recorded answer does what the user chose.
    const text = chosen === null ? null : items[chosen].text;
    const camera = RECORDED_CAMERAS.find((c) => c.name === text);
    expect(program.calls("set_camera")).toEqual(camera ? [{ camera: camera.id }] : []);
    expect(program.calls("open_settings")).toHaveLength(text === "Настройки…" ? 1 : 0);
    expect(program.calls("quit_app")).toHaveLength(text === "Выход" ? 1 : 0);
  });

  it("offers the cycle's known cameras in cycle order", async () => {
    const { root, menus } = await setup({
      bootstrap: withConfig({ camera: 3, cycle: { enabled: true, cameras: [3, 9, 1], periodSecs: 10 } }),
    });
    fireEvent.contextMenu(root);
    await flush();
    expect(menus[0].slice(0, 2)).toEqual([
      { text: "Парковка", checked: true },
      { text: "Двор", checked: false },
    ]);
  });

  it("leaves a name's override characters out of the menu and the badge", async () => {
    const { root, menus } = await setup({
      handlers: {
        fetch_cameras: () => [
          { id: 1, name: "Двор" },
          { id: 2, name: "\u202Eevil\u202D" },
        ],
      },
    });
    expect(document.querySelector(".widget__name")?.textContent).toBe("evil");
    fireEvent.contextMenu(root);
    await flush();
    expect(menus[0][1]).toEqual({ text: "evil", checked: true });
  });

  it("without a camera list the badge says Камера {} and the menu has no cameras", async () => {
    const { program, root, menus } = await setup({
      handlers: {
        fetch_cameras: () => {
          throw "Сервер не отвечает";
        },
      },
    });
    expect(document.querySelector(".widget__name")?.textContent).toBe("Камера 2");
    expect(logs(program)).toContain("error список камер: Сервер не отвечает");
    fireEvent.contextMenu(root);
    await flush();
    expect(menus[0][0]).toEqual({ text: "Список камер недоступен", enabled: false });
  });

  it("reads a failed camera list again every 10 s until it comes, while connected", async () => {
    let failures = 2;
    const flaky = () => {
      if (failures-- > 0) throw "Не удалось соединиться с сервером — проверьте адрес и порт";
      return CAMERAS;
    };
    const { program } = await setup({ handlers: { fetch_cameras: flaky } });
    expect(document.querySelector(".widget__name")?.textContent).toBe("Камера 2");
    await advance(9_999);
    expect(program.calls("fetch_cameras")).toHaveLength(1);
    await advance(1);
    await advance(10_000);
    expect(program.calls("fetch_cameras")).toHaveLength(3);
    expect(document.querySelector(".widget__name")?.textContent).toBe("Подъезд");
    // The same error twice is one entry; the list once it came is not read again.
    expect(logs(program).filter((l) => l.startsWith("error список камер"))).toHaveLength(1);
    await advance(60_000);
    expect(program.calls("fetch_cameras")).toHaveLength(3);
  });

  it("does not read a failed camera list again while disconnected", async () => {
    const { program } = await setup({
      bootstrap: withConfig({ connected: false }),
      handlers: {
        fetch_cameras: () => {
          throw "Сервер не отвечает";
        },
      },
    });
    await advance(60_000);
    expect(program.calls("fetch_cameras")).toHaveLength(1);
    // Connecting reads it again, and from then on every 10 s.
    await update(withConfig({ connected: true }));
    await advance(10_000);
    expect(program.calls("fetch_cameras")).toHaveLength(3);
  });

  it("drops the camera list of replaced server details", async () => {
    const old = deferred<Camera[]>();
    const replies: unknown[] = [old.promise, [{ id: 2, name: "Новый подъезд" }]];
    const { program } = await setup({ handlers: { fetch_cameras: () => replies.shift() } });
    await update(withConfig({ server: { ...config().server, password: "new" } }));
    old.resolve(CAMERAS);
    await flush();
    expect(program.calls("fetch_cameras")).toHaveLength(2);
    expect(document.querySelector(".widget__name")?.textContent).toBe("Новый подъезд");
  });
});

describe("poster and cycling", () => {
  it("shows the camera's snapshot once it has loaded, until the picture plays", async () => {
    const { server } = await setup();
    expect(server.cameras()).toEqual([2]);
    server.requests[0].reply();
    await flush();
    const poster = document.querySelector(".widget__poster") as HTMLImageElement;
    expect(poster.src).toBe("data:image/jpeg;base64,1");
    expect(poster.style.visibility).toBe("hidden");
    fireEvent.load(poster);
    expect(poster.style.visibility).toBe("");
    await streamStatus("playing");
    expect(document.querySelector(".widget__poster")).toBeNull();
    // The removed poster has let go of its picture, though the test still holds the element.
    expect(poster.hasAttribute("src")).toBe(false);

    // Another camera aborts the request for the previous one.
    await update(withConfig({ camera: 3 }));
    await update(withConfig({ camera: 1 }));
    expect(server.requests.map((r) => [r.url.match(/cameras\/(\d)/)![1], r.aborted])).toEqual([
      ["2", false],
      ["3", true],
      ["1", false],
    ]);
  });

  it("cycles with arrows shown while hovered, and pauses while hovered", async () => {
    const { program, root } = await setup({
      bootstrap: withConfig({ camera: 1, cycle: { enabled: true, cameras: [1, 2, 3], periodSecs: 10 } }),
    });
    const arrows = document.querySelector(".widget__cycle")!;
    expect(arrows.className).toBe("widget__cycle");
    await advance(1_500);
    expect(program.calls("advance_camera")).toEqual([{ camera: 1 }]);
    await streamStatus("playing");
    await advance(6_000);
    expect(program.calls("preload_camera")).toEqual([{ camera: 2, stream: "sub" }]);
    await advance(4_000);
    expect(program.calls("advance_camera").at(-1)).toEqual({ camera: 2 });

    fireEvent.mouseMove(root, { clientX: 10, clientY: 10 });
    await flush();
    expect(arrows.className).toBe("widget__cycle widget__cycle--visible");
    expect(program.names().at(-1)).not.toBe("advance_camera");
    fireEvent.click(screen.getByTitle("Предыдущая камера"));
    await flush();
    expect(program.calls("advance_camera").at(-1)).toEqual({ camera: 3 });
    await advance(60_000);
    expect(program.calls("advance_camera")).toHaveLength(3);
  });
});

describe("in-page path", () => {
  it("fetches and plays nothing while hidden, and starts again when shown", async () => {
    vi.spyOn(HTMLMediaElement.prototype, "play").mockResolvedValue();
    const { program, server } = await setup({
      bootstrap: withConfig({ cycle: { enabled: true, cameras: [2, 3, 4], periodSecs: 10 } }, { nativeVideo: false }),
    });
    // Frame by frame, as after a fallback: the heaviest picture to leave running.
    fireEvent.error(document.querySelector("video")!);
    await flush();
    fireEvent.load(document.querySelector("img.widget__player")!);
    await flush();
    dispatch("widget-visible", false);
    await flush();
    expect(document.querySelector(".widget__player")).toBeNull();
    const asked = program.sent.length;
    const snapshots = server.requests.length;
    await advance(5 * 60_000);
    expect(program.sent.slice(asked).map((c) => c.name).filter((n) => n !== "log_front" && n !== "cancel_preload")).toEqual([]);
    expect(server.requests.length).toBe(snapshots);
    expect(document.querySelector(".widget__player")).toBeNull();

    dispatch("widget-visible", true);
    await flush();
    expect(document.querySelector("video.widget__player")).not.toBeNull();
    expect(program.calls("camera_signal").length).toBeGreaterThan(0);
  });

  it("plays an H.264 camera as mp4, then frame by frame, and starts the frames again after a break", async () => {
    vi.spyOn(HTMLMediaElement.prototype, "play").mockResolvedValue();
    const { program } = await setup({
      bootstrap: withConfig({}, { nativeVideo: false }),
      handlers: { camera_media: () => ({ codec: "avc", hasAudio: true }) },
    });
    const video = document.querySelector("video.widget__player") as HTMLVideoElement;
    expect(video.src).toBe("http://10.0.0.5:9786/cameras/2/streaming/sub.mp4?login=admin&password=pw&audio=1");
    expect(screen.queryByTitle("Включить звук")).not.toBeNull();
    expect(program.calls("play_camera")).toEqual([]);

    await advance(8_000);
    expect(document.querySelector("video")).toBeNull();
    expect(screen.queryByTitle("Включить звук")).toBeNull();
    const frame = () => (document.querySelector("img.widget__player") as HTMLImageElement).src;
    expect(frame()).toMatch(/^http:\/\/10\.0\.0\.5:9786\/cameras\/2\/image\?stream=sub&login=admin&password=pw&_t=\d+$/);
    fireEvent.load(document.querySelector("img.widget__player")!);
    await flush();
    expect(document.querySelector(".widget__placeholder")).toBeNull();
    // Half a minute on, mp4 is tried again; timed out while the server answers, it is banned.
    await advance(30_000);
    expect(document.querySelector("video.widget__player")).not.toBeNull();
    await advance(8_000);
    fireEvent.load(document.querySelector("img.widget__player")!);
    await flush();

    for (let i = 0; i < 3; i++) {
      fireEvent.error(document.querySelector("img.widget__player")!);
      await advance(1_000);
    }
    expect(document.querySelector(".widget__status")?.textContent).toBe("Нет потока, переподключаюсь…");
    const stopped = frame();
    await advance(2_000);
    expect(program.calls("camera_signal")).toEqual([{ camera: 2, stream: "sub" }]);
    expect(frame()).not.toBe(stopped);
    expect(logs(program).filter((l) => /поток пошёл|оборвался|не стартует/.test(l))).toEqual([
      "info поток пошёл (jpeg)",
      "info mp4 на этом движке не стартует (avc), больше его не пробую",
      "info поток пошёл (jpeg)",
      "info jpeg оборвался (кадры не приходят), проверяю камеру",
    ]);
  });

  it("after a break of the frames goes back to mp4 while mp4 is still allowed", async () => {
    vi.spyOn(HTMLMediaElement.prototype, "play").mockResolvedValue();
    const { program } = await setup({ bootstrap: withConfig({}, { nativeVideo: false }) });
    const mp4 = "http://10.0.0.5:9786/cameras/2/streaming/sub.mp4?login=admin&password=pw";
    expect(document.querySelector("video")?.getAttribute("src")).toBe(mp4);
    // An element error, not the time-out: mp4 stays allowed.
    fireEvent.error(document.querySelector("video")!);
    await flush();
    const frame = () => document.querySelector("img.widget__player") as HTMLImageElement;
    fireEvent.load(frame());
    await flush();
    for (let i = 0; i < 3; i++) {
      fireEvent.error(frame());
      await advance(1_000);
    }
    const stopped = frame().src;
    await advance(2_000);
    expect(program.calls("camera_signal")).toHaveLength(1);
    // The new attempt leaves the stopped frame player alone; its time-out then hands over to mp4.
    expect(frame().src).toBe(stopped);
    await advance(8_000);
    await advance(3_000);
    expect(program.calls("camera_signal")).toHaveLength(2);
    expect(document.querySelector("video")?.getAttribute("src")).toBe(`${mp4}&_r=2`);
    expect(document.querySelector("img.widget__player")).toBeNull();
    expect(logs(program).filter((l) => /поток пошёл|оборвался|не пошёл|не заработал|не стартует/.test(l))).toEqual([
      "info mp4 не пошёл (code=? ), пробую jpeg",
      "info поток пошёл (jpeg)",
      "info jpeg оборвался (кадры не приходят), проверяю камеру",
      "error ни один способ не заработал (нет первого кадра), проверяю камеру",
    ]);
  });
});
