// Windows' numbers that the main program's windows keep (dialog results, message-box style
// bits, standard button ids) live with the message box below the windows.
#pragma once

#include "duplora/app/message_box.h"
