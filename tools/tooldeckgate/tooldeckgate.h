/* ToolDeckGate export header: how many installed products of the maker still use the launcher.
 *
 * Plain C for fnToolDeckGate (includable from C and C++); C++ callers also get the exported
 * class CToolDeckGate, which has no data and no behaviour of its own. The library reads the
 * registry only and keeps no state.
 */
#ifndef TOOLDECKGATE_TOOLDECKGATE_H
#define TOOLDECKGATE_TOOLDECKGATE_H

#define TDG_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Number of product keys under HKLM "SOFTWARE\Pellucor" whose `UseToolDeck` holds 1; 0 when
 * none does or the maker's key cannot be opened. A product key is looked at only when it opens
 * with full access, so a caller without administrator rights always gets 0. */
TDG_EXPORT int fnToolDeckGate(void);

#ifdef __cplusplus
} /* extern "C" */

class TDG_EXPORT CToolDeckGate {
public:
  CToolDeckGate();
  /* Copies nothing: the class has no data. */
  CToolDeckGate &operator=(const CToolDeckGate &other);
};
#endif

#endif /* TOOLDECKGATE_TOOLDECKGATE_H */
