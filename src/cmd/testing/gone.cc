// A library the loader test deletes from the module's reach.
extern "C" int tavro_test_gone() { return 1; }
