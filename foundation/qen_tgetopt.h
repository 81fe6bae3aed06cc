// Command-line option parser in the manner of the classic getopt.
//
// Short options come from a string such as "8:r:t:n:c:hlyidepmfu12": each
// option character, followed by ':' when it requires an argument or by "::"
// when its argument is optional (':' itself is never an option). Long
// options ("--name", "--name=value") come from a table; a long option that
// stands for a short character takes that character's argument kind.
// Option arguments may be attached (-n7, --net=7) or the next argument
// (-n 7, --net 7); short options may be grouped (-hl). Parsing stops at the
// first non-option argument (a lone "-" and the empty argument included) or
// at "--"; that argument and every later one are the non-options. "--"
// itself is dropped.
//
//   TGetopt opt(args, "n:c:h", longOptions);
//   while (opt.GetNextOption()) { switch (opt.OptChar) { ... } }
//   std::u16string command = opt.GetNonOption(0);
//
// Arguments and option arguments are byte strings as the system passes them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qen_exception.h"

struct TLongopt {
  std::string Name;
  char ShortChar = 0;   // 0: the option stands for no short option
  uint8_t ArgKind = 0;  // 0 none, 1 required, 2 optional
};
using TLongopts = std::vector<TLongopt>;

// A bad option. Messages:
//   "Invalid command line option encountered!"
//   "Invalid long command line option encountered!"
//   "Required argument missing!"
//   "This long parameter expects no arguments!"
class EGetoptException : public Exception {
 public:
  EGetoptException(std::u16string message, int32_t argPosition, std::string argText,
                   std::string optionText);
  const char *ClassName() const noexcept override { return "EGetoptException"; }

  int32_t ArgPosition;     // character position (from 1) in the argument at the fault
  std::string ArgText;     // the whole argument at the fault
  std::string OptionText;  // the long option's name, or the option character
};

class TGetopt {
 public:
  // Args holds the program name followed by the arguments (argv as main
  // gets it). Positioned before the first argument.
  TGetopt(std::vector<std::string> args, std::string shortOptions,
          const TLongopts &longOptions = {});

  // Appends {Name, ShortChar, 0}: the option takes the argument kind of
  // ShortChar in the short option string.
  void AddLongOption(const std::string &name, char shortChar);
  void AddLongOptionEx(const std::string &name, char shortChar, uint8_t argKind);

  // True with OptChar, OptArg, LongName and IsLongOnly set for the next
  // option; False when the options are over (NonOptions filled; later calls
  // return False again). Raises EGetoptException on a bad option, after
  // which the caller stops parsing.
  bool GetNextOption();

  // The Index-th non-option (from 0) as text (UTF-8 decoded), empty when
  // there is none.
  std::u16string GetNonOption(int32_t index) const;

  int32_t ArgIndex = 0;      // current argument (1 = the first after the program name)
  int32_t CharPos = 0;       // position (from 1) in the current argument
  TLongopts LongOptions;
  std::string ShortOptions;
  std::string OptArg;        // argument of the option just returned, empty when none
  char OptChar = 0;          // short character of the option just returned, 0 when none
  bool IsLongOnly = false;   // a long option without a short character was returned
  std::vector<std::string> NonOptions;
  std::string LongName;      // name of the long option just returned, empty for a short one

 private:
  // Argument kind of a short option character, -1 when it is no option.
  int ShortArgKind(char ch) const;
  bool IsNonOption(int32_t index) const;
  void CollectNonOptions(bool fromCurrent);
  // Takes the option argument for kind 1 or 2: Rest is what remains of the
  // current argument after the option.
  void TakeArgument(int kind, const std::string &rest, const std::string &optionText);

  std::vector<std::string> f_Args;
  bool f_InShortGroup = false;
  bool f_Finished = false;
};
