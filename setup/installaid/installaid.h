/* InstallAid export header: the product installer's questions about the system and its program
 * start. Plain C (includable from C and C++); the library keeps no state.
 *
 * Texts are UTF-8 (the installer's ANSI strings). Version questions answer 1 or 0 and 0 on
 * every failure; ExecApp always answers 1.
 */
#ifndef INSTALLAID_INSTALLAID_H
#define INSTALLAID_INSTALLAID_H

#include <stdint.h>

#define IA_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* 1 on the first edition of Windows 98 (4.10 of the Windows 95 family without the second
 * edition's "A" as the second character of its service-pack text), else 0. */
IA_EXPORT int Is98Original(void);

/* 1 on a server product of Windows NT version 5 (a domain controller does not count), else 0. */
IA_EXPORT int IsServer(void);

/* Starts `program` with `arguments` (may be null) as the command line program + " " + arguments,
 * split as Windows splits a command line: the program is the first word (up to the first blank,
 * or a quoted text), the arguments follow the C runtime's quoting rules. Nothing passes through a
 * shell. The third argument is not used. Does not wait; answers 1 whether or not the program
 * started. */
IA_EXPORT int ExecApp(const char *program, const char *arguments, uint32_t unused);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* INSTALLAID_INSTALLAID_H */
