// Elements that leave the page keep what they show until the garbage collector takes them, and
// a page that makes little garbage may not collect them for most of an hour.
import { useCallback, useRef } from "react";

// A media element keeps WebKit's player, its threads and its connection; an image its decoded
// picture and the texture of it. Emptying the source lets them go at once.
export function release(el: HTMLMediaElement | HTMLImageElement) {
  if (el instanceof HTMLMediaElement) el.pause();
  el.removeAttribute("src");
  if (el instanceof HTMLMediaElement) el.load();
}

// A ref for an image that is released when React removes it. One callback for good, so that
// React calls it only when the element is added or removed.
export function useReleasedImage(): (el: HTMLImageElement | null) => void {
  const shown = useRef<HTMLImageElement | null>(null);
  return useCallback((el: HTMLImageElement | null) => {
    if (el === null && shown.current) release(shown.current);
    shown.current = el;
  }, []);
}
