import { act, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Dialog, Modal, ModalOverlay } from "react-aria-components";
import { DropdownSelect, foldText, placeList, type DropdownOption } from "../../src/controls/DropdownSelect";

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;
let changes: string[];

function Harness({ options, initial }: { options: DropdownOption[]; initial: string | null }) {
  const [value, setValue] = useState(initial);
  return (
    <DropdownSelect
      options={options}
      value={value}
      accessibleName="Pick"
      onChange={(v) => {
        changes.push(v);
        setValue(v);
      }}
    />
  );
}

function mount(options: DropdownOption[], initial: string | null = null) {
  act(() => root.render(<Harness options={options} initial={initial} />));
  return host.querySelector<HTMLButtonElement>("[role=combobox]")!;
}

function key(target: Element, k: string) {
  act(() => {
    target.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true }));
  });
}

const active = (trigger: HTMLElement) => {
  const id = trigger.getAttribute("aria-activedescendant");
  return id ? document.getElementById(id)?.textContent : null;
};

const opts = (...texts: string[]): DropdownOption[] => texts.map((t) => ({ value: t.toLowerCase(), text: t }));

beforeEach(() => {
  vi.useFakeTimers();
  changes = [];
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.useRealTimers();
});

describe("type-ahead", () => {
  it("E E E cycles Eins, Echo, Eins; E C finds Echo; E Z falls back to Zwei", () => {
    const trigger = mount(opts("Eins", "Echo", "Zwei"));
    trigger.focus();
    const seen: (string | null | undefined)[] = [];
    for (let i = 0; i < 3; i++) {
      key(trigger, "e");
      seen.push(active(trigger));
      vi.advanceTimersByTime(100);
    }
    expect(seen).toEqual(["Eins", "Echo", "Eins"]);
    vi.advanceTimersByTime(1000);
    key(trigger, "e");
    vi.advanceTimersByTime(100);
    key(trigger, "c");
    expect(active(trigger)).toBe("Echo");
    vi.advanceTimersByTime(1000);
    key(trigger, "e");
    vi.advanceTimersByTime(100);
    key(trigger, "z");
    expect(active(trigger)).toBe("Zwei");
  });

  it("folds Đ to d and drops accents", () => {
    expect(foldText("Đà Nẵng")).toBe("da nang");
    const trigger = mount(opts("Alpha", "Đà Lạt", "Éclair"));
    key(trigger, "d");
    expect(active(trigger)).toBe("Đà Lạt");
    vi.advanceTimersByTime(1000);
    key(trigger, "e");
    expect(active(trigger)).toBe("Éclair");
  });
});

describe("keys", () => {
  it("Down opens on the next enabled option, Home and End skip disabled ones, Enter chooses", () => {
    const options: DropdownOption[] = [
      { value: "a", text: "A", disabled: true },
      { value: "b", text: "B" },
      { value: "c", text: "C" },
      { value: "d", text: "D", disabled: true },
    ];
    const trigger = mount(options, "b");
    key(trigger, "ArrowDown");
    expect(trigger.getAttribute("aria-expanded")).toBe("true");
    expect(active(trigger)).toBe("C");
    key(trigger, "ArrowDown");
    expect(active(trigger)).toBe("C");
    key(trigger, "Home");
    expect(active(trigger)).toBe("B");
    key(trigger, "End");
    expect(active(trigger)).toBe("C");
    key(trigger, "Enter");
    expect(trigger.getAttribute("aria-expanded")).toBe("false");
    expect(changes).toEqual(["c"]);
  });

  it("Up on a closed control with nothing chosen opens on the last enabled option", () => {
    const trigger = mount(opts("One", "Two", "Three"));
    key(trigger, "ArrowUp");
    expect(active(trigger)).toBe("Three");
  });

  it("a scroll outside the list closes it only once the trigger has moved", () => {
    const trigger = mount(opts("One", "Two"));
    key(trigger, "Enter");
    const scroll = () => act(() => void document.dispatchEvent(new Event("scroll")));
    // The event of a scroll made before the list opened.
    scroll();
    expect(trigger.getAttribute("aria-expanded")).toBe("true");
    vi.spyOn(trigger, "getBoundingClientRect").mockReturnValue(new DOMRect(0, -40, 120, 28));
    scroll();
    expect(trigger.getAttribute("aria-expanded")).toBe("false");
  });

  it("a first Escape closes only the list; a second passes on", () => {
    const outer = vi.fn();
    const listener = (e: KeyboardEvent) => e.key === "Escape" && outer();
    document.body.addEventListener("keydown", listener);
    const trigger = mount(opts("One", "Two"));
    key(trigger, "Enter");
    expect(trigger.getAttribute("aria-expanded")).toBe("true");
    key(trigger, "Escape");
    expect(trigger.getAttribute("aria-expanded")).toBe("false");
    expect(outer).not.toHaveBeenCalled();
    key(trigger, "Escape");
    expect(outer).toHaveBeenCalledTimes(1);
    document.body.removeEventListener("keydown", listener);
  });

  it("choosing the current value sends no change", () => {
    const trigger = mount(opts("One", "Two"), "one");
    key(trigger, "Enter");
    key(trigger, "Enter");
    expect(changes).toEqual([]);
  });
});

describe("roles", () => {
  it("combobox and listbox with their states, positions and the chosen mark", () => {
    const options: DropdownOption[] = [...opts("One", "Two"), { value: "x", text: "Three", disabled: true }];
    const trigger = mount(options, "two");
    expect(trigger.getAttribute("aria-expanded")).toBe("false");
    key(trigger, "Enter");
    const list = document.getElementById(trigger.getAttribute("aria-controls")!)!;
    expect(list.getAttribute("role")).toBe("listbox");
    expect(list.getAttribute("aria-label")).toBe("Pick");
    const rows = [...list.querySelectorAll("[role=option]")];
    expect(rows.map((r) => [r.getAttribute("aria-selected"), r.getAttribute("aria-disabled"), r.getAttribute("aria-posinset"), r.getAttribute("aria-setsize")])).toEqual([
      ["false", "false", "1", "3"],
      ["true", "false", "2", "3"],
      ["false", "true", "3", "3"],
    ]);
    expect(active(trigger)).toBe("Two");
  });

  it("5,000 options build only the rows near the view in a 160,000 px box", () => {
    const many = Array.from({ length: 5000 }, (_, i) => ({ value: String(i), text: `Option ${i}` }));
    const trigger = mount(many, "0");
    key(trigger, "Enter");
    const list = document.getElementById(trigger.getAttribute("aria-controls")!)!;
    expect((list.firstElementChild as HTMLElement).style.height).toBe("160000px");
    const built = list.querySelectorAll("[role=option]").length;
    expect(built).toBeGreaterThan(0);
    expect(built).toBeLessThanOrEqual(Math.ceil((8 * 32 + 12) / 32) + 7);
  });
});

describe("placement", () => {
  const view = { width: 1200, height: 800 };
  const at = (top: number, left = 100) => ({ left, right: left + 200, top, bottom: top + 30, width: 200 });

  it("3 options near the bottom open upwards", () => {
    const p = placeList(at(740), 3, 150, view, false)!;
    expect(p.height).toBe(3 * 32 + 12);
    expect(p.top).toBe(740 - 5 - p.height);
  });

  it("10 options are 8 rows plus 12 px high, below the trigger", () => {
    const p = placeList(at(100), 10, 150, view, false)!;
    expect(p).toEqual({ left: 100, top: 135, width: 200, height: 8 * 32 + 12 });
  });

  it("under 24 px of room it does not open", () => {
    expect(placeList(at(2), 3, 150, { width: 300, height: 45 }, false)).toBeNull();
  });

  it("the width takes the content, stays 8 px inside the window", () => {
    const p = placeList(at(100, 1100), 3, 480, view, false)!;
    expect(p.width).toBe(480);
    expect(p.left).toBe(1200 - 8 - 480);
  });
});

describe("inside a modal dialog", () => {
  function InModal({ options }: { options: DropdownOption[] }) {
    const [value, setValue] = useState<string | null>(null);
    const [closed, setClosed] = useState(0);
    return (
      <ModalOverlay isOpen isDismissable onOpenChange={(open) => !open && setClosed((n) => n + 1)}>
        <Modal>
          <Dialog aria-label="Tool">
            <DropdownSelect
              options={options}
              value={value}
              accessibleName="Pick"
              onChange={(v) => {
                changes.push(v);
                setValue(v);
              }}
            />
            <output data-closed={closed} />
          </Dialog>
        </Modal>
      </ModalOverlay>
    );
  }

  it("the list opened by a press is neither inert nor hidden, and a press on an option chooses it without closing the dialog", async () => {
    act(() => root.render(<InModal options={opts("One", "Two", "Three")} />));
    const trigger = document.querySelector<HTMLButtonElement>("[role=dialog] [role=combobox]")!;
    act(() => trigger.click());
    // The modal hides what joins the body after it, one mutation later.
    await act(async () => {
      await Promise.resolve();
    });
    const list = document.getElementById(trigger.getAttribute("aria-controls")!)!;
    expect(list.closest("[aria-hidden=true]")).toBeNull();
    expect(list.closest("[inert]")).toBeNull();
    const option = [...list.querySelectorAll<HTMLElement>("[role=option]")].find((o) => o.textContent === "Two")!;
    act(() => {
      option.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, cancelable: true, pointerType: "mouse", button: 0 }));
      option.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, cancelable: true, button: 0 }));
      option.dispatchEvent(new PointerEvent("pointerup", { bubbles: true, cancelable: true, pointerType: "mouse", button: 0 }));
      option.dispatchEvent(new MouseEvent("mouseup", { bubbles: true, cancelable: true, button: 0 }));
      option.click();
    });
    expect(changes).toEqual(["two"]);
    expect(trigger.textContent).toContain("Two");
    expect(document.querySelector("[role=dialog]")).not.toBeNull();
    expect(document.querySelector("output")!.getAttribute("data-closed")).toBe("0");
  });
});
