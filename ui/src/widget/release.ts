// Elements that leave the page keep what they show until the garbage collector takes them, and
// a page that makes little garbage may not collect them for most of an hour.
import { useCallback, type RefCallback } from "react";

// A media element keeps WebKit's player, its threads and its connection; an image its decoded
// picture and the texture of it. Emptying the source lets them go at once.
export function release(el: HTMLMediaElement | HTMLImageElement) {
  if (el instanceof HTMLMediaElement) el.pause();
  el.removeAttribute("src");
  if (el instanceof HTMLMediaElement) el.load();
}

// A ref for an image that is released when React removes it: the cleanup React calls then. One
// callback for good, so that React runs it only when the element is added.
export function useReleasedImage(): RefCallback<HTMLImageElement> {
  return useCallback((el: HTMLImageElement | null) => (el ? () => release(el) : undefined), []);
}
