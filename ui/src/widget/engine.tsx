// The in-page playback engine: how the widget plays a camera when the native video path is
// off. The widget renders the element for the engine's format and reports back through the
// handlers; the engine itself chooses the format, the source and when to retry.
import { useRef, type RefObject } from "react";
import type { Bootstrap } from "../bridge";

export type PlaybackFormat = "m3u8" | "mp4" | "relay" | "decode" | "jpeg";

export interface PlaybackEngine {
  // The source to play in the format's element; null while there is none to offer.
  url: string | null;
  format: PlaybackFormat;
  // The decoder's sound stream ("decode" only), or null.
  audioUrl: string | null;
  // Active, a camera chosen and the camera's media facts known.
  ready: boolean;
  // Playback broke or every format failed, and no picture has come since.
  failed: boolean;
  cameraLost: boolean;
  playing: boolean;
  hasAudio: boolean;
  // Attached by the widget to its video element.
  videoRef: RefObject<HTMLVideoElement | null>;
  // Called on every frame, image load or playing event.
  onPlaying(): void;
  onFailure(reason: string): void;
}

// Given the boot record (null while the native path plays or the login is rejected) and
// whether the widget is maximized. Offers no source yet.
export function usePlaybackEngine(bootstrap: Bootstrap | null, maximized: boolean): PlaybackEngine {
  void bootstrap;
  void maximized;
  const videoRef = useRef<HTMLVideoElement | null>(null);
  return {
    url: null,
    format: "mp4",
    audioUrl: null,
    ready: false,
    failed: false,
    cameraLost: false,
    playing: false,
    hasAudio: false,
    videoRef,
    onPlaying: () => {},
    onFailure: () => {},
  };
}

export interface JpegFramePlayerProps {
  bootstrap: Bootstrap | null;
  onFrame(): void;
  onFailure(reason: string): void;
}

// Still frames fetched one after another, the engine's last resort. Shows nothing yet.
export function JpegFramePlayer(props: JpegFramePlayerProps) {
  void props;
  return null;
}
