/* Runs the library's built-in self-tests and exits with their verdict. */
#include <ki.h>

int main(void) { return KiTest() ? 0 : 1; }
