/* A shared library without the plugin entry symbol, for the loader's tests. */
int brenlow_no_entry_marker(void) { return 42; }
