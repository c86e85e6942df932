// Records exchanged with the program, in their JSON form.

export type Protocol = "http" | "https";

export interface ServerConfig {
  host: string;
  port: number;
  protocol: Protocol;
  login: string;
  password: string;
}

export interface WindowBounds {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface WindowPosition {
  x: number;
  y: number;
}

export interface CycleConfig {
  enabled: boolean;
  cameras: number[];
  periodSecs: number;
}

export interface DetectionConfig {
  motion: boolean;
  people: boolean;
  transport: boolean;
  sound: boolean;
}

export interface Config {
  server: ServerConfig;
  camera: number | null;
  stream: string;
  opacity: number;
  frameIntervalMs: number;
  window: WindowBounds;
  settingsWindow: WindowPosition | null;
  cycle: CycleConfig;
  detection: DetectionConfig;
  connected: boolean;
  showCameraState: boolean;
  rtsp: boolean;
  logging: boolean;
}

// The boot record: reply of load_config and save_config, payload of "config-updated".
export interface Bootstrap {
  config: Config;
  configPath: string;
  logPath: string;
  origin: string;
  authQuery: string;
  configured: boolean;
  platform: string;
  nativeVideo: boolean;
  // A settings file that could not be read at start, and where it was kept; null when none.
  unreadableConfigKeptAs: string | null;
}

export interface Camera {
  id: number;
  name: string;
}

export interface CameraMedia {
  codec: "avc" | "hevc" | null;
  hasAudio: boolean;
}

// What start_decoder answers: the MJPEG picture, and the sound beside it when the page can
// play the camera's sound (null otherwise: no sound track, or a codec such as G.711).
export interface DecoderUrls {
  url: string;
  audioUrl: string | null;
}

export type VideoSignal = "live" | "lost" | "unknown";

export interface DetectionStatus {
  polling: boolean;
  triggered: boolean;
  error: string | null;
}

export type StreamStatusText =
  | "connecting"
  | "playing"
  | "failed-server"
  | "failed-stream"
  | "failed-certificate-untrusted"
  | "failed-certificate-name"
  | "failed-certificate-expired"
  | "failed-certificate-changed";

// A server's certificate as the user checks it.
export interface Certificate {
  subject: string;
  issuer: string;
  validFrom: string;
  validTo: string;
  sha256: string;
}

export interface StreamStatus {
  status: StreamStatusText;
  seq: number;
}

export type LogLevel = "info" | "error";

export type ResizeDirection =
  | "North"
  | "South"
  | "West"
  | "East"
  | "NorthWest"
  | "NorthEast"
  | "SouthWest"
  | "SouthEast";

export interface PhysicalSize {
  width: number;
  height: number;
}
