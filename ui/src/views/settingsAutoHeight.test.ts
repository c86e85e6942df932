import { act, render } from "@testing-library/react";
import { createElement } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { setTransport } from "../bridge";
import { deferred, fakeProgram } from "../testing/fakeProgram";
import { contentHeight, createHeightFitter, useSettingsAutoHeight } from "./settingsAutoHeight";

afterEach(() => setTransport());

const settle = () => new Promise((r) => setTimeout(r, 0));

// A window whose program may or may not honour the sizes the page asks for.
function setupWindow(opts: { content: number; inner: number; ratio?: number; honour?: boolean }) {
  const win = { content: opts.content, inner: opts.inner, clamped: null as boolean | null };
  const ratio = opts.ratio ?? 1;
  const program = fakeProgram({
    "window.inner_size": () => ({ width: 700 * ratio, height: Math.round(win.inner * ratio) }),
    "window.set_size": (a) => {
      if (opts.honour ?? true) win.inner = (a.height as number) / ratio;
    },
    log_front: () => null,
  });
  const { fit, shown } = createHeightFitter({
    contentHeight: () => win.content,
    availHeight: () => 1000,
    innerHeight: () => win.inner,
    pixelRatio: () => ratio,
    pageHidden: () => false,
    setClamped: (c) => (win.clamped = c),
  });
  const sizes = () => program.calls("window.set_size");
  const logs = () => program.calls("log_front").map((a) => String(a.message).replace(/^\+\d+\.\ds /, ""));
  return { win, fit, shown, sizes, logs, program };
}

describe("height fit", () => {
  it("grows the window to the content in physical pixels", async () => {
    const w = setupWindow({ content: 640, inner: 500, ratio: 2 });
    w.fit();
    await settle();
    expect(w.sizes()).toEqual([{ width: 1400, height: 1280 }]);
    expect(w.win.clamped).toBe(false);
    w.fit();
    await settle();
    expect(w.sizes()).toHaveLength(1);
  });

  it("stops at 90 % of the available height and clamps", async () => {
    const w = setupWindow({ content: 1400, inner: 500 });
    w.fit();
    await settle();
    expect(w.sizes()).toEqual([{ width: 700, height: 900 }]);
    expect(w.win.clamped).toBe(true);
  });

  it.each([
    ["content under 200", 199, 500],
    ["a difference under 2", 501, 500],
  ])("leaves the window alone with %s", async (_n, content, inner) => {
    const w = setupWindow({ content, inner });
    w.fit();
    await settle();
    expect(w.program.sent).toEqual([]);
  });

  it("asks for the target even when the page has not seen the window's last resize", async () => {
    // The window is at the cap already; the page still measures the height it had before.
    const program = fakeProgram({
      "window.inner_size": () => ({ width: 760, height: 720 }),
      "window.set_size": () => null,
    });
    const { fit } = createHeightFitter({
      contentHeight: () => 980,
      availHeight: () => 800,
      innerHeight: () => 456,
      pixelRatio: () => 1,
      pageHidden: () => false,
      setClamped: () => {},
    });
    fit();
    await settle();
    expect(program.calls("window.set_size")).toEqual([]);
  });

  it("runs one resize at a time; fits asked for meanwhile are dropped", async () => {
    const size = deferred<{ width: number; height: number }>();
    const program = fakeProgram({ "window.inner_size": () => size.promise, "window.set_size": () => null });
    const { fit } = createHeightFitter({
      contentHeight: () => 600,
      availHeight: () => 1000,
      innerHeight: () => 500,
      pixelRatio: () => 1,
      pageHidden: () => false,
      setClamped: () => {},
    });
    fit();
    fit();
    fit();
    size.resolve({ width: 700, height: 500 });
    await settle();
    expect(program.names()).toEqual(["window.inner_size", "window.set_size"]);
    fit(); // the mark is cleared: a new fit runs
    await settle();
    expect(program.calls("window.inner_size")).toHaveLength(2);
  });

  it("gives up with a log entry when a height of the last six comes back", async () => {
    // The window manager ignores the sizes: the same height is asked for again.
    const w = setupWindow({ content: 700, inner: 500, honour: false });
    w.fit();
    await settle();
    w.fit();
    await settle();
    expect(w.sizes()).toEqual([{ width: 700, height: 700 }]);
    expect(w.logs()).toEqual([
      "высота окна настроек: 700 уже была, подгонка зациклилась — оставляю как есть",
    ]);
  });

  it("forgets the history once the window fits", async () => {
    const w = setupWindow({ content: 700, inner: 500 });
    w.fit();
    await settle();
    w.fit(); // fits now: history emptied
    w.win.inner = 500;
    w.fit();
    await settle();
    expect(w.sizes()).toEqual([
      { width: 700, height: 700 },
      { width: 700, height: 700 },
    ]);
    expect(w.logs()).toEqual([]);
  });

  it("takes no height asked for while the window is hidden for a loop", async () => {
    // Hidden, the window takes each height but the page still measures its old one: the
    // content flips (a status row of two lines, then one) with no loop behind it.
    let size = 620;
    const program = fakeProgram({
      "window.inner_size": () => ({ width: 760, height: size }),
      "window.set_size": (a) => void (size = a.height as number),
      log_front: () => null,
    });
    let content = 695;
    const { fit } = createHeightFitter({
      contentHeight: () => content,
      availHeight: () => 1000,
      innerHeight: () => 620,
      pixelRatio: () => 1,
      pageHidden: () => true,
      setClamped: () => {},
    });
    for (const next of [695, 709, 695]) {
      content = next;
      fit();
      await settle();
    }
    expect(program.calls("window.set_size").map((a) => a.height)).toEqual([695, 709, 695]);
    expect(program.calls("log_front")).toEqual([]);
  });

  it("starts afresh each time the window is shown again", async () => {
    // The window was hidden before the height it was asked for reached it.
    const w = setupWindow({ content: 695, inner: 709, honour: false });
    w.fit();
    await settle();
    w.shown();
    w.fit();
    await settle();
    expect(w.sizes()).toEqual([
      { width: 700, height: 695 },
      { width: 700, height: 695 },
    ]);
    expect(w.logs()).toEqual([]);
    // Within one showing the guard still holds.
    w.fit();
    await settle();
    expect(w.sizes()).toHaveLength(2);
    expect(w.logs()).toEqual(["высота окна настроек: 695 уже была, подгонка зациклилась — оставляю как есть"]);
  });

  it("logs a failed resize and lets the next fit try again", async () => {
    const w = setupWindow({ content: 700, inner: 500 });
    const failing = fakeProgram({
      "window.inner_size": () => {
        throw "нет окна";
      },
      log_front: () => null,
    });
    w.fit();
    await settle();
    expect(failing.calls("log_front").map((a) => a.message)).toEqual([
      expect.stringMatching(/^\+\d+\.\ds высота окна настроек: нет окна$/),
    ]);
    const working = fakeProgram({
      "window.inner_size": () => ({ width: 700, height: 500 }),
      "window.set_size": () => null,
    });
    w.fit();
    await settle();
    expect(working.calls("window.set_size")).toEqual([{ width: 700, height: 700 }]);
  });
});

it("content height adds the hidden overflow, the padding and the gaps", () => {
  const root = document.createElement("div");
  root.style.padding = "16px 18px 12px";
  root.style.rowGap = "10px";
  for (const [h, scroll, client] of [
    [300.2, 500, 300],
    [41, 41, 41],
  ]) {
    const child = document.createElement("div");
    child.getBoundingClientRect = () => ({ height: h }) as DOMRect;
    Object.defineProperty(child, "scrollHeight", { value: scroll });
    Object.defineProperty(child, "clientHeight", { value: client });
    root.append(child);
  }
  document.body.append(root);
  expect(contentHeight(root)).toBe(Math.ceil(300.2 + 200 + 41 + 16 + 12 + 10));
  root.remove();
});

it("the window shown again lets the hook fit a height it gave up on", async () => {
  // The window takes none of the heights: the guard gives up, until the window is shown again.
  const program = fakeProgram({
    "window.inner_size": () => ({ width: 760, height: 709 }),
    "window.set_size": () => null,
    log_front: () => null,
  });
  Object.defineProperty(window.screen, "availHeight", { value: 1080, configurable: true });
  const sized = (el: HTMLElement | null) => {
    if (el) el.getBoundingClientRect = () => ({ height: 695 }) as DOMRect;
  };
  function Form() {
    const { rootRef } = useSettingsAutoHeight();
    return createElement("div", { ref: rootRef }, createElement("div", { ref: sized }));
  }
  const view = render(createElement(Form));
  await act(settle);
  await act(async () => {
    window.dispatchEvent(new Event("resize"));
    await settle();
  });
  expect(program.calls("window.set_size")).toEqual([{ width: 760, height: 695 }]);
  expect(program.calls("log_front")).toHaveLength(1);
  await act(async () => {
    document.dispatchEvent(new Event("visibilitychange"));
    await settle();
  });
  expect(program.calls("window.set_size")).toHaveLength(2);
  view.unmount();
});
