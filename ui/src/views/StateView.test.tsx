import { act, render, screen } from "@testing-library/react";
import { expect, it, vi } from "vitest";
import { StateView } from "./StateView";

// The real bridge, with the view's own listener watched.
const heard = vi.hoisted(() => vi.fn());
vi.mock("../bridge", async (importOriginal) => {
  const real = await importOriginal<typeof import("../bridge")>();
  return {
    ...real,
    onCameraState: (cb: (text: string) => void) =>
      real.onCameraState((text) => {
        heard(text);
        cb(text);
      }),
  };
});

it("shows the waiting hint until the first camera state, then the state and its time", async () => {
  const { container, unmount } = render(<StateView />);
  await act(async () => {});
  expect(screen.getByText("жду данных…")).toBeTruthy();
  expect(container.querySelector(".state__body")!.textContent).toBe(
    "Состояние ещё не пришло.\n\nОпрос идёт раз в секунду — если ничего не появляется,\nсмотрите строку статуса в настройках.",
  );
  act(() => window.__TIVRA_KELM__!.dispatch("camera-state", "camera 3\n  signal: live"));
  expect(container.querySelector(".state__body")!.textContent).toBe("camera 3\n  signal: live");
  expect(container.querySelector(".state__stamp")!.textContent).toMatch(/^обновлено \d{1,2}:\d\d/);
  expect(heard).toHaveBeenCalledTimes(1);

  unmount();
  act(() => window.__TIVRA_KELM__!.dispatch("camera-state", "late"));
  // Unsubscribed: the listener is gone and nothing shows the late payload.
  expect(heard).toHaveBeenCalledTimes(1);
  expect(container.innerHTML).toBe("");
  expect(document.body.textContent).not.toContain("late");
});
