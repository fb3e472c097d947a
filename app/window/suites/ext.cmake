# The EXT review in the real window.
# "Read metadata", a live file's admission and 4 KiB preview, a reference
# session saved and reopened, one stream recovered to the fake topology's
# second disk, and the storage health of a disk of the made-up machine
# (needs a display).
kld_window_suite(ui-e2e-ext ext.e2e.mjs FIXTURES ext)
