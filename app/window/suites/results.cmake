# The Results page in the real window.
