import { useEffect, useState } from "react";
import { invoke, listen, windowOp } from "./bridge";
import "./app.css";

const PRODUCT = "Keldara";

function onDragPress(event: React.MouseEvent) {
  if (event.button !== 0) return;
  if (event.detail === 2) {
    void windowOp("window.internal_toggle_maximize");
  } else {
    void windowOp("window.start_dragging");
  }
}

export function App() {
  const [status, setStatus] = useState("");

  useEffect(() => {
    let stop: (() => Promise<void>) | undefined;
    void listen("kld-close-requested", (busy) => {
      if (busy === false) void invoke("close_when_idle").catch((error: Error) => setStatus(error.message));
    }).then((unlisten) => (stop = unlisten));
    invoke("get_scan_state")
      .then(() => setStatus(""))
      .catch((error: Error) => setStatus(error.message));
    return () => void stop?.();
  }, []);

  return (
    <div className="frame">
      <header className="titlebar" data-kld-drag-region onMouseDown={onDragPress}>
        <span className="brand" data-kld-drag-region>
          {PRODUCT}
        </span>
        <span className="version">{__KLD_VERSION__}</span>
        <span className="spacer" data-kld-drag-region />
        <button type="button" aria-label="Minimize" onMouseDown={(e) => e.stopPropagation()} onClick={() => void windowOp("window.minimize")}>
          &#x2013;
        </button>
        <button
          type="button"
          aria-label="Maximize"
          onMouseDown={(e) => e.stopPropagation()}
          onClick={() => void windowOp("window.toggle_maximize")}
        >
          &#x25a1;
        </button>
      </header>
      <main className="content">
        <p className="status" role="status">
          {status}
        </p>
      </main>
    </div>
  );
}
