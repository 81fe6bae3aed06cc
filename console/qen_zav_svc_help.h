// The fixed texts of the front end: the command-line error with the usage,
// the full help, the version and the maker lines. Each printer writes its
// lines, each ending with LF, to the given text output, converted by the
// given converter (none: the system character set). Write errors are not
// reported.
#pragma once

#include <string>
#include <string_view>

class TTextFile;
class TAnsiUnicodeConverter;

// The console banner: the first line of the version, of the help and of a
// command-line error, and of the server's log.
inline constexpr std::u16string_view ZAVConsoleBanner =
    u"ZAVServer-console (FreeBSD-amd64) revision 7348(2022-10-13)";
// The server's own name and revision (help, daemon started line).
inline constexpr std::u16string_view ZAVServerRevisionText = u"Brindlex-Server-r7348(2022-10-13)-FreeBSD-amd64";
inline constexpr std::u16string_view ZAVCommandLineErrorText = u"ERROR: wrong command or flags or parameters";

// The three maker-information lines ("Site: ", "Origin: ", "E-Mail: " and
// their texts).
inline constexpr int ZAVMakerLineCount = 3;
extern const std::u16string_view ZAVMakerLines[ZAVMakerLineCount];

// The help's option and command lines, in the order the full help prints
// them (each a fixed text that starts with a blank).
extern const std::u16string_view ZAVHelpOptionLines[];
extern const int ZAVHelpOptionLineCount;
extern const std::u16string_view ZAVHelpDaemonCommandLines[];
extern const int ZAVHelpDaemonCommandLineCount;
extern const std::u16string_view ZAVHelpParameterCommandLines[];
extern const int ZAVHelpParameterCommandLineCount;

// The converter's conversion, or the system character set's when there is none.
std::string ConvertForOutput(TAnsiUnicodeConverter *converter, std::u16string_view text);
// One line: the converted text and LF (no flush).
void PrintLine(TTextFile &out, TAnsiUnicodeConverter *converter, std::u16string_view text);

// The executable's file name without its directory.
std::u16string ProgramFileName();

void PrintUsage(TTextFile &out, TAnsiUnicodeConverter *converter);
void PrintHelpHint(TTextFile &out, TAnsiUnicodeConverter *converter);
// The header when not empty; the error line (with ": " and the reason when
// the reason is not empty); the usage and the hint.
void PrintCommandLineError(TTextFile &out, TAnsiUnicodeConverter *converter, std::u16string_view header,
                           std::u16string_view reason);
void PrintErrorAndUsage(TTextFile &out, TAnsiUnicodeConverter *converter, std::u16string_view line);
void PrintVersion(TTextFile &out, TAnsiUnicodeConverter *converter, std::u16string_view header);
void PrintFlagsHelp(TTextFile &out, TAnsiUnicodeConverter *converter);
void PrintDelimiterFlagHelp(TTextFile &out, TAnsiUnicodeConverter *converter);
void PrintUtf8FlagHelp(TTextFile &out, TAnsiUnicodeConverter *converter);
void PrintCommandsHelp(TTextFile &out, TAnsiUnicodeConverter *converter);
void PrintDaemonCommandsHelp(TTextFile &out, TAnsiUnicodeConverter *converter);
void PrintParameterCommandsHelp(TTextFile &out, TAnsiUnicodeConverter *converter);
void PrintFullHelp(TTextFile &out, TAnsiUnicodeConverter *converter);
