/*
 * Walks an argument list one option per GetNextOption call. It reads short-option groups against a
 * getopt-style ShortOptions string and long options against LongOptions. ArgIndex, CharPos and
 * f_InShortGroup carry the position from one call to the next. The first non-option or "--" ends
 * parsing, and the remaining arguments go to NonOptions. Bad options and missing arguments raise
 * EGetoptException with the 1-based position, the argument and the option text.
 */
#include "qen_tgetopt.h"

#include "qen_utf8.h"

EGetoptException::EGetoptException(std::u16string message, int32_t argPosition,
                                   std::string argText, std::string optionText)
    : Exception(std::move(message)),
      ArgPosition(argPosition),
      ArgText(std::move(argText)),
      OptionText(std::move(optionText))
{
}

TGetopt::TGetopt(std::vector<std::string> args, std::string shortOptions,
                 const TLongopts &longOptions)
    : LongOptions(longOptions), ShortOptions(std::move(shortOptions)), f_Args(std::move(args))
{
}

// Kind 0 means the argument kind comes from ShortOptions when shortChar is listed there, else
// none.
void TGetopt::AddLongOption(const std::string &name, char shortChar)
{
  LongOptions.push_back(TLongopt{name, shortChar, 0});
}

void TGetopt::AddLongOptionEx(const std::string &name, char shortChar, uint8_t argKind)
{
  LongOptions.push_back(TLongopt{name, shortChar, argKind});
}

// With ShortOptions "ab:c::", 'a' gives 0 (no argument), 'b' gives 1 (required) and 'c' gives 2
// (optional). A character that is missing, ':' or NUL gives -1.
int TGetopt::ShortArgKind(char ch) const
{
  if (ch == ':' || ch == 0)
    return -1;
  size_t pos = ShortOptions.find(ch);
  if (pos == std::string::npos)
    return -1;
  if (pos + 1 < ShortOptions.size() && ShortOptions[pos + 1] == ':')
    return (pos + 2 < ShortOptions.size() && ShortOptions[pos + 2] == ':') ? 2 : 1;
  return 0;
}

// An argument is an option (a short-option group or a long option) when it
// begins with '-' and has at least two characters; everything else is a
// non-option, a lone "-" and the empty argument included.
bool TGetopt::IsNonOption(int32_t index) const
{
  const std::string &a = f_Args[static_cast<size_t>(index)];
  return !(a.size() >= 2 && a[0] == '-');
}

void TGetopt::CollectNonOptions(bool withCurrent)
{
  NonOptions.clear();
  const int32_t argc = static_cast<int32_t>(f_Args.size());
  // With CharPos 1 the whole current argument is kept.
  if (withCurrent && ArgIndex < argc)
    NonOptions.push_back(f_Args[static_cast<size_t>(ArgIndex)].substr(static_cast<size_t>(CharPos - 1)));
  for (int32_t i = ArgIndex + 1; i < argc; ++i)
    NonOptions.push_back(f_Args[static_cast<size_t>(i)]);
  // Once parsing has finished, every later call returns false at once.
  ArgIndex = argc;
  f_InShortGroup = false;
  f_Finished = true;
}

void TGetopt::TakeArgument(int kind, const std::string &rest, const std::string &optionText)
{
  const int32_t argc = static_cast<int32_t>(f_Args.size());
  std::string value;
  bool fromNext = false;
  // An attached value ("-ofile", "--out=file") wins. Otherwise the next argument is taken when it
  // is not option-like, for an optional argument too: with "c::", "-c foo" takes "foo". "--out="
  // has an empty rest and so also looks at the next argument.
  if (!rest.empty()) {
    value = rest;
  } else if (ArgIndex + 1 < argc && IsNonOption(ArgIndex + 1)) {
    value = f_Args[static_cast<size_t>(ArgIndex + 1)];
    fromNext = true;
  }
  // "-b -x" or "-b" followed by an empty argument leaves the value empty and raises.
  if (value.empty() && kind == 1)
    throw EGetoptException(u"Required argument missing!", CharPos,
                           f_Args[static_cast<size_t>(ArgIndex)], optionText);
  if (fromNext)
    ++ArgIndex;
  // The argument is used up: the next call moves on to the next argument.
  CharPos = static_cast<int32_t>(f_Args[static_cast<size_t>(ArgIndex)].size());
  f_InShortGroup = false;
  OptArg = std::move(value);
}

bool TGetopt::GetNextOption()
{
  OptArg.clear();
  OptChar = 0;
  LongName.clear();
  IsLongOnly = false;
  if (f_Finished)
    return false;

  const int32_t argc = static_cast<int32_t>(f_Args.size());
  bool isLong = false;
  // CharPos is the 1-based position of the current character. For "-ab", 'a' is at 2, and the next
  // call moves to 'b' at 3.
  if (f_InShortGroup &&
      CharPos < static_cast<int32_t>(f_Args[static_cast<size_t>(ArgIndex)].size())) {
    ++CharPos;
  } else {
    f_InShortGroup = false;
    // The check keeps ArgIndex from passing argc.
    if (ArgIndex < argc)
      ++ArgIndex;
    if (ArgIndex >= argc) {
      CollectNonOptions(false);
      return false;
    }
    const std::string &a = f_Args[static_cast<size_t>(ArgIndex)];
    if (IsNonOption(ArgIndex)) {
      CharPos = 1;
      CollectNonOptions(true);
      return false;
    }
    if (a == "--") {
      // Ends the options; "--" itself is not kept.
      CharPos = 2;
      CollectNonOptions(false);
      return false;
    }
    // "--" alone was handled above, so "--x" and longer are long options, whose name starts at
    // index 2.
    isLong = a.size() >= 3 && a[1] == '-';
    CharPos = isLong ? 3 : 2;
    f_InShortGroup = !isLong;
  }

  const std::string &a = f_Args[static_cast<size_t>(ArgIndex)];
  if (isLong) {
    size_t start = static_cast<size_t>(CharPos - 1);
    size_t end = start;
    // The name ends at '=' or at any byte below '!', such as a blank or a control byte. Bytes from
    // 0x80 up count as part of the name.
    while (end < a.size() && a[end] != '=' && static_cast<unsigned char>(a[end]) >= '!')
      ++end;
    std::string name = a.substr(start, end - start);
    // Extra leading dashes are dropped, keeping at least one character: "---verbose" becomes
    // "verbose" and "---" stays "-".
    size_t dashes = 0;
    while (name.size() - dashes > 1 && name[dashes] == '-')
      ++dashes;
    name.erase(0, dashes);

    const TLongopt *found = nullptr;
    // The first entry whose name is exactly equal, case included, is used.
    for (const TLongopt &o : LongOptions) {
      if (o.Name == name) {
        found = &o;
        break;
      }
    }
    if (!found)
      throw EGetoptException(u"Invalid long command line option encountered!", CharPos, a, name);

    LongName = found->Name;
    OptChar = found->ShortChar;
    IsLongOnly = found->ShortChar == 0;
    // A short character that is missing from ShortOptions falls back to ArgKind, where any value
    // other than 1 or 2 means no argument.
    int kind = found->ShortChar != 0 ? ShortArgKind(found->ShortChar) : -1;
    if (kind < 0)
      kind = (found->ArgKind == 1 || found->ArgKind == 2) ? found->ArgKind : 0;

    // The current position moves to the character that ended the name (one
    // past the end when the name ran to the end of the argument).
    CharPos = static_cast<int32_t>(end) + 1;
    bool goesOn = end < a.size();
    // Anything after the name, "=x" or text after a blank inside the same argument, raises for an
    // option without argument.
    if (kind == 0) {
      if (goesOn)
        throw EGetoptException(u"This long parameter expects no arguments!", CharPos, a, LongName);
    } else {
      TakeArgument(kind, goesOn ? a.substr(end + 1) : std::string(), LongName);
    }
    return true;
  }

  char ch = a[static_cast<size_t>(CharPos - 1)];
  int kind = ShortArgKind(ch);
  if (kind < 0)
    throw EGetoptException(u"Invalid command line option encountered!", CharPos, a, std::string(1, ch));
  OptChar = ch;
  if (kind != 0)
    TakeArgument(kind, a.substr(static_cast<size_t>(CharPos)), std::string(1, ch));
  return true;
}

std::u16string TGetopt::GetNonOption(int32_t index) const
{
  if (index < 0 || index >= static_cast<int32_t>(NonOptions.size()))
    return std::u16string();
  // Non-options are stored as bytes and converted from UTF-8; an index out of range gives empty.
  return Utf8ToUtf16(NonOptions[static_cast<size_t>(index)]);
}
