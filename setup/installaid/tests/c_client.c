/* A C program that includes the InstallAid export header and links the library: with "version"
 * it prints the answers of Is98Original and IsServer; with "exec PROGRAM [ARGUMENTS]" it prints
 * the answer of ExecApp (a missing ARGUMENTS passes a null pointer). */
#include "setup/installaid/installaid.h"

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "version") == 0) {
    printf("%d %d\n", Is98Original(), IsServer());
    return 0;
  }
  if ((argc == 3 || argc == 4) && strcmp(argv[1], "exec") == 0) {
    printf("%d\n", ExecApp(argv[2], argc == 4 ? argv[3] : NULL, 0));
    return 0;
  }
  fprintf(stderr, "usage: installaid_c_client version | exec PROGRAM [ARGUMENTS]\n");
  return 2;
}
