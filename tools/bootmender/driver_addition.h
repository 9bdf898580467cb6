// Adding a driver the user picked (an INF file and the files beside it) to the copied Windows
// while it is not running: the service binary into its drivers folder, the INF into its INF
// folder, and the service with its critical-device entry into its offline SYSTEM hive.
#pragma once

#include <string>

struct DriverAddition;

// The INF's first model whose install section declares a service is installed; a network
// class driver starts on demand, any other at boot. Each failure is named in the result's
// text; nothing is written for an INF that cannot be read or whose service binary is missing.
DriverAddition AddDriverOffline(char driveLetter, const std::string &infPath);
