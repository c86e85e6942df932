// Edges and corners that start a resize drag of the widget window.
import type { MouseEvent } from "react";
import { startResizeDragging, type ResizeDirection } from "../bridge";

export const HANDLES: [string, ResizeDirection][] = [
  ["n", "North"],
  ["s", "South"],
  ["w", "West"],
  ["e", "East"],
  ["nw", "NorthWest"],
  ["ne", "NorthEast"],
  ["sw", "SouthWest"],
  ["se", "SouthEast"],
];

export function ResizeHandles() {
  const press = (direction: ResizeDirection) => (e: MouseEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    void startResizeDragging(direction);
  };
  return (
    <>
      {HANDLES.map(([side, direction]) => (
        <div key={side} className={`resize resize--${side}`} onMouseDown={press(direction)} />
      ))}
    </>
  );
}
