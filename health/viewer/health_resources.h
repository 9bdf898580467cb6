// The viewer's pictures by resource id, drawn by the program: 128 the program icon, 134 to 138
// the attribute states (not rated, good, caution, warning, danger).
#pragma once

class QIcon;

// A null icon for an id the viewer does not have.
QIcon LoadHealthIcon(unsigned id);
