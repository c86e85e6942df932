import { act, render, screen } from "@testing-library/react";
import { expect, it } from "vitest";
import { StateView } from "./StateView";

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
  unmount();
  // Unsubscribed: a later payload reaches nothing.
  window.__TIVRA_KELM__!.dispatch("camera-state", "late");
});
