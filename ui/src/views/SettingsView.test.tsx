/// <reference types="vite/client" />
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it } from "vitest";
import { setTransport, type Bootstrap, type Camera, type Config } from "../bridge";
import { deferred, fakeProgram, type FakeProgram } from "../testing/fakeProgram";
import stylesheet from "../styles.css?raw";
import { SettingsView } from "./SettingsView";

afterEach(() => setTransport());

const CAMERAS: Camera[] = [
  { id: 1, name: "Двор" },
  { id: 2, name: "Подъезд" },
  { id: 3, name: "Парковка у дома" },
];

function config(patch: Partial<Config> = {}): Config {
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

function boot(c: Config): Bootstrap {
  const configured = c.server.host.trim() !== "" && c.server.login.trim() !== "";
  return {
    config: c,
    configPath: "/cfg/tivra-kelm.json",
    logPath: "/cfg/tivra-kelm.log",
    origin: `http://${c.server.host}:${c.server.port}`,
    authQuery: "",
    configured,
    platform: "linux",
    nativeVideo: true,
    unreadableConfigKeptAs: null,
  };
}

interface Setup {
  config?: Config;
  handlers?: Record<string, (args: Record<string, unknown>) => unknown>;
}

// Renders the view against a fake program and waits for the first load (and the silent
// verification of a configured form) to settle.
async function setup({ config: c = config(), handlers = {} }: Setup = {}) {
  let current = c;
  const program = fakeProgram({
    autostart_enabled: () => false,
    detection_status: () => ({ polling: true, triggered: false, error: null }),
    load_config: () => boot(current),
    fetch_cameras: () => CAMERAS,
    save_config: () => boot(current),
    set_autostart: () => null,
    set_connected: () => null,
    close_settings: () => null,
    preview_opacity: () => null,
    log_front: () => null,
    ...handlers,
  });
  const user = userEvent.setup();
  const view = render(<SettingsView />);
  await screen.findByText("Сервер");
  await settle();
  return {
    program,
    user,
    ...view,
    setStored: (next: Config) => (current = next),
  };
}

async function settle() {
  await act(async () => {
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
  });
}

const blocker = () => document.querySelector(".settings__blocker")?.textContent ?? null;
const status = () => document.querySelector(".settings__column .settings__message")?.textContent ?? null;
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const connectButton = () => document.querySelector(".settings__connect") as HTMLButtonElement;
const input = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const logs = (p: FakeProgram) =>
  p.calls("log_front").map((a) => [a.level, String(a.message).replace(/^\+\d+\.\ds /, "")]);
const dispatch = (name: string, payload?: unknown) =>
  act(() => window.__TIVRA_KELM__!.dispatch(name, payload));

async function retype(user: ReturnType<typeof userEvent.setup>, el: HTMLElement, text: string) {
  await user.clear(el);
  if (text) await user.type(el, text);
  await settle();
}

describe("loading and silent verification", () => {
  it("shows Загрузка… until the first load, then verifies silently", async () => {
    const load = deferred<Bootstrap>();
    const program = fakeProgram({
      autostart_enabled: () => true,
      detection_status: () => null,
      load_config: () => load.promise,
      fetch_cameras: () => CAMERAS,
    });
    const { container } = render(<SettingsView />);
    expect(container.firstElementChild!.className).toBe("settings settings--loading");
    expect(container.textContent).toBe("Загрузка…");
    load.resolve(boot(config()));
    await screen.findByText("Сервер");
    await settle();
    expect(program.calls("fetch_cameras")).toEqual([{ server: config().server }]);
    expect(status()).toBeNull(); // silent: no "Камер найдено"
    expect(blocker()).toBeNull();
    expect(connectButton().textContent).toBe("Отключиться");
    expect((screen.getByLabelText("Подъезд") as HTMLInputElement).checked).toBe(true);
    expect(input("Запускать вместе с системой").checked).toBe(true);
  });

  it("does not verify an unconfigured form", async () => {
    const { program } = await setup({ config: config({ server: { ...config().server, login: " " } }) });
    expect(program.calls("fetch_cameras")).toEqual([]);
    expect(screen.getByText("Сначала подключитесь")).toBeTruthy();
  });

  it("says in one line where a settings file that could not be read was kept", async () => {
    const kept = "/cfg/tivra-kelm.json.unreadable-20261217-071500";
    const program = fakeProgram({
      autostart_enabled: () => false,
      detection_status: () => null,
      load_config: () => ({ ...boot(config({ server: { ...config().server, host: "" } })), unreadableConfigKeptAs: kept }),
    });
    render(<SettingsView />);
    await screen.findByText("Сервер");
    await settle();
    const line = document.querySelectorAll(".settings__kept");
    expect(line.length).toBe(1);
    expect(line[0].textContent).toBe(`Прежний файл настроек не прочитался, он сохранён: ${kept}`);
    expect(program.calls("fetch_cameras")).toEqual([]);
  });

  it("shows no such line after a readable start", async () => {
    await setup();
    expect(document.querySelector(".settings__kept")).toBeNull();
  });

  it("suppresses the engine's context menu while mounted", async () => {
    const { unmount } = await setup();
    expect(fireEvent.contextMenu(document.body)).toBe(false);
    unmount();
    expect(fireEvent.contextMenu(document.body)).toBe(true);
  });
});

describe("port and period fields", () => {
  // Generous time: with the stylesheet in place one computed style takes tens of milliseconds.
  it.each([
    ["Web-порт", "70000", "8080"],
    ["Период смены, с", "0", "5"],
  ])(
    "%s: the red border when invalid, also focused; the usual when valid",
    { timeout: 30_000 },
    async (label, bad, good) => {
      const { user } = await setup({ config: config({ cycle: { enabled: true, cameras: [1], periodSecs: 10 } }) });
      // The stylesheet only while looking: with it in place every typed key costs far more.
      const border = (el: HTMLElement) => {
        const sheet = document.createElement("style");
        sheet.textContent = stylesheet;
        document.head.append(sheet);
        try {
          return getComputedStyle(el).borderTopColor;
        } finally {
          sheet.remove();
        }
      };
      const field = input(label);
      const seen: [string, string, string][] = [];
      for (const text of [bad, good]) {
        await retype(user, field, text);
        seen.push([text, "focused", border(field)]);
        field.blur();
        seen.push([text, "not focused", border(field)]);
      }
      const RED = "rgb(255, 107, 107)";
      expect(seen).toEqual([
        [bad, "focused", RED],
        [bad, "not focused", RED],
        [good, "focused", "rgb(76, 154, 255)"],
        [good, "not focused", "rgb(51, 55, 61)"],
      ]);
    },
  );

  it.each([
    ["08080", true, 8080],
    ["8080 ", true, 8080],
    ["65535", true, 65535],
    ["+80", false, 0],
    ["80.0", false, 0],
    ["0", false, 0],
    ["65536", false, 0],
    ["", false, 0],
  ])("port text %j valid: %s", async (text, valid, port) => {
    const { user, program } = await setup();
    const field = input("Web-порт");
    await retype(user, field, text);
    expect(field.classList.contains("field__input--error")).toBe(!valid);
    expect(screen.queryByText("Web-порт — целое число от 1 до 65535") !== null).toBe(!valid);
    expect(screen.queryByText("Порт веб-интерфейса «Тивры», по умолчанию 9786") !== null).toBe(valid);
    if (!valid) {
      expect(blocker()).toBe("Исправьте Web-порт");
      return;
    }
    expect(blocker()).toBe("Проверьте связь с сервером — нажмите «Подключиться»");
    await user.click(button("Подключиться"));
    await settle();
    expect(program.calls("fetch_cameras").at(-1)).toEqual({ server: { ...config().server, port } });
    expect(blocker()).toBeNull();
  });

  it.each([
    ["0", false],
    ["86401", false],
    ["5", true],
  ])("period text %j valid: %s", async (text, valid) => {
    const { user, program } = await setup({
      config: config({ cycle: { enabled: true, cameras: [1], periodSecs: 10 } }),
    });
    const field = input("Период смены, с");
    await retype(user, field, text);
    expect(field.classList.contains("field__input--error")).toBe(!valid);
    expect(screen.queryByText("Период смены — от 1 до 86400 секунд") !== null).toBe(!valid);
    expect(blocker()).toBe(valid ? null : "Исправьте период смены камер");
    if (valid) {
      await user.click(button("Сохранить"));
      await settle();
      expect((program.calls("save_config")[0].next as Config).cycle.periodSecs).toBe(5);
    }
  });
});

describe("blockers", () => {
  const server = config().server;
  it.each<[string, Config, string]>([
    ["host of blanks", config({ server: { ...server, host: "  " } }), "Укажите адрес сервера"],
    ["login of blanks", config({ server: { ...server, login: " " } }), "Укажите логин"],
    [
      "cycle without cameras",
      config({ cycle: { enabled: true, cameras: [], periodSecs: 10 } }),
      "Отметьте хотя бы одну камеру для цикла",
    ],
  ])("%s", async (_name, c, text) => {
    await setup({ config: c });
    expect(blocker()).toBe(text);
    expect(button("Сохранить").disabled).toBe(true);
  });

  it("server details typed back to the loaded ones still need a connect", async () => {
    const { user } = await setup();
    const host = input("Адрес сервера");
    await retype(user, host, "10.0.0.6");
    await retype(user, host, "10.0.0.5");
    expect(blocker()).toBe("Проверьте связь с сервером — нажмите «Подключиться»");
    expect(
      screen.getByText(
        "Реквизиты сервера изменились — проверьте их кнопкой «Подключиться», после этого настройки можно будет сохранить",
      ),
    ).toBeTruthy();
    expect(screen.getByText("Сначала подключитесь")).toBeTruthy();
    expect(button("Сохранить").disabled).toBe(true);
  });
});

describe("verification", () => {
  it("a server edit while connecting makes the reply change nothing", async () => {
    const reply = deferred<Camera[]>();
    const { user, program } = await setup({
      config: config({ connected: false }),
      handlers: { fetch_cameras: () => reply.promise },
    });
    await user.click(connectButton());
    expect(connectButton().textContent).toBe("Подключаюсь…");
    expect(connectButton().disabled).toBe(true);
    await user.type(input("Логин"), "2");
    expect(connectButton().textContent).toBe("Подключиться");
    reply.resolve(CAMERAS);
    await settle();
    expect(screen.getByText("Сначала подключитесь")).toBeTruthy();
    expect(status()).toBeNull();
    expect(blocker()).toBe("Проверьте связь с сервером — нажмите «Подключиться»");
    expect(program.calls("set_connected")).toEqual([]);
  });

  it("a stale failure logs nothing and shows nothing", async () => {
    const reply = deferred<Camera[]>();
    const { user, program } = await setup({
      config: config({ connected: false }),
      handlers: { fetch_cameras: () => reply.promise },
    });
    await user.click(connectButton());
    await user.type(input("Пароль"), "x");
    reply.reject("Сервер ответил 500");
    await settle();
    expect(status()).toBeNull();
    expect(logs(program)).toEqual([]);
  });

  it("keeps the chosen camera only when the server still has it", async () => {
    const { user, program } = await setup({
      config: config({ camera: 7, cycle: { enabled: false, cameras: [9, 3, 7, 1], periodSecs: 10 } }),
    });
    expect((screen.getByLabelText("Двор") as HTMLInputElement).checked).toBe(true);
    await user.selectOptions(input("Режим"), "cycle");
    expect(screen.getByText("В цикле: 2")).toBeTruthy();
    await user.click(button("Сохранить"));
    await settle();
    const saved = program.calls("save_config")[0].next as Config;
    expect([saved.camera, saved.cycle.cameras, saved.cycle.enabled]).toEqual([3, [3, 1], true]);
  });

  it("an empty camera list leaves the form unverified", async () => {
    await setup({ handlers: { fetch_cameras: () => [] } });
    expect(status()).toBe("Сервер не вернул ни одной камеры");
    expect(document.querySelector(".settings__message--error")).toBeTruthy();
    expect(blocker()).toBe("Проверьте связь с сервером — нажмите «Подключиться»");
    expect(connectButton().textContent).toBe("Подключиться");
  });

  it("a failed verification logs the error and shows its user text", async () => {
    const { program } = await setup({
      handlers: {
        fetch_cameras: () => {
          throw "Error: Неверный логин или пароль ";
        },
      },
    });
    expect(status()).toBe("Не удалось подключиться: Неверный логин или пароль");
    expect(logs(program)).toEqual([
      ["error", "подключение к серверу: Error: Неверный логин или пароль "],
    ]);
    expect(blocker()).toBe("Проверьте связь с сервером — нажмите «Подключиться»");
  });
});

describe("connect button", () => {
  it("Отключиться sends set_connected false", async () => {
    const { user, program } = await setup();
    await user.click(button("Отключиться"));
    await settle();
    expect(program.calls("set_connected")).toEqual([{ connected: false }]);
    expect(connectButton().textContent).toBe("Подключиться");
  });

  it("Подключиться on a disconnected form announces the cameras and connects", async () => {
    const { user, program } = await setup({ config: config({ connected: false }) });
    expect(connectButton().textContent).toBe("Подключиться");
    await user.click(connectButton());
    await settle();
    expect(status()).toBe("Камер найдено: 3");
    expect(document.querySelector(".settings__message--ok")).toBeTruthy();
    expect(program.calls("set_connected")).toEqual([{ connected: true }]);
    expect(connectButton().textContent).toBe("Отключиться");
    await user.click(button("Сохранить"));
    await settle();
    expect((program.calls("save_config")[0].next as Config).connected).toBe(true);
  });

  it("Подключиться on a connected form with new details verifies them but waits for Save", async () => {
    const { user, program } = await setup();
    await retype(user, input("Адрес сервера"), "cam.example");
    expect(connectButton().textContent).toBe("Подключиться");
    await user.click(connectButton());
    await settle();
    expect(program.calls("fetch_cameras").at(-1)).toEqual({
      server: { ...config().server, host: "cam.example" },
    });
    expect(program.calls("set_connected")).toEqual([]);
    expect(blocker()).toBeNull();
  });

  it.each([
    [true, "отключение: Error: нет связи", "Не удалось отключиться: нет связи"],
    [false, "соединение: Error: нет связи", "Не удалось подключиться: нет связи"],
  ])("a failing set_connected (connected %s) is logged and shown", async (connected, log, text) => {
    const { user, program } = await setup({
      config: config({ connected }),
      handlers: {
        set_connected: () => {
          throw "Error: нет связи";
        },
      },
    });
    await user.click(connectButton());
    await settle();
    expect(logs(program)).toEqual([["error", log]]);
    expect(status()).toBe(text);
  });

  it("is disabled with an empty host", async () => {
    const { user } = await setup({ config: config({ connected: false }) });
    await retype(user, input("Адрес сервера"), "  ");
    expect(connectButton().disabled).toBe(true);
  });
});

describe("save", () => {
  it("saves, sets autostart as ticked, then closes; cycle mode saves the first cycle camera", async () => {
    const { user, program } = await setup({
      config: config({ cycle: { enabled: true, cameras: [3, 1], periodSecs: 10 } }),
    });
    await user.click(input("Запускать вместе с системой"));
    await user.click(button("Сохранить"));
    await settle();
    expect(program.names().filter((n) => /save_config|set_autostart|close_settings/.test(n))).toEqual([
      "save_config",
      "set_autostart",
      "close_settings",
    ]);
    expect(program.calls("save_config")).toEqual([
      { next: config({ camera: 3, cycle: { enabled: true, cameras: [3, 1], periodSecs: 10 } }) },
    ]);
    expect(program.calls("set_autostart")).toEqual([{ enabled: true }]);
    expect(connectButton().textContent).toBe("Подключаюсь…"); // busy until the window hides
  });

  it("skips set_autostart while autostart never answered", async () => {
    const { user, program } = await setup({
      handlers: { autostart_enabled: () => new Promise(() => {}) },
    });
    expect(input("Запускать вместе с системой").disabled).toBe(true);
    await user.click(button("Сохранить"));
    await settle();
    expect(program.names().filter((n) => /save_config|set_autostart|close_settings/.test(n))).toEqual([
      "save_config",
      "close_settings",
    ]);
  });

  it("a failed save stops the sequence with its message", async () => {
    const { user, program } = await setup({
      handlers: {
        save_config: () => {
          throw "Не удалось записать настройки — проверьте права на каталог";
        },
      },
    });
    await user.click(button("Сохранить"));
    await settle();
    expect(program.calls("close_settings")).toEqual([]);
    expect(logs(program)).toEqual([
      ["error", "сохранение настроек: Не удалось записать настройки — проверьте права на каталог"],
    ]);
    expect(status()).toBe(
      "Не удалось сохранить настройки: Не удалось записать настройки — проверьте права на каталог",
    );
  });

  it("Отмена closes the window without saving", async () => {
    const { user, program } = await setup();
    await user.click(button("Отмена"));
    expect(program.calls("close_settings")).toEqual([{}]);
    expect(program.calls("save_config")).toEqual([]);
  });
});

describe("events", () => {
  it("settings-shown reloads the form and drops unsaved edits", async () => {
    const { user, program, setStored } = await setup();
    await retype(user, input("Адрес сервера"), "other");
    setStored(config({ server: { ...config().server, login: "operator" } }));
    dispatch("settings-shown");
    await settle();
    expect(input("Адрес сервера").value).toBe("10.0.0.5");
    expect(input("Логин").value).toBe("operator");
    expect(program.calls("load_config")).toHaveLength(2);
    expect(blocker()).toBeNull();
  });

  it("config-updated copies only the connected switch into the form", async () => {
    const { user } = await setup();
    await user.click(input("Играть RTSP-поток"));
    dispatch("config-updated", boot(config({ connected: false, rtsp: false, opacity: 30 })));
    expect(connectButton().textContent).toBe("Подключиться");
    expect(input("Играть RTSP-поток").checked).toBe(true);
    expect(screen.getByText("Непрозрачность: 80%")).toBeTruthy();
  });
});

describe("widget fields", () => {
  it("the opacity slider previews every change", async () => {
    const { program } = await setup();
    fireEvent.change(screen.getByRole("slider"), { target: { value: "45" } });
    expect(program.calls("preview_opacity")).toEqual([{ opacity: 45 }]);
    expect(screen.getByText("Непрозрачность: 45%")).toBeTruthy();
  });

  it("detection reactions show in single mode only; the sound needs a kind ticked", async () => {
    const { user } = await setup();
    expect(input("Звуковой сигнал при срабатывании").disabled).toBe(true);
    await user.click(input("Люди"));
    expect(input("Звуковой сигнал при срабатывании").disabled).toBe(false);
    expect(screen.getByText("Опрос идёт, сигналов нет")).toBeTruthy();
    await user.selectOptions(input("Режим"), "cycle");
    for (const text of ["Реакция на детекцию", "Люди", "Опрос идёт, сигналов нет"])
      expect(screen.queryByText(text)).toBeNull();
  });

  it.each([
    [{ polling: true, triggered: true, error: "таймаут" }, "Опрос детекции: таймаут", "settings__message--error"],
    [{ polling: false, triggered: true, error: null }, "Опрос выключен — отметьте нужные сигналы и сохраните", "settings__hint"],
    [{ polling: true, triggered: true, error: null }, "Сейчас есть сигнал детекции", "settings__message--ok"],
    [{ polling: true, triggered: false, error: null }, "Опрос идёт, сигналов нет", "settings__hint"],
  ])("detection status %j", async (detection, text, cls) => {
    await setup({ handlers: { detection_status: () => null } });
    expect(screen.queryByText(/^Опрос|^Сейчас/)).toBeNull();
    dispatch("detection-status", detection);
    expect(screen.getByText(text).classList.contains(cls)).toBe(true);
  });

  it("keeps the status event over the reply of an earlier ask that the page runs after it", async () => {
    const reply = deferred<unknown>();
    await setup({ handlers: { detection_status: () => reply.promise } });
    dispatch("detection-status", { polling: true, triggered: true, error: null });
    reply.resolve({ polling: false, triggered: false, error: null });
    await act(async () => {
      await reply.promise;
    });
    expect(screen.getByText("Сейчас есть сигнал детекции")).toBeTruthy();
  });
});

describe("camera list", () => {
  it("filters by name and ticks, adds and removes the filtered cameras in cycle mode", async () => {
    const { user, program } = await setup({
      config: config({ cycle: { enabled: true, cameras: [2], periodSecs: 10 } }),
    });
    const filter = screen.getByPlaceholderText("Поиск по имени");
    await user.type(filter, "  ПАРК ");
    expect(screen.queryByLabelText("Двор")).toBeNull();
    await user.click(button("Все"));
    expect(screen.getByText("В цикле: 2")).toBeTruthy();
    await user.clear(filter);
    await user.click(screen.getByLabelText("Двор"));
    expect(button("Снять все")).toBeTruthy();
    await user.click(screen.getByLabelText("Подъезд"));
    expect(button("Все")).toBeTruthy();
    await user.click(screen.getByLabelText("Подъезд"));
    await user.type(filter, "д");
    await user.click(button("Снять все"));
    expect(screen.getByText("В цикле: 0")).toBeTruthy();
    await user.clear(filter);
    await user.click(screen.getByLabelText("Парковка у дома"));
    await user.click(screen.getByLabelText("Двор"));
    await user.type(filter, "нет такой");
    expect(screen.getByText("Ничего не найдено")).toBeTruthy();
    expect(screen.queryByRole("button", { name: /^Все|^Снять все/ })).toBeNull();
    await user.click(button("Сохранить"));
    await settle();
    const saved = program.calls("save_config")[0].next as Config;
    expect([saved.camera, saved.cycle.cameras]).toEqual([3, [3, 1]]);
  });

  it("shows a name without its override characters, with the whole name as its tooltip", async () => {
    const long = "Очень длинное имя ".repeat(100);
    await setup({ handlers: { fetch_cameras: () => [{ id: 1, name: "\u202Eevil" }, { id: 2, name: long }] } });
    const names = [...document.querySelectorAll(".settings__camera-name")];
    expect(names.map((n) => [n.textContent, n.getAttribute("title")])).toEqual([
      ["evil", "evil"],
      [long, long],
    ]);
  });

  it("single mode picks one camera with radio buttons", async () => {
    const { user, program } = await setup();
    expect(screen.getByText("Камера по умолчанию")).toBeTruthy();
    await user.click(screen.getByLabelText("Парковка у дома"));
    await user.click(button("Сохранить"));
    await settle();
    expect((program.calls("save_config")[0].next as Config).camera).toBe(3);
  });
});

// The window's height is fitted in a real engine; here only that the document stops
// scrolling while the view is mounted.
it("hides the document's overflow while mounted", async () => {
  const { unmount } = await setup();
  expect(document.documentElement.style.overflow).toBe("hidden");
  unmount();
  await waitFor(() => expect(document.documentElement.style.overflow).toBe(""));
});

describe("a server's own certificate", () => {
  const CERT = {
    subject: "CN = 127.0.0.1",
    issuer: "CN = 127.0.0.1",
    validFrom: "01.01.2020 00:00 UTC",
    validTo: "31.12.2099 00:00 UTC",
    sha256: "AB:CD:EF",
  };
  const https = config({ server: { host: "cam", port: 8443, protocol: "https", login: "admin", password: "pw" } });

  it("an untrusted certificate is shown, trusted on the press, then the connection goes on; forget drops it", async () => {
    let pinned: typeof CERT | null = null;
    const { program, user } = await setup({
      config: https,
      handlers: {
        fetch_cameras: () => {
          if (!pinned) throw "Сертификат сервера не заверен — ему нет доверия";
          return CAMERAS;
        },
        server_certificate: () => CERT,
        trusted_certificate: () => pinned,
        trust_certificate: (a) => {
          if (a.sha256 !== CERT.sha256) throw "Сервер показывает уже другой сертификат — проверьте его ещё раз";
          pinned = CERT;
          return CERT;
        },
        forget_certificate: () => {
          pinned = null;
          return null;
        },
      },
    });
    await waitFor(() => expect(document.querySelector(".settings__fingerprint")?.textContent).toBe("AB:CD:EF"));
    expect(status()).toBe("Не удалось подключиться: Сертификат сервера не заверен — ему нет доверия");
    expect(screen.getByText("CN = 127.0.0.1", { selector: "dd:first-of-type" })).toBeTruthy();
    expect(program.calls("server_certificate")).toEqual([{ server: https.server }]);

    await user.click(button("Доверять этому сертификату"));
    await settle();
    expect(program.calls("trust_certificate")).toEqual([{ server: https.server, sha256: "AB:CD:EF" }]);
    await waitFor(() => expect(status()).toBe("Камер найдено: 3"));
    expect(button("Забыть сертификат")).toBeTruthy();

    await user.click(button("Забыть сертификат"));
    await settle();
    expect(program.calls("forget_certificate")).toEqual([{ server: https.server }]);
    expect(screen.queryByRole("button", { name: "Забыть сертификат" })).toBeNull();
  });

  it("another failure offers nothing, and a plain HTTP server is never asked", async () => {
    const { program } = await setup({
      config: https,
      handlers: {
        fetch_cameras: () => {
          throw "Сертификат сервера выдан на другое имя";
        },
        trusted_certificate: () => null,
      },
    });
    expect(status()).toBe("Не удалось подключиться: Сертификат сервера выдан на другое имя");
    expect(program.calls("server_certificate")).toEqual([]);
    expect(document.querySelector(".settings__trust")).toBeNull();

    const plain = await setup({ config: config(), handlers: { fetch_cameras: () => CAMERAS } });
    expect(plain.program.calls("trusted_certificate")).toEqual([]);
  });
});
