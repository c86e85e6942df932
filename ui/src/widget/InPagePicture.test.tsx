import { fireEvent, render } from "@testing-library/react";
import { createRef } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "../bridge";
import { fakeProgram, type FakeProgram } from "../testing/fakeProgram";
import { flush, logs } from "../testing/widgetFixtures";
import type { PlaybackEngine } from "./engine";
import { InPagePicture, readParts } from "./InPagePicture";

let program: FakeProgram;
beforeEach(() => {
  vi.useFakeTimers();
  program = fakeProgram({ log_front: () => null });
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  setTransport();
});

const text = (t: string) => new TextEncoder().encode(t);
const part = (jpeg: string) => text(`--frame\r\nContent-Type: image/jpeg\r\nContent-Length: ${jpeg.length}\r\n\r\n${jpeg}\r\n`);

// A stream of these chunks, then its end (or none while `open`).
function body(chunks: Uint8Array[], open = false) {
  return new ReadableStream<Uint8Array>({
    start(c) {
      for (const chunk of chunks) c.enqueue(chunk);
      if (!open) c.close();
    },
  });
}

// The page's fetch of the decoder's picture: answered with the body, its signal kept.
function decoderReplies(make: () => ReadableStream<Uint8Array>) {
  const signals: AbortSignal[] = [];
  vi.stubGlobal("fetch", (_url: string, init: { signal: AbortSignal }) => {
    signals.push(init.signal);
    return Promise.resolve(new Response(make(), { status: 200 }));
  });
  return signals;
}

describe("decoded parts", () => {
  it.each([
    ["whole parts", [part("AB"), part("CDE")]],
    ["a part cut in its head and its body", (() => {
      const all = new Uint8Array([...part("AB"), ...part("CDE")]);
      return [all.slice(0, 7), all.slice(7, 45), all.slice(45)];
    })()],
    ["byte by byte", [...new Uint8Array([...part("AB"), ...part("CDE")])].map((b) => new Uint8Array([b]))],
  ])("%s", async (_, chunks) => {
    const got: string[] = [];
    await readParts(body(chunks).getReader(), (jpeg) => got.push(new TextDecoder().decode(jpeg)));
    expect(got).toEqual(["AB", "CDE"]);
  });

  it("refuses a part without a length", async () => {
    const reader = body([text("--frame\r\nContent-Type: image/jpeg\r\n\r\nAB")]).getReader();
    await expect(readParts(reader, () => {})).rejects.toThrow("часть без длины");
  });
});

function engine(patch: Partial<PlaybackEngine> = {}): PlaybackEngine {
  return {
    url: "http://10.0.0.5:9786/cameras/2/streaming/sub.mp4?login=a",
    format: "mp4",
    audioUrl: null,
    ready: true,
    failed: false,
    cameraLost: false,
    reason: null,
    playing: false,
    hasAudio: false,
    frameRestarts: 0,
    videoRef: createRef<HTMLVideoElement>(),
    onPlaying: vi.fn(),
    onFailure: vi.fn(),
    ...patch,
  };
}

function show(e: PlaybackEngine, props: { muted?: boolean; visible?: boolean } = {}) {
  const onMutedByEngine = vi.fn();
  const el = (p: typeof props) => (
    <InPagePicture
      engine={e}
      bootstrap={null}
      posterUrl="blob:app://localhost/7"
      muted={p.muted ?? false}
      visible={p.visible ?? true}
      onMutedByEngine={onMutedByEngine}
    />
  );
  const view = render(el(props));
  return { onMutedByEngine, rerender: (p: typeof props) => view.rerender(el(p)) };
}

const refuse = (name: string, message: string) => Promise.reject(new DOMException(message, name));

describe("in-page picture", () => {
  it("mutes the video when the engine refuses to start it with sound", async () => {
    const play = vi
      .spyOn(HTMLMediaElement.prototype, "play")
      .mockImplementationOnce(() => refuse("NotAllowedError", "needs a gesture"))
      .mockImplementationOnce(() => refuse("NotSupportedError", "no source"));
    const e = engine();
    const { onMutedByEngine } = show(e);
    await flush();
    const video = document.querySelector("video.widget__player") as HTMLVideoElement;
    expect([video.src, video.poster, video.autoplay]).toEqual([e.url, "blob:app://localhost/7", true]);
    expect(play).toHaveBeenCalledTimes(2);
    expect(video.muted).toBe(true);
    expect(onMutedByEngine).toHaveBeenCalledTimes(1);
    expect(logs(program)).toEqual([
      "info автоплей со звуком отклонён: NotAllowedError: needs a gesture",
      "error play(): NotSupportedError: no source",
    ]);
  });

  it("an aborted start is a change of stream, not a refusal", async () => {
    vi.spyOn(HTMLMediaElement.prototype, "play").mockImplementation(() => refuse("AbortError", "new load"));
    const { onMutedByEngine } = show(engine());
    await flush();
    expect(onMutedByEngine).not.toHaveBeenCalled();
    expect(logs(program)).toEqual(["info play() прерван сменой потока: AbortError: new load"]);
  });

  it("reports the video's failures with their reasons", async () => {
    vi.spyOn(HTMLMediaElement.prototype, "play").mockResolvedValue();
    const e = engine();
    show(e);
    const video = document.querySelector("video")!;
    fireEvent.playing(video);
    fireEvent.error(video);
    fireEvent.ended(video);
    expect(e.onPlaying).toHaveBeenCalledTimes(1);
    expect(vi.mocked(e.onFailure).mock.calls).toEqual([["code=? "], ["поток закончился"]]);
  });

  it("shows the decoder's picture and plays its sound while unmuted and visible", async () => {
    const play = vi.spyOn(HTMLMediaElement.prototype, "play").mockResolvedValue();
    decoderReplies(() => body([part("AB"), part("CD")]));
    const e = engine({
      format: "decode",
      url: "http://127.0.0.1:40001/decoded.mjpeg",
      audioUrl: "http://127.0.0.1:40001/decoded.mp3",
      failed: true,
    });
    const { rerender } = show(e);
    await flush();
    // Each part is shown; each reported once the image has it; the stream's end is a break.
    const img = document.querySelector("img.widget__player") as HTMLImageElement;
    expect(img.getAttribute("src")).toBe(`data:image/jpeg;base64,${btoa("CD")}`);
    fireEvent.load(img);
    fireEvent.load(img);
    expect(e.onPlaying).toHaveBeenCalledTimes(2);
    expect(e.onFailure).toHaveBeenCalledWith("декодер оборвался");
    expect(logs(program)).toEqual(["info декодер: поток закончился"]);
    program.sent.length = 0;
    expect(document.querySelector("audio")?.getAttribute("src")).toBe(e.audioUrl);
    expect(play).toHaveBeenCalledTimes(1);
    expect(document.querySelector(".widget__status")?.textContent).toBe("Нет потока, переподключаюсь…");

    rerender({ visible: false });
    await flush();
    expect(document.querySelector("audio")).toBeNull();
    rerender({ muted: true });
    await flush();
    expect(logs(program)).toEqual(["info звук выключен"]);
  });

  it("empties the source of every element it drops, so the web engine lets its player and picture go", async () => {
    vi.spyOn(HTMLMediaElement.prototype, "play").mockResolvedValue();
    const pause = vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(() => {});
    const load = vi.spyOn(HTMLMediaElement.prototype, "load").mockImplementation(() => {});
    const signals = decoderReplies(() => body([part("AB")], true));
    const first = engine();
    const decoded = {
      ...first,
      format: "decode" as const,
      url: "http://127.0.0.1:40001/decoded.mjpeg",
      audioUrl: "http://127.0.0.1:40001/decoded.mp3",
    };
    const steps = [
      first,
      { ...first, url: `${first.url}&_r=1` },
      decoded,
      { ...decoded, format: "jpeg" as const, url: null, audioUrl: null },
    ];
    const el = (e: PlaybackEngine) => (
      <InPagePicture engine={e} bootstrap={null} posterUrl={null} muted={false} visible onMutedByEngine={vi.fn()} />
    );
    const view = render(el(steps[0]));
    const dropped: Element[] = [];
    for (const next of steps.slice(1)) {
      await flush();
      const shown = [...document.querySelectorAll(".widget__player, audio")];
      view.rerender(el(next));
      await flush();
      dropped.push(...shown.filter((e) => !e.isConnected));
    }
    // The first video, the second video, the decoder's image and its sound; the decoder's
    // stream is read no more.
    expect(dropped.map((e) => e.tagName)).toEqual(["VIDEO", "VIDEO", "IMG", "AUDIO"]);
    expect(signals.map((s) => s.aborted)).toEqual([true]);
    for (const e of dropped) expect(e.hasAttribute("src")).toBe(false);
    const media = dropped.filter((e) => e instanceof HTMLMediaElement);
    expect(pause.mock.contexts).toEqual(expect.arrayContaining(media));
    expect(load.mock.contexts).toEqual(expect.arrayContaining(media));
  });
});
