// Returns the constant 2; it takes no arguments and reads no state.
int Double() { return 2; }
