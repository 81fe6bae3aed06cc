// The reader and writer of the configuration file: a UTF-8 INI file held in
// memory as sections and keys in file order.
//
// File format as read: lines end with LF (CRs directly before it dropped);
// a UTF-8 byte-order mark at the start is skipped; a line holding a control
// byte other than TAB anywhere is an error; leading blanks are skipped;
// ';' and '#' start comments; "[name]" opens a section (a repeated name
// continues the first one); "key=value" inside a section sets a key (the
// key without its trailing blanks, the value exactly as written; a repeated
// key keeps its place and takes the last value). Section and key names
// match without regard to the case of ASCII letters.
//
// File format as written: no byte-order mark; each section with keys as
// "[name]" and "key=value" lines, a blank line before every section but the
// first entry of the list. Comments and blank lines are not kept.
//
// Saving writes the whole file to the hidden ".<name>.$new" beside it, makes
// it durable and renames it over the old file, so the file is at every
// moment either the old or the new version. The destructor never saves: a
// modified object is saved by Save() or Free(), which report failures.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qen_exception.h"
#include "qen_strbld.h"
#include "qen_zav_classes.h"

class TTextFile;

QEN_DECLARE_EXCEPTION(EIniFileUTF8Exception, Exception);
// "Invalid characters on text line %d"
QEN_DECLARE_EXCEPTION(EIniFileUTF8ExceptionInvalidCharacters, EIniFileUTF8Exception);
// "Wrong format on text line %d"
QEN_DECLARE_EXCEPTION(EIniFileUTF8ExceptionWrongFormat, EIniFileUTF8Exception);

// The keys of one section; each key entry owns its value.
using TIniFileUTF8KeyList = TUnicodeStringList<std::u16string>;
// The sections; each section entry owns its key list.
using TIniFileUTF8SectionList = TUnicodeStringList<TIniFileUTF8KeyList>;

class TIniFileUTF8 {
 public:
  // Creates the lists and loads the file; a load failure fails the
  // construction. MustExist: a missing file raises EFileExceptionOpenError;
  // otherwise a missing file gives an empty object.
  TIniFileUTF8(std::string fileName, bool mustExist);
  // Releases the contents only; never saves.
  ~TIniFileUTF8();
  TIniFileUTF8(const TIniFileUTF8 &) = delete;
  TIniFileUTF8 &operator=(const TIniFileUTF8 &) = delete;

  void Load();
  // Writes the whole file and clears Modified; on failure the previous file
  // stays as it was and Modified stays set.
  void Save();
  // Ends the use of the object: saves when modified (a failure raises and
  // keeps the contents), then releases the sections.
  void Free();

  // The stored value exactly as read, or Def.
  std::u16string ReadValue(std::u16string_view section, std::u16string_view key,
                           std::u16string_view def) const;
  // The value trimmed; Def (untrimmed) when missing or empty after trimming.
  std::u16string ReadString(std::u16string_view section, std::u16string_view key,
                            std::u16string_view def) const;
  int32_t ReadInteger(std::u16string_view section, std::u16string_view key, int32_t def) const;
  bool ReadBool(std::u16string_view section, std::u16string_view key, bool def) const;
  // Adds the section and the key as needed or replaces the value; sets
  // Modified. Refuses (EIniFileUTF8Exception) what the file could not hold
  // and give back: control characters other than TAB anywhere; an empty
  // section name, one with blanks at either end or holding ']'; an empty
  // key, one holding '=', beginning with a blank, ';', '#' or '[', or ending
  // with a blank.
  void WriteString(std::u16string_view section, std::u16string_view key,
                   std::u16string_view value);
  // True (and Modified set) when the key existed and was removed.
  bool DeleteKey(std::u16string_view section, std::u16string_view key);

  // The key list of the section, created and appended when missing.
  TIniFileUTF8KeyList &GetSection(std::u16string_view section);
  // Adds the key with its value, or replaces the value of an existing key.
  static void SetSectionValue(TIniFileUTF8KeyList &keys, std::u16string_view key,
                              std::u16string_view value);

  bool Modified = false;
  bool Loaded = false;
  std::string FileName;
  TIniFileUTF8SectionList Sections;
  bool MustExist = false;

 private:
  const std::u16string *FindValue(std::u16string_view section, std::u16string_view key) const;

  TStringBldA f_Line;
};

std::u16string BoolToTrueFalse(bool b);
std::u16string BoolToYesNo(bool b);

[[noreturn]] void RaiseIniInvalidCharacters(int32_t lineNo);
[[noreturn]] void RaiseIniWrongFormat(int32_t lineNo);

// Reads one line of an open text file into B (LF consumed, not stored;
// trailing CRs before it removed; a last line without LF kept as read).
// Lines have no length limit. 0, or the error number of a failed read.
int StringBldAReadLnCore(TTextFile &f, TStringBldA &b);
// The same; a failed read raises the file layer's reading error.
void StringBldAReadLn(TTextFile &f, TStringBldA &b);
