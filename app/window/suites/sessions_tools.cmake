# Sessions and the storage tools in the real window.
