// A shared object for the descriptor loader's test, built once per PROBE_VALUE.
extern "C" __attribute__((visibility("default"))) int descriptor_loader_probe() { return PROBE_VALUE; }
