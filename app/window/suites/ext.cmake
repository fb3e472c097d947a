# The EXT review in the real window.
# "Read metadata", a live file's admission and 4 KiB preview, a reference
# session saved and reopened, one stream recovered to the fake topology's
# second disk, and the storage health of this machine's disk (needs a
# display). The disks the Scan page lists are the machine's own: no test
# attaches loop devices meanwhile.
kld_window_suite(ui-e2e-ext ext.e2e.mjs FIXTURES ext LOCK loop-devices)
