# Recovery, preview and reconstruction in the real window.
