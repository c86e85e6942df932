// Every page test: a page operation of a form the real program never sent or answered fails it.
import { afterEach, expect } from "vitest";
import { takeFaults } from "./fakeProgram";

afterEach(() => {
  expect(takeFaults(), "page operations unlike the real program's").toEqual([]);
});
