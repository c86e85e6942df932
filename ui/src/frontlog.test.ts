import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "./bridge";

// The load time is taken when the module is evaluated, so each test loads it afresh.
async function loadAt(ms: number) {
  vi.resetModules();
  vi.spyOn(Date, "now").mockReturnValue(ms);
  const bridge = await import("./bridge");
  const frontlog = await import("./frontlog");
  return { bridge, frontlog };
}

beforeEach(() => vi.restoreAllMocks());
afterEach(() => setTransport());

describe("frontLog", () => {
  it.each([
    [0, "+0.0s старт"],
    [12_340, "+12.3s старт"],
    [65_040, "+65.0s старт"],
  ])("%d ms after the load begins the message with its seconds", async (after, message) => {
    const { bridge, frontlog } = await loadAt(1_000_000);
    const sent: unknown[] = [];
    bridge.setTransport({
      post: async (_c, m) => {
        sent.push(m);
        return { ok: null };
      },
    });
    vi.spyOn(Date, "now").mockReturnValue(1_000_000 + after);
    frontlog.frontLog("info", "старт");
    expect(sent).toEqual([{ cmd: "log_front", args: { level: "info", message } }]);
  });

  // An unhandled rejection would fail the run.
  it("drops a failed entry silently", async () => {
    const { bridge, frontlog } = await loadAt(0);
    const post = vi.fn(() => Promise.reject(new Error("channel down")));
    bridge.setTransport({ post });
    frontlog.frontLog("error", "x");
    await new Promise((r) => setTimeout(r, 10));
    expect(post).toHaveBeenCalledTimes(1);
  });

  it("logs uncaught errors and unhandled rejections", async () => {
    const { bridge, frontlog } = await loadAt(Date.now());
    const messages: string[] = [];
    bridge.setTransport({
      post: async (_c, m) => {
        messages.push((m as { args: { message: string } }).args.message);
        return { ok: null };
      },
    });
    const target = new EventTarget() as unknown as Window;
    frontlog.installErrorHooks(target);
    target.dispatchEvent(
      new ErrorEvent("error", { message: "Uncaught TypeError: x is null", filename: "app://localhost/assets/index.js", lineno: 41 }),
    );
    const rejection = new Event("unhandledrejection") as PromiseRejectionEvent;
    Object.assign(rejection, { reason: "Сервер ответил 500" });
    target.dispatchEvent(rejection);
    const thrown = new Event("unhandledrejection") as PromiseRejectionEvent;
    Object.assign(thrown, { reason: new TypeError("Load failed") });
    target.dispatchEvent(thrown);
    expect(messages).toEqual([
      "+0.0s Uncaught TypeError: x is null (app://localhost/assets/index.js:41)",
      "+0.0s unhandled: Сервер ответил 500",
      "+0.0s unhandled: TypeError: Load failed",
    ]);
  });
});

describe("error texts", () => {
  it("user text strips a leading Error: and falls back when empty", async () => {
    const { frontlog } = await loadAt(0);
    const table: [unknown, string][] = [
      ["Неверный логин или пароль", "Неверный логин или пароль"],
      ["Error: boom", "boom"],
      ["Error:\t  timed out  ", "timed out"],
      [new Error("  сеть недоступна "), "сеть недоступна"],
      [new Error("Error: вложено"), "вложено"],
      ["Error:", "неизвестная ошибка"],
      ["   ", "неизвестная ошибка"],
      [new Error(""), "неизвестная ошибка"],
    ];
    expect(table.map(([e]) => frontlog.userText(e))).toEqual(table.map(([, t]) => t));
    expect(frontlog.errorText(new TypeError("x"))).toBe("TypeError: x");
    expect(frontlog.errorText("Сервер ответил 500")).toBe("Сервер ответил 500");
  });
});
