// The viewer program's run: the client gate, the command line, the single instance with its
// hand-over to a running viewer, the data folder, the broker service check and the main window.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Runs HealthView with its arguments (without the program name) and answers the exit code.
// The user-interface application must exist. program_path is the viewer's own file.
int RunHealthView(const std::vector<std::string> &args, const std::filesystem::path &program_path);
