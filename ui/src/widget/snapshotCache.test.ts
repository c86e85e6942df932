import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "../bridge";
import { fakeProgram, type FakeProgram } from "../testing/fakeProgram";
import { advance, boot, config, flush, logs, snapshotServer } from "../testing/widgetFixtures";
import { snapshotUrl } from "./snapshotCache";

let program: FakeProgram;
beforeEach(() => {
  vi.useFakeTimers();
  program = fakeProgram({ log_front: () => null });
});
afterEach(() => {
  vi.useRealTimers();
  setTransport();
});

const B = boot();

describe("SnapshotCache", () => {
  it("requests the snapshot URL and keeps the picture fresh for 30 s", async () => {
    const { cache, requests } = snapshotServer();
    const told: number[][] = [];
    cache.subscribe((evicted) => told.push(evicted));
    void cache.fetch(B, 4);
    void cache.fetch(B, 4); // already running
    expect(requests.map((r) => r.url)).toEqual([
      "http://10.0.0.5:9786/cameras/4/image?login=admin&password=pw&stream=sub",
    ]);
    expect(snapshotUrl(B, 4)).toBe(requests[0].url);
    await advance(120);
    requests[0].reply(200, "image/jpeg", 3000);
    await flush();
    expect(cache.urlOf(4)).toBe("data:image/jpeg;base64,1");
    expect(told).toEqual([[]]);
    expect(logs(program)).toEqual(["info кадр камеры 4: запрашиваю", "info кадр камеры 4: 3 КБ за 120 мс"]);

    await advance(29_000);
    void cache.fetch(B, 4);
    expect(requests).toHaveLength(1);
    await advance(1_000);
    void cache.fetch(B, 4);
    expect(requests).toHaveLength(2);
  });

  it("a 17th snapshot drops the one stored earliest", async () => {
    const { cache, requests } = snapshotServer();
    const told: number[][] = [];
    cache.subscribe((evicted) => told.push(evicted));
    for (let camera = 1; camera <= 17; camera++) {
      void cache.fetch(B, camera);
      requests[camera - 1].reply();
      await flush();
    }
    expect(cache.urlOf(1)).toBeNull();
    expect(cache.urlOf(2)).toBe("data:image/jpeg;base64,2");
    expect(cache.urlOf(17)).toBe("data:image/jpeg;base64,17");
    expect(told.at(-1)).toEqual([1]);

    // A refreshed entry moves to the end of the order.
    await advance(30_000);
    void cache.fetch(B, 2);
    requests[17].reply();
    await flush();
    void cache.fetch(B, 18);
    requests[18].reply();
    await flush();
    expect(cache.urlOf(3)).toBeNull();
    expect(told.at(-1)).toEqual([3]);
    expect(cache.urlOf(2)).toBe("data:image/jpeg;base64,18");
  });

  it.each([
    ["a status other than success", 404, "image/jpeg", "Error: код 404"],
    ["a body that is no image", 200, "text/html", "Error: ответ не картинка (text/html)"],
    ["a body without a type", 200, null, "Error: ответ не картинка (без типа)"],
  ])("%s blocks the camera for 60 s", async (_name, status, type, text) => {
    const { cache, requests } = snapshotServer();
    void cache.fetch(B, 5);
    requests[0].reply(status, type);
    await flush();
    expect(cache.urlOf(5)).toBeNull();
    expect(logs(program).at(-1)).toBe(`error кадр камеры 5 не пришёл: ${text}`);
    await advance(59_000);
    void cache.fetch(B, 5);
    expect(requests).toHaveLength(1);
    await advance(1_000);
    void cache.fetch(B, 5);
    expect(requests).toHaveLength(2);
  });

  it("aborts the other cameras' requests; an aborted request does not block", async () => {
    const { cache, requests, cameras } = snapshotServer();
    void cache.fetch(B, 1);
    void cache.fetch(B, 2);
    void cache.fetch(B, 3);
    await advance(250);
    cache.abortOthers(2);
    await flush();
    expect(requests.map((r) => r.aborted)).toEqual([true, false, true]);
    expect(logs(program)).toContain("info кадр камеры 1: запрос снят через 250 мс");
    void cache.fetch(B, 1);
    expect(cameras()).toEqual([1, 2, 3, 1]);
  });

  it("new server details void everything of the old ones", async () => {
    const { cache, requests } = snapshotServer();
    void cache.fetch(B, 1);
    requests[0].reply();
    await flush();
    void cache.fetch(B, 2);
    void cache.fetch(B, 3);

    const other = boot(config({ server: { ...B.config.server, password: "new" } }));
    void cache.fetch(other, 4);
    expect(cache.urlOf(1)).toBeNull();
    // The old requests were forgotten, not aborted: the new details may ask again at once.
    void cache.fetch(other, 2);
    expect(requests.map((r) => r.aborted)).toEqual([false, false, false, false, false]);
    expect(requests).toHaveLength(5);

    requests[1].reply(); // camera 2 under the old details
    requests[2].reply(500); // camera 3 under the old details
    await flush();
    expect(cache.urlOf(2)).toBeNull();
    void cache.fetch(other, 3);
    expect(requests).toHaveLength(6);
    requests[4].reply();
    await flush();
    expect(cache.urlOf(2)).toBe("data:image/jpeg;base64,2");
  });

  it("the limited wait ends after 1.5 s while the fetch goes on", async () => {
    const { cache, requests } = snapshotServer();
    let waited = false;
    void cache.fetchWithLimit(B, 7).then(() => (waited = true));
    await advance(1_499);
    expect(waited).toBe(false);
    await advance(1);
    expect(waited).toBe(true);
    requests[0].reply();
    await flush();
    expect(cache.urlOf(7)).not.toBeNull();
  });
});
