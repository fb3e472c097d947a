# The EXT review in the real window.
