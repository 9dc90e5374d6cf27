// A desktop module stand-in that needs a library the system cannot find.
extern "C" int tavro_test_gone();
extern "C" int tavro_test_needs_gone() { return tavro_test_gone(); }
