// placeholder so the library target has a translation unit
