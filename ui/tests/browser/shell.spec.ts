import { expect, test } from "@playwright/test";

test("the served page carries the window's policy and draws the shell", async ({ page }) => {
  const response = await page.goto("/");
  expect(response?.headers()["content-security-policy"]).toContain("script-src 'self' 'sha256-");
  await expect(page).toHaveTitle("Keldara");
  await expect(page.locator(".kld-product")).toHaveText("Keldara");
});

test("the served page runs no inline script and connects nowhere", async ({ page }) => {
  await page.goto("/");
  await expect(page.locator(".kld-product")).toHaveText("Keldara");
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
