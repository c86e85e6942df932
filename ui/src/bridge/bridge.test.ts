import { afterEach, describe, expect, it, vi } from "vitest";
import * as bridge from ".";
import { fakeProgram, takeFaults } from "../testing/fakeProgram";

afterEach(() => bridge.setTransport());

const server: bridge.ServerConfig = {
  host: "10.0.0.5",
  port: 9786,
  protocol: "http",
  login: "admin",
  password: "pw",
};
const config = { server, camera: 1 } as unknown as bridge.Config;

describe("commands", () => {
  // Every command, with the exact message it puts on the channel.
  const table: [string, () => Promise<unknown>, Record<string, unknown>][] = [
    ["load_config", () => bridge.loadConfig(), {}],
    ["save_config", () => bridge.saveConfig(config), { next: config }],
    ["fetch_cameras", () => bridge.fetchCameras(server), { server }],
    ["camera_media", () => bridge.cameraMedia(3, "sub"), { camera: 3, stream: "sub" }],
    ["camera_signal", () => bridge.cameraSignal(3, "main"), { camera: 3, stream: "main" }],
    ["start_relay", () => bridge.startRelay(server, 3, "sub"), { server, camera: 3, stream: "sub" }],
    ["start_decoder", () => bridge.startDecoder(server, 4, "main"), { server, camera: 4, stream: "main" }],
    ["set_camera", () => bridge.setCamera(7), { camera: 7 }],
    ["advance_camera", () => bridge.advanceCamera(8), { camera: 8 }],
    ["play_camera", () => bridge.playCamera(2, "sub", false), { camera: 2, stream: "sub", immediate: false }],
    ["preload_camera", () => bridge.preloadCamera(2, "main"), { camera: 2, stream: "main" }],
    ["cancel_preload", () => bridge.cancelPreload(), {}],
    ["set_muted", () => bridge.setMuted(true), { muted: true }],
    ["set_hovered", () => bridge.setHovered(false), { hovered: false }],
    ["set_connected", () => bridge.setConnected(true), { connected: true }],
    ["autostart_enabled", () => bridge.autostartEnabled(), {}],
    ["set_autostart", () => bridge.setAutostart(false), { enabled: false }],
    ["preview_opacity", () => bridge.previewOpacity(55), { opacity: 55 }],
    ["open_settings", () => bridge.openSettings(), {}],
    ["close_settings", () => bridge.closeSettings(), {}],
    ["toggle_widget_maximize", () => bridge.toggleWidgetMaximize(), {}],
    ["hide_to_tray", () => bridge.hideToTray(), {}],
    ["quit_app", () => bridge.quitApp(), {}],
    ["detection_status", () => bridge.detectionStatus(), {}],
    ["auth_failed", () => bridge.authFailed(), {}],
    ["log_front", () => bridge.logFront("error", "x"), { level: "error", message: "x" }],
  ];

  it.each(table)("%s sends its arguments", async (cmd, call, args) => {
    const posted: unknown[] = [];
    bridge.setTransport({
      post: async (channel, message) => {
        posted.push([channel, message]);
        return { ok: null };
      },
    });
    await call();
    expect(posted).toEqual([["invoke", { cmd, args }]]);
  });

  it("resolves to the reply, rejects with the error text", async () => {
    fakeProgram({
      fetch_cameras: () => [{ id: 1, name: "Двор" }],
      load_config: () => {
        throw "Не удалось записать настройки";
      },
      quit_app: () => null,
    });
    await expect(bridge.fetchCameras(server)).resolves.toEqual([{ id: 1, name: "Двор" }]);
    await expect(bridge.loadConfig()).rejects.toBe("Не удалось записать настройки");
    await expect(bridge.quitApp()).resolves.toBeUndefined();
  });

  it("accepts the envelope as JSON text", async () => {
    bridge.setTransport({ post: async () => '{"ok":true}' });
    await expect(bridge.authFailed()).resolves.toBe(true);
    bridge.setTransport({ post: async () => '{"error":"нет"}' });
    await expect(bridge.authFailed()).rejects.toBe("нет");
  });

  it("rejects without the web engine's handlers", async () => {
    await expect(bridge.loadConfig()).rejects.toThrow(/no native channel/);
  });
});

describe("the web engine's channel", () => {
  afterEach(() => {
    delete window.webkit;
  });

  it("posts each message as its JSON text", async () => {
    const posted: unknown[] = [];
    const handler = (channel: string) => ({
      postMessage: async (message: unknown) => {
        posted.push([channel, message]);
        return '{"ok": null}';
      },
    });
    window.webkit = { messageHandlers: { invoke: handler("invoke"), shell: handler("shell") } };
    await bridge.setCamera(7);
    await bridge.popupMenu([{ text: "Вход", checked: true }, { separator: true }]);
    expect(posted).toEqual([
      ["invoke", '{"cmd":"set_camera","args":{"camera":7}}'],
      ["shell", '{"op":"menu.popup","args":{"items":[{"text":"Вход","checked":true},{"separator":true}]}}'],
    ]);
  });
});

describe("page operations", () => {
  it("sends each operation with its arguments", async () => {
    const program = fakeProgram({
      "window.inner_size": () => ({ width: 960, height: 1200 }),
      "window.set_size": () => null,
      "window.set_focus": () => null,
      "window.start_dragging": () => null,
      "window.start_resize_dragging": () => null,
    });
    await expect(bridge.innerSize()).resolves.toEqual({ width: 960, height: 1200 });
    await bridge.setSize(960, 1100);
    await bridge.setFocus();
    await bridge.startDragging();
    await bridge.startResizeDragging("SouthEast");
    expect(program.sent.map((s) => [s.channel, s.name, s.args])).toEqual([
      ["shell", "window.inner_size", {}],
      ["shell", "window.set_size", { width: 960, height: 1100 }],
      ["shell", "window.set_focus", {}],
      ["shell", "window.start_dragging", {}],
      ["shell", "window.start_resize_dragging", { direction: "SouthEast" }],
    ]);
  });

  it("runs the chosen menu item's action once the menu has closed", async () => {
    let chosen: number | null = 0;
    const program = fakeProgram({ "menu.popup": () => ({ chosen }) });
    const a = vi.fn();
    const b = vi.fn();
    const off = vi.fn();
    const items: bridge.MenuItem[] = [
      { text: "Двор", checked: true, action: a },
      { separator: true },
      { text: "Список камер недоступен", enabled: false, action: off },
      { text: "Выход", action: b },
    ];
    await bridge.popupMenu(items);
    expect(program.calls("menu.popup")[0]).toEqual({
      items: [
        { text: "Двор", checked: true },
        { separator: true },
        { text: "Список камер недоступен", enabled: false },
        { text: "Выход" },
      ],
    });
    chosen = 3;
    await bridge.popupMenu(items);
    chosen = 2;
    await bridge.popupMenu(items);
    chosen = null;
    await bridge.popupMenu(items);
    expect([a.mock.calls.length, b.mock.calls.length, off.mock.calls.length]).toEqual([1, 1, 0]);
  });

  it("the fake program holds page operations to the real program's recorded forms", async () => {
    // Answers by item id, items with ids, a size in fractions: none of it the real program's.
    fakeProgram({
      "menu.popup": () => ({ chosen: "settings" }),
      "window.inner_size": () => ({ width: 760.5, height: 700 }),
      "window.start_dragging": () => ({ started: true }),
    });
    await bridge.popupMenu([{ text: "Настройки…", action: () => undefined }]);
    await bridge.shellOp("menu.popup", { items: [{ id: "settings", text: "Настройки…" }] });
    await bridge.innerSize();
    await bridge.startDragging();
    expect(takeFaults()).toEqual([
      'menu.popup: the fake answered {"ok":{"chosen":"settings"}}, unlike any recorded reply',
      'menu.popup: the page sent {"items":[{"id":"settings","text":"Настройки…"}]}, unlike any recorded request',
      'menu.popup: the fake answered {"ok":{"chosen":"settings"}}, unlike any recorded reply',
      'window.inner_size: the fake answered {"ok":{"width":760.5,"height":700}}, unlike any recorded reply',
      'window.start_dragging: the fake answered {"ok":{"started":true}}, unlike any recorded reply',
    ]);
  });
});

describe("events", () => {
  const dispatch = (name: string, payload?: unknown) => window.__TIVRA_KELM__!.dispatch(name, payload);

  it("hands payloads to the listeners of that event until unsubscribed", async () => {
    const got: unknown[] = [];
    const off = await bridge.onWidgetVisible((v) => got.push(["visible", v]));
    const offShown = await bridge.onSettingsShown(() => got.push(["shown"]));
    dispatch("widget-visible", false);
    dispatch("settings-shown");
    dispatch("mouse-over", true);
    off();
    off();
    dispatch("widget-visible", true);
    offShown();
    expect(got).toEqual([["visible", false], ["shown"]]);
  });

  it("passes on only stream statuses whose seq grows, per subscription", async () => {
    const first: string[] = [];
    const off = await bridge.onStreamStatus((s) => first.push(s));
    const send = (seq: number, status: string) => dispatch("stream-status", { status, seq });
    send(1, "connecting");
    send(1, "playing");
    send(0, "failed-stream");
    send(3, "playing");
    const second: string[] = [];
    const off2 = await bridge.onStreamStatus((s) => second.push(s));
    send(2, "failed-server");
    send(4, "failed-server");
    off();
    off2();
    expect(first).toEqual(["connecting", "playing", "failed-server"]);
    expect(second).toEqual(["failed-server", "failed-server"]);
  });

  it("a throwing listener does not keep the others from their payload", async () => {
    vi.useFakeTimers();
    try {
      const got: boolean[] = [];
      const off1 = await bridge.onAuthFailed(() => {
        throw new Error("boom");
      });
      const off2 = await bridge.onAuthFailed((v) => got.push(v));
      dispatch("auth-failed", true);
      expect(got).toEqual([true]);
      expect(() => vi.runAllTimers()).toThrow("boom");
      off1();
      off2();
    } finally {
      vi.useRealTimers();
    }
  });

  it("a clean-up that runs before the subscription completes still unsubscribes", async () => {
    const got: unknown[] = [];
    const stop = bridge.subscribe(bridge.onCameraState((t) => got.push(t)));
    stop();
    await Promise.resolve();
    dispatch("camera-state", "text");
    expect(got).toEqual([]);
  });
});
