import { act } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it, vi } from "vitest";
import { DialogFrame, type DialogKey } from "../../src/shell/DialogFrame";
import { currentOpener, returnFocus } from "../../src/dialogs/focusReturn";

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function render(key: DialogKey, count: number | undefined, inert = false, onClose = () => {}) {
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  act(() =>
    root.render(
      <DialogFrame dialogKey={key} deleteCount={count} inert={inert} onClose={onClose}>
        <p>content</p>
      </DialogFrame>,
    ),
  );
  const dialog = document.querySelector<HTMLElement>("[role=dialog]")!;
  const done = () => {
    act(() => root.unmount());
    host.remove();
  };
  return { dialog, done };
}

describe("the shared dialog frame", () => {
  it.each<[DialogKey, number | undefined, string, string]>([
    ["continue-deep", undefined, "Continue as Deep Scan", "Continue as Deep Scan"],
    ["resume-deep", undefined, "Resume from checkpoint", "Resume Deep Scan"],
    ["replace", undefined, "Start a new scan?", "Start a new scan"],
    ["open-cache", undefined, "Replace current results?", "Open saved session"],
    ["delete-session", 1, "Delete session?", "Delete session"],
    ["delete-session", 3, "Delete 3 sessions?", "Delete 3 sessions"],
    ["settings", undefined, "Settings", "Settings"],
    ["help", undefined, "About Keldara", "About Keldara"],
  ])("%s (%s): heading %s, accessible name %s", (key, count, heading, name) => {
    const { dialog, done } = render(key, count);
    expect(dialog.getAttribute("aria-label")).toBe(name);
    expect(dialog.querySelector("h2")?.textContent).toBe(heading);
    expect(dialog.querySelector("button[aria-label='Close dialog']")).not.toBeNull();
    done();
  });

  it("the close button closes, and is inert while sessions are being deleted", () => {
    const onClose = vi.fn();
    const open = render("help", undefined, false, onClose);
    act(() => open.dialog.querySelector<HTMLButtonElement>("button[aria-label='Close dialog']")!.click());
    expect(onClose).toHaveBeenCalledTimes(1);
    open.done();
    const inert = render("help", undefined, true, onClose);
    expect(inert.dialog.querySelector<HTMLButtonElement>("button[aria-label='Close dialog']")!.disabled).toBe(true);
    inert.done();
  });
});

describe("the focus given back when a tool dialog closes", () => {
  // The storage tools' button and the panel entry that opened the dialog.
  function menu() {
    const tools = document.createElement("div");
    tools.className = "kld-tools";
    const button = document.createElement("button");
    const panel = document.createElement("div");
    const entry = document.createElement("button");
    panel.append(entry);
    tools.append(button, panel);
    document.body.append(tools);
    entry.focus();
    return { tools, button, panel, entry, opener: currentOpener() };
  }

  it.each<[string, (m: ReturnType<typeof menu>) => HTMLElement]>([
    ["the entry still there", (m) => m.entry],
    ["the entry gone with its panel: the menu's button", (m) => (m.panel.remove(), m.button)],
  ])("%s", async (_, arrange) => {
    const m = menu();
    const wanted = arrange(m);
    (document.activeElement as HTMLElement).blur();
    returnFocus(m.opener);
    await Promise.resolve();
    expect(document.activeElement).toBe(wanted);
    m.tools.remove();
  });

  it("waits for a button still disabled, and leaves a focus taken meanwhile alone", async () => {
    vi.useFakeTimers();
    const m = menu();
    m.panel.remove();
    m.button.disabled = true;
    returnFocus(m.opener);
    await Promise.resolve();
    expect(document.activeElement).toBe(document.body);
    m.button.disabled = false;
    vi.advanceTimersToNextFrame();
    expect(document.activeElement).toBe(m.button);

    const other = document.createElement("input");
    document.body.append(other);
    other.focus();
    returnFocus(m.opener);
    await Promise.resolve();
    expect(document.activeElement).toBe(other);
    other.remove();
    m.tools.remove();
    vi.useRealTimers();
  });
});
