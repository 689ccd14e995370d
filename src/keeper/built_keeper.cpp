// Where the build put its keeper, for the programs that don't lie beside one: the tests and the
// benchmarks link this in (platform/child_process.cpp). The program never does.

extern "C" const char* mirl_built_keeper() { return MIRL_BUILT_KEEPER; }
