/* A C program that includes the FileKit export header and uses the library on a folder it
 * makes under the path given as its argument. Exits 0 when every answer is right. */
#include "libs/filekit/filekit.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;

static void expect(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

int main(int argc, char **argv) {
  if (argc < 2)
    return 2;
  char dir[512], file[600];
  snprintf(dir, sizeof dir, "%s/tree/sub", argv[1]);
  expect(CreateFolders(dir) == 1, "CreateFolders makes the tree");
  snprintf(file, sizeof file, "%s/a.txt", dir);
  FILE *f = fopen(file, "wb");
  if (!f)
    return 1;
  fputs("abc", f);
  fclose(f);

  uint64_t length = 0;
  expect(GetFileLength(file, &length) == 1 && length == 3, "GetFileLength");

  /* MD5 of "abc". */
  static const uint8_t want[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                   0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  uint8_t digest[16];
  expect(GetFileHash(file, digest, FK_CALG_MD5) == 1 && memcmp(digest, want, 16) == 0,
         "GetFileHash MD5");

  char top[512];
  snprintf(top, sizeof top, "%s/tree", argv[1]);
  FILE_LIST_ITEM head;
  memset(&head, 0, sizeof head);
  uint64_t files = 0, folders = 0, bytes = 0;
  GetFileCountInFolder(top, &files, &folders, &bytes, &head, "", NULL);
  expect(files == 1 && folders == 1 && bytes == 3, "GetFileCountInFolder counts");
  int nodes = 0;
  for (FILE_LIST_ITEM *n = head.next; n;) {
    FILE_LIST_ITEM *next = n->next;
    ++nodes;
    free(n);
    n = next;
  }
  expect(nodes == 2, "two list nodes");
  expect(DeleteFolders(top, 1, NULL) == 1, "DeleteFolders");
  expect(GetPathIsFileOrFolder(top) == -1, "tree gone");
  return failures ? 1 : 0;
}
