// The picture elements of in-page playback: the element for the engine's format, the
// decoder's sound and the engine's status bar.
import { useEffect, useRef, useState } from "react";
import type { Bootstrap } from "../bridge";
import { errorText, frontLog } from "../frontlog";
import { JpegFramePlayer, type PlaybackEngine } from "./engine";
import { release, useReleasedImage } from "./release";
import { dataUrl } from "./dataUrl";

interface Props {
  engine: PlaybackEngine;
  // The boot record the engine was given.
  bootstrap: Bootstrap | null;
  posterUrl: string | null;
  muted: boolean;
  visible: boolean;
  // The web engine refused to start with sound; the element is muted now.
  onMutedByEngine(): void;
}

const isAbort = (e: unknown) => e instanceof DOMException && e.name === "AbortError";

// play() of an element, a synchronous throw turned into a rejection.
const play = (el: HTMLMediaElement) => Promise.resolve().then(() => el.play());

const HEAD_END = [13, 10, 13, 10];

function find(buf: Uint8Array, what: readonly number[]): number {
  outer: for (let i = 0; i + what.length <= buf.length; i++) {
    for (let k = 0; k < what.length; k++) if (buf[i + k] !== what[k]) continue outer;
    return i;
  }
  return -1;
}

// The JPEG of every part of a multipart stream, as each comes whole; ends with the stream.
export async function readParts(reader: ReadableStreamDefaultReader<Uint8Array>, onPart: (jpeg: Uint8Array) => void) {
  // Views, not copies: 25 pictures a second each copied three times kept the heap churning.
  let buf: Uint8Array = new Uint8Array(0);
  for (;;) {
    const { done, value } = await reader.read();
    if (done) return;
    if (buf.length === 0) buf = value;
    else {
      const joined = new Uint8Array(buf.length + value.length);
      joined.set(buf);
      joined.set(value, buf.length);
      buf = joined;
    }
    for (;;) {
      const end = find(buf, HEAD_END);
      if (end < 0) break;
      const length = /content-length:\s*(\d+)/i.exec(new TextDecoder().decode(buf.subarray(0, end)));
      if (!length) throw new Error("часть без длины");
      const start = end + HEAD_END.length;
      const stop = start + Number(length[1]);
      if (buf.length < stop) break;
      onPart(buf.subarray(start, stop));
      buf = buf.subarray(stop);
    }
  }
}

// The decoder's picture, read by the page itself: WebKit goes on reading a multipart image that
// has left the page for as long as the server sends, and tells the page of no part after the
// first. Every part is shown as it comes and reported once the image has it.
function DecodedPicture({ url, onPart, onFailure }: { url: string; onPart(): void; onFailure(reason: string): void }) {
  const [shown, setShown] = useState<string | null>(null);
  const imageRef = useReleasedImage();
  const latest = useRef({ onPart, onFailure });
  latest.current = { onPart, onFailure };
  useEffect(() => {
    const controller = new AbortController();
    const show = (jpeg: Uint8Array) => {
      // A data URL, not a Blob: WebKit's network process holds a little of every Blob made, 25 a
      // second, for good.
      setShown(dataUrl("image/jpeg", jpeg));
    };
    void (async () => {
      try {
        // As plain bytes: WebKit's fetch refuses a multipart type.
        const reply = await fetch(`${url}?as=octets`, { signal: controller.signal, cache: "no-store" });
        if (!reply.ok || !reply.body) throw new Error(`код ${reply.status}`);
        await readParts(reply.body.getReader(), show);
        throw new Error("поток закончился");
      } catch (e) {
        if (controller.signal.aborted) return;
        frontLog("info", `декодер: ${e instanceof Error ? e.message : errorText(e)}`);
        latest.current.onFailure("декодер оборвался");
      }
    })();
    return () => {
      controller.abort();
    };
  }, [url]);
  if (shown === null) return null;
  return (
    <img
      ref={imageRef}
      className="widget__player"
      src={shown}
      alt=""
      draggable={false}
      onLoad={() => latest.current.onPart()}
    />
  );
}

export function InPagePicture({ engine, bootstrap, posterUrl, muted, visible, onMutedByEngine }: Props) {
  const { url, format, videoRef } = engine;
  const starts = useRef(0);
  const onMuted = useRef(onMutedByEngine);
  onMuted.current = onMutedByEngine;

  useEffect(() => {
    const mark = ++starts.current;
    const el = videoRef.current;
    if (!el) return;
    play(el).catch((e) => {
      if (mark !== starts.current || !el.isConnected || isAbort(e)) {
        frontLog("info", `play() прерван сменой потока: ${errorText(e)}`);
        return;
      }
      frontLog("info", `автоплей со звуком отклонён: ${errorText(e)}`);
      el.muted = true;
      onMuted.current();
      play(el).catch((e2) => frontLog("error", `play(): ${errorText(e2)}`));
    });
    // Once a newer element (or none) has taken its place; a start still pending ends as aborted.
    return () => {
      if (!el.isConnected) release(el);
    };
  }, [url, format, videoRef]);

  const audioUrl = engine.audioUrl;
  const sound = audioUrl !== null && !muted && visible;
  const audioRef = useRef<HTMLAudioElement | null>(null);
  const hadSound = useRef(false);
  useEffect(() => {
    const el = sound ? audioRef.current : null;
    if (el) play(el).catch((e) => frontLog("error", `звук не пошёл: ${errorText(e)}`));
    else if (!sound && hadSound.current) frontLog("info", "звук выключен");
    hadSound.current = sound;
    return () => {
      if (el && !el.isConnected) release(el);
    };
  }, [sound, audioUrl]);

  let player = null;
  if (format === "jpeg") {
    if (engine.ready)
      player = (
        <JpegFramePlayer
          key={engine.frameRestarts}
          bootstrap={bootstrap}
          onFrame={engine.onPlaying}
          onFailure={engine.onFailure}
        />
      );
  } else if (url !== null && format === "decode") {
    player = <DecodedPicture key={url} url={url} onPart={engine.onPlaying} onFailure={engine.onFailure} />;
  } else if (url !== null) {
    player = (
      <video
        key={url}
        ref={videoRef}
        className="widget__player"
        src={url}
        poster={posterUrl ?? undefined}
        autoPlay
        playsInline
        muted={muted}
        onPlaying={engine.onPlaying}
        onError={(e) => {
          const error = e.currentTarget.error;
          engine.onFailure(`code=${error?.code ?? "?"} ${error?.message ?? ""}`);
        }}
        onEnded={() => engine.onFailure("поток закончился")}
      />
    );
  }

  return (
    <>
      {player}
      {sound && (
        <audio
          ref={audioRef}
          src={audioUrl}
          onPlaying={() => frontLog("info", "звук пошёл")}
          onError={() => frontLog("error", "звук оборвался")}
        />
      )}
      {engine.failed && (
        <div className="widget__status">
          {engine.cameraLost ? "Жду, пока камера вернётся" : "Нет потока, переподключаюсь…"}
        </div>
      )}
    </>
  );
}
