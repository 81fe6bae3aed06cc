// The program body of ZAVServerConsole: one executable that is the server
// (daemon, run, debug) and its own command-line front end. ConsoleMain
// parses the command line and runs exactly one role: print a text, act on
// the daemon's PID file, or run the server until it stops.
#pragma once

#include <cstdint>
#include <string>

// Process exit statuses of the program body.
inline constexpr int32_t ZAVExitOK = 0;
inline constexpr int32_t ZAVExitCommandLine = 1;
inline constexpr int32_t ZAVExitConfig = 2;
inline constexpr int32_t ZAVExitFailure = 3;

// Runs one invocation; the process exit status.
int ConsoleMain(int argc, char **argv);

// "ERROR: Configuration file not found: "<path>"".
std::u16string ConfigNotFoundText(const std::u16string &path);
