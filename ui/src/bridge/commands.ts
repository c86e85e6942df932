// One wrapper per native command. Each resolves to the command's reply and rejects with the
// command's error text.
import { send } from "./transport";
import type {
  Bootstrap,
  Camera,
  CameraMedia,
  Certificate,
  Config,
  DecoderUrls,
  DetectionStatus,
  LogLevel,
  ServerConfig,
  VideoSignal,
} from "./types";

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return send("invoke", { cmd, args }) as Promise<T>;
}

const none = (p: Promise<unknown>): Promise<void> => p.then(() => undefined);

export const loadConfig = () => invoke<Bootstrap>("load_config");
export const saveConfig = (next: Config) => none(invoke("save_config", { next }));
export const fetchCameras = (server: ServerConfig) => invoke<Camera[]>("fetch_cameras", { server });
export const serverCertificate = (server: ServerConfig) => invoke<Certificate>("server_certificate", { server });
export const trustedCertificate = (server: ServerConfig) =>
  invoke<Certificate | null>("trusted_certificate", { server });
export const trustCertificate = (server: ServerConfig, sha256: string) =>
  invoke<Certificate>("trust_certificate", { server, sha256 });
export const forgetCertificate = (server: ServerConfig) => none(invoke("forget_certificate", { server }));
export const cameraMedia = (camera: number, stream: string) =>
  invoke<CameraMedia>("camera_media", { camera, stream });
export const cameraSignal = (camera: number, stream: string) =>
  invoke<VideoSignal>("camera_signal", { camera, stream });
export const startRelay = (server: ServerConfig, camera: number, stream: string) =>
  invoke<string>("start_relay", { server, camera, stream });
export const startDecoder = (server: ServerConfig, camera: number, stream: string) =>
  invoke<DecoderUrls>("start_decoder", { server, camera, stream });
export const setCamera = (camera: number) => none(invoke("set_camera", { camera }));
export const advanceCamera = (camera: number) => none(invoke("advance_camera", { camera }));
export const playCamera = (camera: number, stream: string, immediate: boolean) =>
  none(invoke("play_camera", { camera, stream, immediate }));
export const preloadCamera = (camera: number, stream: string) =>
  none(invoke("preload_camera", { camera, stream }));
export const cancelPreload = () => none(invoke("cancel_preload"));
export const setMuted = (muted: boolean) => none(invoke("set_muted", { muted }));
export const setHovered = (hovered: boolean) => none(invoke("set_hovered", { hovered }));
export const setConnected = (connected: boolean) => none(invoke("set_connected", { connected }));
export const autostartEnabled = () => invoke<boolean>("autostart_enabled");
export const setAutostart = (enabled: boolean) => none(invoke("set_autostart", { enabled }));
export const previewOpacity = (opacity: number) => none(invoke("preview_opacity", { opacity }));
export const openSettings = () => none(invoke("open_settings"));
export const closeSettings = () => none(invoke("close_settings"));
export const toggleWidgetMaximize = () => invoke<boolean>("toggle_widget_maximize");
export const hideToTray = () => none(invoke("hide_to_tray"));
export const quitApp = () => none(invoke("quit_app"));
export const detectionStatus = () => invoke<DetectionStatus>("detection_status");
export const authFailed = () => invoke<boolean>("auth_failed");
export const logFront = (level: LogLevel, message: string) =>
  none(invoke("log_front", { level, message }));
