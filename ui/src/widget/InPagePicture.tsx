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
  }, [url, format, videoRef]);

  const audioUrl = engine.audioUrl;
  const sound = audioUrl !== null && !muted && visible;
  const audioRef = useRef<HTMLAudioElement | null>(null);
  const hadSound = useRef(false);
  useEffect(() => {
    if (sound) {
      const el = audioRef.current;
      if (el) play(el).catch((e) => frontLog("error", `звук не пошёл: ${errorText(e)}`));
    } else if (hadSound.current) {
      frontLog("info", "звук выключен");
    }
    hadSound.current = sound;
  }, [sound, audioUrl]);

  let player = null;
  if (format === "jpeg") {
    if (engine.ready)
      player = (
        <JpegFramePlayer
          key={engine.attempt}
          bootstrap={bootstrap}
          onFrame={engine.onPlaying}
          onFailure={engine.onFailure}
        />
      );
  } else if (url !== null && format === "decode") {
    player = (
      <img
        key={url}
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
