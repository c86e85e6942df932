// Operations on the page's own window and the native pop-up menu.
import { send } from "./transport";
import type { PhysicalSize, ResizeDirection } from "./types";

export function shellOp<T = unknown>(op: string, args: Record<string, unknown> = {}): Promise<T> {
  return send("shell", { op, args }) as Promise<T>;
}

const none = (p: Promise<unknown>): Promise<void> => p.then(() => undefined);

// Inner size in physical pixels.
export const innerSize = () => shellOp<PhysicalSize>("window.inner_size");
export const setSize = (width: number, height: number) =>
  none(shellOp("window.set_size", { width, height }));
export const setFocus = () => none(shellOp("window.set_focus"));
export const startDragging = () => none(shellOp("window.start_dragging"));
export const startResizeDragging = (direction: ResizeDirection) =>
  none(shellOp("window.start_resize_dragging", { direction }));

export type MenuItem =
  | { text: string; checked?: boolean; enabled?: boolean; action?: () => void }
  | { separator: true };

// Shows the menu at the pointer and resolves once it has closed, after the chosen item's
// action has run. The program answers {"chosen": index of the item} or {"chosen": null}.
export async function popupMenu(items: MenuItem[]): Promise<void> {
  const described = items.map((item) => {
    if ("separator" in item) return { separator: true };
    const d: { text: string; checked?: boolean; enabled?: boolean } = { text: item.text };
    if (item.checked !== undefined) d.checked = item.checked;
    if (item.enabled !== undefined) d.enabled = item.enabled;
    return d;
  });
  const reply = await shellOp<{ chosen: number | null } | null>("menu.popup", { items: described });
  const chosen = reply?.chosen;
  if (typeof chosen !== "number") return;
  const item = items[chosen];
  if (item && !("separator" in item) && item.enabled !== false) item.action?.();
}
