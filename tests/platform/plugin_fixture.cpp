// A tiny plug-in for the library loader's tests.
extern "C" __attribute__((visibility("default"))) int TplugAnswer() { return 42; }
