# Sessions and the storage tools in the real window.

# A session saved into a cache folder on a second disk (fake topology),
# listed as current, then opened by a second program process with the same
# per-user folders (needs a display).
kld_window_suite(ui-e2e-sessions sessions.e2e.mjs TIMEOUT 900 FIXTURES fat)

# Imaging the FAT fixture's image onto a second disk (fake topology) to its
# end, opening the made image and quick scanning it against fls; the
# lost-partition search on the wiped disk of the
# lostparts fixture against layout.txt and mmls, and a quick scan of the
# volume it opens against fls (needs a display).
kld_window_suite(ui-e2e-tools tools.e2e.mjs TIMEOUT 900 FIXTURES fat lostparts)
