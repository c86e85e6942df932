// The picture elements of in-page playback: the element for the engine's format, the
// decoder's sound and the engine's status bar.
import { useEffect, useRef } from "react";
import type { Bootstrap } from "../bridge";
import { errorText, frontLog } from "../frontlog";
import { JpegFramePlayer, type PlaybackEngine } from "./engine";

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

// A media element that leaves the page keeps WebKit's player, its threads and its connection
// until it is garbage collected; a new element comes with every new URL, so a camera that
// breaks again and again piles them up. Emptying its source lets them go at once.
function release(el: HTMLMediaElement | HTMLImageElement) {
  if (el instanceof HTMLMediaElement) el.pause();
  el.removeAttribute("src");
  if (el instanceof HTMLMediaElement) el.load();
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

  // The decoder's picture is a never-ending image: its connection ends only with its source.
  const imageRef = useRef<HTMLImageElement | null>(null);
  useEffect(() => {
    const el = imageRef.current;
    return () => {
      if (el && !el.isConnected) release(el);
    };
  }, [url, format]);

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
    player = (
      <img
        key={url}
        ref={imageRef}
        className="widget__player"
        src={url}
        alt=""
        draggable={false}
        onLoad={engine.onPlaying}
        onError={() => engine.onFailure("декодер оборвался")}
      />
    );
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
