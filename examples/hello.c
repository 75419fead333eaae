/* The smallest useful Windows program: it only returns its exit code.
   Built without the C runtime so the sample capture stays small. */
int start(void) { return 42; }
