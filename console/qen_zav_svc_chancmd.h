// The front-end commands that talk to the running server over the command
// channel, and the offline edits of the configuration file: what the
// program body runs for those command words.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class TTextFile;
struct TZAVServiceConfig;
struct TZAVSVCCommandLineOptions;

// Builds and sends the request of a channel command code, prints its error
// (PrintCommandError) or its answer lines to Out, and returns the exit
// status. Exceptions (converter or write errors) pass to the caller.
int32_t ZAVRunChannelCommand(uint8_t code, const TZAVSVCCommandLineOptions &options, const TZAVServiceConfig &config,
                             TTextFile &out);

// Runs the offline edit of Code (14, 20, 22, 24, 94 to 97) on the
// configuration file ConfigPath: 0, 2 (error printed), 3 (another edit held
// the edits' lock throughout the wait; error printed), 30 or 31 (manager
// not found or ambiguous). An error while the staging is prepared raises.
int32_t ZAVRunOfflineEdit(uint8_t code, TZAVSVCCommandLineOptions &options, const std::u16string &configPath,
                          const TZAVServiceConfig &config, TTextFile &out);

// A configuration key that holds a password (its name contains "password",
// in any case): "getparameter" shows "***" for its value.
bool ZAVIsPasswordKey(std::u16string_view key);

// "logtext": control characters other than TAB dropped, then at most the
// first 500 units kept (the text is trimmed of blanks first).
std::u16string CleanLogText(std::u16string_view text);

// The error text ("what") of a channel command code; empty for a code that
// is not one.
std::u16string ZAVChannelCommandWhat(uint8_t code, const TZAVSVCCommandLineOptions &options);
