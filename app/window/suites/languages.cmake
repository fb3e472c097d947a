# The languages in the real window.
