# The Results page in the real window: a quick scan of the results volume
# started from the Scan page, then the tree, the list, the checked sums in the
# recovery footer, the grid's thumbnails and both views' last rows held
# against the volume's fls listing (needs a display).
kld_window_suite(ui-e2e-results results.e2e.mjs TIMEOUT 900 FIXTURES results)

# The Results page in the real window with 2,000,000 generated rows, loaded
# through the page's poll loop: the list paged and scrolled to its last row
# and back, the grid to its last tile and back (needs a display).
kld_window_suite(ui-e2e-results-large large.e2e.mjs TIMEOUT 600)
