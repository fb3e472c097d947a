import { expect, test } from "@playwright/test";
import { installBridge } from "../server/bridge-shim";

test("the shell shows its title bar and the start-up command's answer", async ({ page }) => {
  const bridge = await installBridge(
    page,
    { get_scan_state: { error: "Command get_scan_state is not available in this build" } },
    { "event.listen": { value: 1 } },
  );
  const response = await page.goto("/");
  expect(response?.headers()["content-security-policy"]).toContain("script-src 'self' 'sha256-");
  await expect(page).toHaveTitle("Keldara");
  await expect(page.locator(".brand")).toHaveText("Keldara");
  await expect(page.getByRole("status")).toHaveText("Command get_scan_state is not available in this build");
  expect(bridge.calls.map((c) => `${c.handler}:${c.name}`).sort()).toEqual([
    "kld:get_scan_state",
    "kldWindow:event.listen",
  ]);
  expect(bridge.calls.find((c) => c.name === "event.listen")?.args).toEqual({ event: "kld-close-requested" });
  expect(bridge.unmatched).toEqual([]);
});

test("the served page runs no inline script and connects nowhere", async ({ page }) => {
  await installBridge(page, { get_scan_state: { value: {} } }, { "event.listen": { value: 1 } });
  await page.goto("/");
  await expect(page.locator(".brand")).toHaveText("Keldara");
  const outcome = await page.evaluate(async () => {
    const s = document.createElement("script");
    s.textContent = "window.__inlineRan = true;";
    document.head.append(s);
    let fetched = "blocked";
    try {
      await fetch("/index.html");
      fetched = "fetched";
    } catch {
      // refused by connect-src
    }
    return { ran: (window as unknown as { __inlineRan?: boolean }).__inlineRan === true, fetched };
  });
  expect(outcome).toEqual({ ran: false, fetched: "blocked" });
});

test("a path that is not embedded answers the index page", async ({ request }) => {
  const response = await request.get("/assets/none.js");
  expect(response.headers()["content-type"]).toBe("text/html; charset=utf-8");
  expect(await response.text()).toContain("<title>Keldara</title>");
  const icon = await request.get("/favicon.png");
  expect(icon.headers()["content-type"]).toBe("image/png");
  expect(icon.headers()["content-security-policy"]).toBeUndefined();
});
