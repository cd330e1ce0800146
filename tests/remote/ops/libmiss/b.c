/* A second library the sandbox server does not have. */
int qj_missing_b(void) { return 2; }
