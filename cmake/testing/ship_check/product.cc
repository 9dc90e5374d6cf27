// Returns the constant 1; it takes no arguments and reads no state.
int Product() { return 1; }
