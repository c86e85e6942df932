// Fits the settings window's height to the form: the window has a fixed size for the user,
// so the page asks the program to resize it whenever the content changes.
import { useCallback, useEffect, useRef, useState } from "react";
import { innerSize, setSize } from "../bridge";
import { errorText, frontLog } from "../frontlog";

const CAP_SHARE = 0.9;
const MIN_CONTENT = 200;
const DEAD_BAND = 2;
const HISTORY = 6;

export interface FitMeasures {
  contentHeight(): number; // CSS pixels
  availHeight(): number; // the screen's available height, CSS pixels
  innerHeight(): number; // the window's inner height, CSS pixels
  pixelRatio(): number;
  pageHidden(): boolean; // the window is hidden: the page sees none of its resizes
  setClamped(clamped: boolean): void;
}

export interface HeightFitter {
  fit(): void;
  // The window is shown again: heights asked for before are no loop of this showing.
  shown(): void;
}

// The fit keeps the history of heights set and the in-flight mark. A loop needs the page to
// see each height it asked for, so heights asked for while hidden are not kept, and each
// showing starts afresh: what was asked for before may never have reached the window.
export function createHeightFitter(m: FitMeasures): HeightFitter {
  let history: number[] = [];
  let inFlight = false;

  const fit = () => {
    const content = m.contentHeight();
    if (content < MIN_CONTENT) return;
    const cap = Math.round(m.availHeight() * CAP_SHARE);
    m.setClamped(content > cap);
    const target = Math.min(content, cap);
    const delta = target - m.innerHeight();
    if (Math.abs(delta) < DEAD_BAND) {
      history = [];
      return;
    }
    if (inFlight) return;
    inFlight = true;
    const ratio = m.pixelRatio();
    void (async () => {
      try {
        const size = await innerSize();
        // The target itself, not the current height plus the difference: the page may not
        // have seen the window's last resize yet, and the sum would then overshoot the cap
        // (past the screen's edge, where the window manager then keeps it).
        const height = Math.round(target * ratio);
        if (height === size.height) return;
        if (m.pageHidden()) {
          history = [];
        } else if (history.includes(height)) {
          frontLog(
            "info",
            `высота окна настроек: ${height} уже была, подгонка зациклилась — оставляю как есть`,
          );
          return;
        } else {
          history = [...history, height].slice(-HISTORY);
        }
        await setSize(size.width, height);
      } catch (e) {
        frontLog("error", `высота окна настроек: ${errorText(e)}`);
      } finally {
        inFlight = false;
      }
    })();
  };
  return {
    fit,
    shown: () => {
      history = [];
    },
  };
}

// Every child's layout height with its hidden overflow, the root's vertical padding and the
// gaps between the children, rounded up.
export function contentHeight(root: HTMLElement): number {
  const children = Array.from(root.children) as HTMLElement[];
  let sum = 0;
  for (const child of children) {
    sum += child.getBoundingClientRect().height + (child.scrollHeight - child.clientHeight);
  }
  const style = getComputedStyle(root);
  sum += (parseFloat(style.paddingTop) || 0) + (parseFloat(style.paddingBottom) || 0);
  sum += (parseFloat(style.rowGap) || 0) * Math.max(0, children.length - 1);
  return Math.ceil(sum);
}

export function useSettingsAutoHeight() {
  const [root, setRoot] = useState<HTMLElement | null>(null);
  const [clamped, setClamped] = useState(false);
  const rootNow = useRef<HTMLElement | null>(null);
  rootNow.current = root;

  const fitter = useRef<HeightFitter | null>(null);
  if (!fitter.current) {
    fitter.current = createHeightFitter({
      contentHeight: () => (rootNow.current ? contentHeight(rootNow.current) : 0),
      availHeight: () => window.screen.availHeight,
      innerHeight: () => window.innerHeight,
      pixelRatio: () => window.devicePixelRatio || 1,
      pageHidden: () => document.hidden,
      setClamped,
    });
  }
  const { fit, shown } = fitter.current;

  // After every render.
  useEffect(() => fit());

  useEffect(() => {
    const onVisibility = () => {
      if (document.hidden) return;
      shown();
      fit();
    };
    window.addEventListener("resize", fit);
    window.addEventListener("focus", fit);
    document.addEventListener("visibilitychange", onVisibility);
    const doc = document.documentElement;
    const overflow = doc.style.overflow;
    doc.style.overflow = "hidden";
    return () => {
      window.removeEventListener("resize", fit);
      window.removeEventListener("focus", fit);
      document.removeEventListener("visibilitychange", onVisibility);
      doc.style.overflow = overflow;
    };
  }, [fit, shown]);

  // One size observer on every child of the root; the children are checked after every
  // render, since the root element may stay while its children change.
  const observer = useRef<ResizeObserver | null>(null);
  const observed = useRef<Element[]>([]);
  useEffect(() => {
    if (typeof ResizeObserver === "undefined") return;
    const children = root ? Array.from(root.children) : [];
    const same =
      children.length === observed.current.length &&
      children.every((c, i) => c === observed.current[i]);
    if (same && observer.current) return;
    observer.current?.disconnect();
    observer.current = new ResizeObserver(() => fit());
    for (const child of children) observer.current.observe(child);
    observed.current = children;
  });
  useEffect(
    () => () => {
      observer.current?.disconnect();
      observer.current = null;
      observed.current = [];
    },
    [],
  );

  const rootRef = useCallback((el: HTMLElement | null) => setRoot(el), []);
  return { rootRef, clamped };
}
