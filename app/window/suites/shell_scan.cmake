# The shell in the real window: probes and sources as kld-inspect answers
# them, the maximise button, and the two closings. It starts a display of its
# own (Xvfb) with a window manager (openbox), since maximising is the window
# manager's work. The sources it compares are the made-up machine's.
kld_window_suite(ui-e2e-shell shell.e2e.mjs FIXTURES fat)

# The Scan page in the real window: an image opened through "Open image" and
# the scripted picker, a quick scan to its end with the driver's count, the
# E01 and the Split RAW set, and a deep scan's moving progress (needs a
# display).
kld_window_suite(ui-e2e-scan scan.e2e.mjs FIXTURES fat ewf split)

# The page's web process killed by its id while a deep scan runs and again
# while it is paused: the window loads the page again, which says so and
# shows the scan as the program holds it, then its rows once it is stopped
# (needs a display).
kld_window_suite(ui-e2e-reload reload.e2e.mjs FIXTURES fat)
