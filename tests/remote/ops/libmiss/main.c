/* Needs both test libraries, so that the loader's trace names two missing ones on the server. */
int qj_missing_a(void);
int qj_missing_b(void);
int main(void) { return qj_missing_a() + qj_missing_b(); }
