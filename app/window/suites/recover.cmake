# Recovery, preview and reconstruction in the real window.

# The preview fixture's image opened, scanned, previewed and recovered by
# clicks, onto a second disk of a fake topology and then beside the image
# (needs a display).
kld_window_suite(ui-e2e-recover recover.e2e.mjs FIXTURES preview)

# The reconstruction review of the split picture of the reconstruction
# fixture, by clicks, and its release when closed (needs a display).
kld_window_suite(ui-e2e-reconstruct reconstruct.e2e.mjs FIXTURES reconstruct)
