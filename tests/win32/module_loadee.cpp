// A library for the module tests to load and unload while others ask for module paths.
extern "C" __attribute__((visibility("default"))) int ModuleLoadeeMarker() { return 42; }
