// The page's one logging call; entries go to the program log through log_front.
import { logFront, type LogLevel } from "./bridge";

// Taken when the script is evaluated; every entry counts from it.
export const LOAD_TIME = Date.now();

export function frontLog(level: LogLevel, text: string): void {
  const secs = ((Date.now() - LOAD_TIME) / 1000).toFixed(1);
  try {
    logFront(level, `+${secs}s ${text}`).catch(() => {});
  } catch {
    // A lost entry is not worth reporting.
  }
}

// A failure as text: a command's rejection is its error text, anything else "Kind: message".
export function errorText(e: unknown): string {
  if (e instanceof Error) return `${e.name}: ${e.message}`;
  return String(e);
}

// A failure as the user sees it: its message without a leading "Error:".
export function userText(e: unknown): string {
  const message = e instanceof Error ? e.message : String(e);
  const text = message.replace(/^Error:\s*/, "").trim();
  return text || "неизвестная ошибка";
}

export function installErrorHooks(target: Window = window): void {
  target.addEventListener("error", (e: ErrorEvent) => {
    frontLog("error", `${e.message} (${e.filename}:${e.lineno})`);
  });
  target.addEventListener("unhandledrejection", (e: PromiseRejectionEvent) => {
    frontLog("error", `unhandled: ${errorText(e.reason)}`);
  });
}
