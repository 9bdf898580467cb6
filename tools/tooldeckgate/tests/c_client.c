/* A C program that includes the ToolDeckGate export header, links the library and prints the
 * launcher-use count of the machine named by DUPLORA_MACHINE. */
#include "tools/tooldeckgate/tooldeckgate.h"

#include <stdio.h>

int main(void) {
  printf("%d\n", fnToolDeckGate());
  return 0;
}
