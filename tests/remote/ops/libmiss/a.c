/* A library the sandbox server does not have: the executable that needs it fails the library check. */
int qj_missing_a(void) { return 1; }
