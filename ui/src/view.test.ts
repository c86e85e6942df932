import { expect, it } from "vitest";
import { chooseView } from "./view";

it.each([
  ["", "widget"],
  ["?window=widget", "widget"],
  ["?window=settings", "settings"],
  ["?window=state", "state"],
  ["?window=Settings", "widget"],
  ["?window=", "widget"],
  ["?other=1&window=state", "state"],
])("%j shows the %s view", (search, view) => {
  expect(chooseView(search)).toBe(view);
});
