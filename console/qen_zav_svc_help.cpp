// The fixed texts of the front end (see the header).
#include "qen_zav_svc_help.h"

#include "qen_ansi_unicode_converter.h"
#include "qen_fileutils.h"
#include "qen_syscharset.h"
#include "qen_utf8.h"

// The array has the header's fixed size of 3. PrintVersion prints every element in order after its
// optional header.
const std::u16string_view ZAVMakerLines[ZAVMakerLineCount] = {
    u"Site: built from the project's source tree",
    u"Origin: voice conference server, self-built",
    u"E-Mail: none (ask your server's administrator)",
};

// The line count below comes from the array itself, so adding or removing a line here also changes
// ZAVHelpOptionLineCount. PrintFullHelp prints these lines after "Flags:" and before the -r and -u
// lines.
const std::u16string_view ZAVHelpOptionLines[] = {
    u" -e, --email: show e-mail address of the clienton the list of connected clients",
    u" -d, --id: show the client ID on the list of connected clients",
    u" -i, --ip: show the IP address of the client on the list of connected clients",
    u" -m, --manid: show the manager index of the client on the list of connected clients",
    u" -p, --proto: show the protocol version of the client on the list of connected clients",
    u" -f, --full: show all details (-e -d -i -m -p) on the list of connected clients",
    u" -l, --flat: show flat list of connected clients",
};
// The sizeof division works only here, where the array's full type is known. Other files see only
// the unsized extern declaration and must use this count.
const int ZAVHelpOptionLineCount = sizeof(ZAVHelpOptionLines) / sizeof(ZAVHelpOptionLines[0]);

// Printed by PrintDaemonCommandsHelp, which PrintFullHelp calls between the run lines and the
// command-channel lines.
const std::u16string_view ZAVHelpDaemonCommandLines[] = {
    u" daemon [config] - run as daemon",
    u" pidfilename [config] - show the PID file name",
    u" stop [config] - stop the running daemon, sends SIGTERM",
    u" reopenlog [config] - make the running daemon reopen its log file, sends the reopen signal",
    u" deletepidfile [config] - delete the PID file",
    u" pid [config] - show the process ID of the running daemon",
};
// The element count, as for ZAVHelpOptionLineCount; PrintDaemonCommandsHelp loops exactly this
// many times.
const int ZAVHelpDaemonCommandLineCount =
    sizeof(ZAVHelpDaemonCommandLines) / sizeof(ZAVHelpDaemonCommandLines[0]);

// Printed by PrintParameterCommandsHelp, which PrintFullHelp calls after the command-channel lines
// and before the last two lines.
const std::u16string_view ZAVHelpParameterCommandLines[] = {
    u" setparameter <section> <parameter> \"new text value\" [config] - set \"new text value\" for <parameter> in <section>",
    u" clearparameter <section> <parameter> [config] - set an empty value for <parameter> in <section>",
    u" deleteparameter <section> <parameter> [config] - delete <parameter> from <section>",
    u" getparameter <section> <parameter> [config] - show the value of <parameter> in <section>",
};
// The element count of ZAVHelpParameterCommandLines, derived the same way, so the array and its
// count cannot drift apart.
const int ZAVHelpParameterCommandLineCount =
    sizeof(ZAVHelpParameterCommandLines) / sizeof(ZAVHelpParameterCommandLines[0]);

namespace {

// The run lines are visible only in this file. PrintFullHelp prints them right after "Commands:",
// through PrintLines.
const std::u16string_view kRunCommandLines[] = {
    u" debug [config] - debug mode, run synchronously, event protocol to stdout",
    u" run [config], run synchronously, event protocol to log-file",
    u" logfilename [config] - show the log file name",
    u" mutesfilename [config] - show the mutes file name",
    u" blocksfilename [config] - show the blocks file name",
    u" adminsfilename [config] - show the administrators file name",
    u" rightsfilename [config] - show the access rights file name",
    u" modesfilename [config] - show the access modes file name",
    u" noticesfilename [config] - show the notices file name",
};

// Printed whole by PrintFullHelp between the daemon lines and the parameter lines. Order here is
// the order in the help.
const std::u16string_view kChannelCommandLines[] = {
    u" setmanpassidx <index> <password> [config] - set the password of the ZAV System Manager <index> in the configuration file",
    u" dsetmanpassidx <index> <password> [config] - set the password of the ZAV System Manager <index> in the running daemon",
    u" dsetloglevelmanidx <index> <level> [config] - set the log level of the ZAV System Manager <index> in the running daemon",
    u" setmanemailidx <index> <email> [config] - set the e-mail address of the ZAV System Manager <index> in the configuration file",
    u" dsetmanemailidx <index> <email> [config] - set the e-mail address of the ZAV System Manager <index> in the running daemon",
    u" setmanpassaddr <address> <password> [config] - set the password of the ZAV System Manager at <address> in the configuration file",
    u" dsetmanpassaddr <address> <password> [config] - set the password of the ZAV System Manager at <address> in the running daemon",
    u" setmanpassaddremail <address> <email> <password> [config] - set the password of the ZAV System Manager at <address> with <email> in the configuration file",
    u" dsetmanpassaddremail <address> <email> <password> [config] - set the password of the ZAV System Manager at <address> with <email> in the running daemon",
    u" managers [config] - list of ZAV System Managers of the running daemon",
    u" dstop [config] - stop the running daemon through the command channel",
    u" dpid [config] - show the process ID of the running daemon through the command channel",
    u" dreopenlog [config] - make the running daemon reopen its log file through the command channel",
    u" list [config] - list of clients connected to all networks",
    u" listnet \"netname\" [config] - list of clients connected to the network \"netname\"",
    u" drereadmutes [config] - reread the mutes file",
    u" frereadmutes <file> [config] - read the mutes from <file>",
    u" drereadblocks [config] - reread the blocks file",
    u" frereadblocks <file> [config] - read the blocks from <file>",
    u" drereadadmins [config] - reread the administrators file",
    u" frereadadmins <file> [config] - read the administrators from <file>",
    u" drereadmodes [config] - reread the access modes file",
    u" frereadmodes <file> [config] - read the access modes from <file>",
    u" drereadrights [config] - reread the access rights file",
    u" frereadrights <file> [config] - read the access rights from <file>",
    u" drereadnotices [config] - reread the notices file",
    u" frereadnotices <file> [config] - read the notices from <file>",
    u" drereadall [config] - reread all list files",
    u" mute <clientid> <network> [config] - mute the client <clientid> on the room <network>",
    u" mutetemp <time> <clientid> <network> [config] - mute the client <clientid> on the room <network> for <time>",
    u" unmute <clientid> <network> [config] - unmute the client <clientid> on the room <network>",
    u" block <clientid> <network> [config] - block the client <clientid> on the room <network>",
    u" blocktemp <time> <clientid> <network> [config] - block the client <clientid> on the room <network> for <time>",
    u" unblock <clientid> <network> [config] - unblock the client <clientid> on the room <network>",
    u" adminadd <clientid> <network> [config] - make the client <clientid> an administrator of the room <network>",
    u" admindel <clientid> <network> [config] - remove the administrator <clientid> of the room <network>",
    u" rightadd <email> <network> [config] - add <email> to the access list of the room <network>",
    u" rightdel <email> <network> [config] - delete <email> from the access list of the room <network>",
    u" rightmark <email> <network> [config] - mark <email> on the access list of the room <network>",
    u" rightunmark <email> <network> [config] - unmark <email> on the access list of the room <network>",
    u" connenable <network> [config] - only listed clients may connect to the room <network>",
    u" conndisable <network> [config] - every client may connect to the room <network>",
    u" talkenable <network> [config] - only marked clients may talk on the room <network>",
    u" talkdisable <network> [config] - every client may talk on the room <network>",
    u" noticeset \"text\" <network> [config] - set the notice of the room <network>",
    u" noticeclear <network> [config] - clear the notice of the room <network>",
    u" move <clientid> <from network> <to network> [config] - move the client <clientid> to another room",
    u" movetemp <time> <clientid> <from network> <to network> [config] - move the client <clientid> to another room for <time>",
    u" disconnectall [config] - disconnect all clients",
    u" disconnectnet <network> [config] - disconnect all clients of the room <network>",
    u" disconnectclient <clientid> <network> [config] - disconnect the client <clientid> from the room <network>",
    u" disconnectmanidx <index> [config] - disconnect the ZAV System Manager <index>",
    u" dservmanmode <mode> [config] - set the server-wide ZAV System Manager mode",
    u" dnetmanmode <mode> <network> [config] - set the ZAV System Manager mode of the room <network>",
    u" threads [config] - list of worker threads and their connections",
    u" flushdata [config] - write all changed list files now",
    u" logtext \"text\" [config] - write \"text\" into the log of the running daemon",
    u" setloglevel <level> [config] - set the server-wide client log level",
    u" setloglevelnet <level> <network> [config] - set the client log level of the room <network>",
};

// The closing lines of the full help, printed just before its single flush.
const std::u16string_view kLastCommandLines[] = {
    u" servercharset [config] - show ZAVServer ANSI charset name",
    u" clientid <email> - calculate Brindlex ID for <email>",
};

// Takes the array by reference, so N is the compile-time length and no separate count is needed.
// Passing a pointer would not compile, which is why the exported arrays, seen elsewhere as
// unsized, have counts instead.
template <size_t N>
void PrintLines(TTextFile &out, TAnsiUnicodeConverter *converter, const std::u16string_view (&lines)[N])
{
  for (const auto &line : lines)
    PrintLine(out, converter, line);
}

}  // namespace

// A null converter means the system character set.
std::string ConvertForOutput(TAnsiUnicodeConverter *converter, std::u16string_view text)
{
  if (converter != nullptr)
    return converter->UnicodeToAnsi(text);
  return UnicodeToSystemCharset(text);
}

void PrintLine(TTextFile &out, TAnsiUnicodeConverter *converter, std::u16string_view text)
{
  // The LF is appended as the single byte '\n' after conversion, so it is never converted itself.
  // Each line becomes one Write call, and nothing is flushed here.
  std::string bytes = ConvertForOutput(converter, text);
  bytes.push_back('\n');
  out.Write(bytes);
}

// Drops everything up to and including the last '/'. For "/usr/local/bin/zav" the result is "zav";
// a path without '/' is kept whole, and one ending in '/' gives an empty name.
std::u16string ProgramFileName()
{
  std::string path = GetProgramPath();
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos)
    path.erase(0, slash + 1);
  return SystemCharsetToUnicode(path);
}

// Two lines: a heading, then the format line with the program's file name after two blanks.
void PrintUsage(TTextFile &out, TAnsiUnicodeConverter *converter)
{
  PrintLine(out, converter, u"Command line format:");
  PrintLine(out, converter, u"  " + ProgramFileName() + u" [flags ...] [command [parameters ...]]");
}

// The hint ends every command-line error, so the flush here pushes out the whole error block.
void PrintHelpHint(TTextFile &out, TAnsiUnicodeConverter *converter)
{
  PrintLine(out, converter, u"Use \"help\" command for full help");
  out.Flush();
}

// An empty header prints no header line. An empty reason leaves the error line bare; with the
// reason "x" it becomes ZAVCommandLineErrorText + ": x". The usage and the flushed hint follow.
void PrintCommandLineError(TTextFile &out, TAnsiUnicodeConverter *converter, std::u16string_view header,
                           std::u16string_view reason)
{
  if (!header.empty())
    PrintLine(out, converter, header);
  std::u16string line(ZAVCommandLineErrorText);
  if (!reason.empty()) {
    line += u": ";
    line += reason;
  }
  PrintLine(out, converter, line);
  PrintUsage(out, converter);
  PrintHelpHint(out, converter);
}

// An empty line is skipped and the usage still follows. Nothing is flushed, unlike
// PrintCommandLineError.
void PrintErrorAndUsage(TTextFile &out, TAnsiUnicodeConverter *converter, std::u16string_view line)
{
  if (!line.empty())
    PrintLine(out, converter, line);
  PrintUsage(out, converter);
}

// The header, when given, comes first, then each maker line; no flush.
void PrintVersion(TTextFile &out, TAnsiUnicodeConverter *converter, std::u16string_view header)
{
  if (!header.empty())
    PrintLine(out, converter, header);
  for (const auto &line : ZAVMakerLines)
    PrintLine(out, converter, line);
}

// Only the heading; PrintFullHelp prints the option lines itself after it.
void PrintFlagsHelp(TTextFile &out, TAnsiUnicodeConverter *converter) { PrintLine(out, converter, u"Flags:"); }

// One fixed line for the delimiter flag, printed after the option lines.
void PrintDelimiterFlagHelp(TTextFile &out, TAnsiUnicodeConverter *converter)
{
  PrintLine(out, converter, u" -r <c>, --deli <c>: delimiter char <c> for lists");
}

// One fixed line for the UTF-8 output flag, the last flag line of the full help.
void PrintUtf8FlagHelp(TTextFile &out, TAnsiUnicodeConverter *converter)
{
  PrintLine(out, converter, u" -u, --utf8: use UTF8 encoding for text output");
}

// Only the heading; the command groups are printed by their own printers after it.
void PrintCommandsHelp(TTextFile &out, TAnsiUnicodeConverter *converter)
{
  PrintLine(out, converter, u"Commands:");
}

// Loops by the exported count, since the unsized array gives the compiler no length here.
void PrintDaemonCommandsHelp(TTextFile &out, TAnsiUnicodeConverter *converter)
{
  for (int i = 0; i < ZAVHelpDaemonCommandLineCount; ++i)
    PrintLine(out, converter, ZAVHelpDaemonCommandLines[i]);
}

// Loops by the exported count, as PrintDaemonCommandsHelp does.
void PrintParameterCommandsHelp(TTextFile &out, TAnsiUnicodeConverter *converter)
{
  for (int i = 0; i < ZAVHelpParameterCommandLineCount; ++i)
    PrintLine(out, converter, ZAVHelpParameterCommandLines[i]);
}

// Order of the full help: banner and maker lines, then the server revision and the usage, then the
// flags, then "Commands:" with the run, daemon, channel, parameter and last lines. Every step only
// writes.
void PrintFullHelp(TTextFile &out, TAnsiUnicodeConverter *converter)
{
  PrintVersion(out, converter, ZAVConsoleBanner);
  PrintErrorAndUsage(out, converter, ZAVServerRevisionText);
  PrintFlagsHelp(out, converter);
  for (int i = 0; i < ZAVHelpOptionLineCount; ++i)
    PrintLine(out, converter, ZAVHelpOptionLines[i]);
  PrintDelimiterFlagHelp(out, converter);
  PrintUtf8FlagHelp(out, converter);
  PrintCommandsHelp(out, converter);
  PrintLines(out, converter, kRunCommandLines);
  PrintDaemonCommandsHelp(out, converter);
  PrintLines(out, converter, kChannelCommandLines);
  PrintParameterCommandsHelp(out, converter);
  PrintLines(out, converter, kLastCommandLines);
  // The only flush of the full help, after its last line.
  out.Flush();
}
