// Printing the list answers of the command channel: plain text lines, the
// worker list of "threads", and the client lists of "list" / "listnet",
// whose extended client lines are decoded and laid out as the command-line
// flags ask. Output goes to the given text file, each line ended by LF.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qen_exception.h"
#include "qen_zav_command_common.h"
#include "qen_zav_types.h"

class TTextFile;
class TAnsiUnicodeConverter;
struct TZAVServiceConfig;
struct TZAVSVCCommandLineOptions;

// Each line decoded from UTF-8, converted into Charset, written with LF;
// one flush. A write error raises.
void PrintAnswerLines(TTextFile &out, const TZAVChannelCommandAnswerList &lines, const std::u16string &charset);

// "Working thread #" i ": " line " connection(s)" per line, bytes as they
// came; one flush.
void PrintThreadsAnswer(TTextFile &out, const TZAVChannelCommandAnswerList &lines);

// The client lists of one or more networks (see the unit's comment).
// Delimiter: the list delimiter (-r). A structural fault of the answer ends
// the printing silently; a malformed client line raises the decoder's
// exception.
void PrintClientListAnswer(TTextFile &out, const TZAVChannelCommandAnswerList &lines, char16_t delimiter,
                           const TZAVServiceConfig &config, const TZAVSVCCommandLineOptions &options);

// The status byte of a client line from two hex digits (either case); false
// for bad digits or a byte with both low bits or both type bits set.
bool DecodeClientStatusByte(const char *p, TZAVClientRec &rec);

// Decodes one extended client line into Rec (the caller clears it first).
// Converter: the network's character set for 8-bit texts, or null (one
// unit per byte). Raises "Data is too short", "Invalid status", "Invalid
// TLV" or "Invalid format client line".
void DecodeClientLine(const char *p, int32_t len, TZAVClientRec &rec, TAnsiUnicodeConverter *converter);

[[noreturn]] void RaiseClientLineError(std::u16string_view message);
[[noreturn]] void RaiseInvalidTLV();

// The characters of the protocol column.
char16_t ZAVVisibleStatusChar(uint8_t status);
char16_t ZAVClientTypeChar(uint8_t type);
// "0" ".", "1" "A", "2" "N", "3" "S"; any other digit "?".
char16_t ZAVPrivilegeChar(char digit);
