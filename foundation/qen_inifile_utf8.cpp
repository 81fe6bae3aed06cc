/*
 * Loads a UTF-8 INI file into a section list whose entries own key lists whose entries own their
 * values, and writes it back by replacing the file. The constructor sets up ownership and the
 * reusable line builder f_Line, then calls Load. Load reads lines through StringBldAReadLn, drops
 * a first-line byte-order mark, refuses control bytes, and sends "[name]" lines to GetSection and
 * "key=value" lines to SetSectionValue on the current section. WriteString runs the Check helpers
 * before storing and sets Modified. Save writes every non-empty section to a hidden ".$new" file
 * beside the target, syncs it, renames it over the target, syncs the directory and only then
 * clears Modified.
 */
#include "qen_inifile_utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "qen_fileutils.h"
#include "qen_syscharset.h"
#include "qen_types.h"

namespace {

// The buffer size handed to the text file, both for loading and for saving.
constexpr int32_t kIniBufSize = 32768;

// A unit the file cannot hold: a control character other than TAB.
bool HasControlUnits(std::u16string_view s)
{
  for (char16_t c : s) {
    // The same rule Load applies to each line, so a stored unit that passes here is never refused
    // when the file is read back.
    if (c < 32 && c != u'\t')
      return true;
  }
  return false;
}

std::u16string Quoted(std::u16string_view s)
{
  std::u16string r(u"\"");
  r.append(s);
  r.push_back(u'"');
  return r;
}

[[noreturn]] void RaiseRefused(std::u16string_view what, std::u16string_view name)
{
  throw EIniFileUTF8Exception(std::u16string(what) + Quoted(name));
}

void CheckSectionName(std::u16string_view section)
{
  // Load trims blanks around a section name and ends it at the first ']', so a name like " a" or
  // "a]b" would come back as "a".
  if (section.empty() || section.front() <= 32 || section.back() <= 32 ||
      section.find(u']') != std::u16string_view::npos || HasControlUnits(section))
    RaiseRefused(u"Invalid section name ", section);
}

void CheckKeyName(std::u16string_view key)
{
  // Each refused form would read back differently: Load skips leading blanks, treats ';' and '#'
  // lines as comments and '[' lines as headers, cuts the key at the first '=' and strips blanks
  // after it.
  if (key.empty() || key.front() <= 32 || key.front() == u';' || key.front() == u'#' ||
      key.front() == u'[' || key.back() == u' ' || key.back() == u'\t' ||
      key.find(u'=') != std::u16string_view::npos || HasControlUnits(key))
    RaiseRefused(u"Invalid key name ", key);
}

void CheckValue(std::u16string_view key, std::u16string_view value)
{
  // Blanks are allowed at both ends of a value, because Load keeps everything after the '='
  // exactly as written.
  if (HasControlUnits(value))
    RaiseRefused(u"Invalid characters in the value of key ", key);
}

std::u16string DecodeUtf8(const char *p, size_t n)
{
  return UTF8BufToUnicode(p, static_cast<int32_t>(n));
}

// Grows the line builder so that Need bytes (and the NUL) fit: to at least
// 1024 bytes while it is below that, to at least 8192 while below that,
// then by an eighth at a time.
void GrowLine(TStringBldA &b, Int32 need)
{
  // The +1 leaves room for the NUL that StringBldAReadLnCore stores at Data[Len]. With capacity
  // 8192 and need 9000, cap grows once by 1024 to 9216. Int64 keeps cap += cap / 8 from
  // overflowing near the Int32 limit.
  if (b.Capacity >= need + 1)
    return;
  Int64 cap = b.Capacity;
  while (cap < static_cast<Int64>(need) + 1) {
    if (cap < 1024)
      cap = 1024;
    else if (cap < 8192)
      cap = 8192;
    else
      cap += cap / 8;
  }
  StringBldAEnsure(b, static_cast<Int32>(cap - 1));
}

std::string DirectoryPart(const std::string &path)
{
  // The directory keeps its slash so that a name can be appended directly; a bare name gives an
  // empty directory, which SyncDirectory treats as ".". "/etc/app.ini" splits into "/etc/" and
  // "app.ini".
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string NamePart(const std::string &path)
{
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Closes a descriptor on every path.
class TFdGuard {
 public:
  explicit TFdGuard(int fd) : f_Fd(fd) {}
  ~TFdGuard()
  {
    if (f_Fd >= 0)
      close(f_Fd);
  }
  TFdGuard(const TFdGuard &) = delete;
  TFdGuard &operator=(const TFdGuard &) = delete;
  int Get() const { return f_Fd; }
  // Closes now; 0 or the error number.
  int Close()
  {
    // The descriptor is cleared before close so that the destructor cannot close the same number
    // again, even when close fails. EINTR is not reported.
    int fd = f_Fd;
    f_Fd = -1;
    if (fd >= 0 && close(fd) != 0 && errno != EINTR)
      return errno;
    return 0;
  }

 private:
  int f_Fd;
};

void SyncDirectory(const std::string &dir)
{
  // Syncing the directory makes the completed rename durable. Failures are ignored here because
  // the file has already been replaced.
  int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

} // namespace

// ---------------------------------------------------------------------------

TIniFileUTF8::TIniFileUTF8(std::string fileName, bool mustExist)
    : FileName(std::move(fileName)), MustExist(mustExist)
{
  // With ownership set, clearing the list releases every key list, and through it every value.
  Sections.SetOwnsObjects(true);
  StringBldAInit(f_Line, 256);
  // Load can throw, and then the constructor fails with it.
  Load();
}

TIniFileUTF8::~TIniFileUTF8() = default;

TIniFileUTF8KeyList &TIniFileUTF8::GetSection(std::u16string_view section)
{
  int idx = UStrListIndexOf(Sections, section);
  if (idx >= 0)
    return *Sections.Objects(idx);
  // The unique_ptr frees the new list if UStrListAddObject throws; it is released only after the
  // list has taken the pointer.
  auto keys = std::make_unique<TIniFileUTF8KeyList>();
  keys->SetOwnsObjects(true);
  UStrListAddObject(Sections, section, keys.get());
  return *keys.release();
}

void TIniFileUTF8::SetSectionValue(TIniFileUTF8KeyList &keys, std::u16string_view key,
                                   std::u16string_view value)
{
  int idx = UStrListIndexOf(keys, key);
  if (idx >= 0) {
    std::u16string *v = keys.Objects(idx);
    // A key can exist with a null value; it gets a fresh string instead of having one assigned
    // through the null pointer.
    if (v) {
      v->assign(value);
      return;
    }
    keys.PutObject(idx, new std::u16string(value));
    return;
  }
  auto v = std::make_unique<std::u16string>(value);
  UStrListAddObject(keys, key, v.get());
  v.release();
}

void TIniFileUTF8::Load()
{
  // Without MustExist, a path that stat cannot see, or a directory, leaves the object empty with
  // Loaded false. With MustExist, the open below raises instead.
  if (!MustExist) {
    struct stat st;
    if (stat(FileName.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
      return;
  }
  std::vector<char> buf(kIniBufSize);
  TTextFile f;
  TextFileResetChecked(f, FileName, buf.data(), kIniBufSize);
  Loaded = true;
  // The file is closed before any parsing or reading exception is passed on; an error from that
  // close is then not reported.
  try {
    int32_t lineNo = 0;
    TIniFileUTF8KeyList *current = nullptr;
    while (!f.Eof()) {
      StringBldAReadLn(f, f_Line);
      ++lineNo;
      const char *p = f_Line.Data;
      Int32 n = f_Line.Len;
      if (lineNo == 1 && n >= 3 && static_cast<unsigned char>(p[0]) == 0xEF &&
          static_cast<unsigned char>(p[1]) == 0xBB && static_cast<unsigned char>(p[2]) == 0xBF) {
        p += 3;
        n -= 3;
      }
      // The trailing CRs are already gone at this point, so CRLF files pass. The check covers the
      // whole line before trimming, and any other control byte raises with the line number.
      if (HasControlChars(p, n))
        RaiseIniInvalidCharacters(lineNo);
      TrimBufLeft(p, n);
      if (n == 0 || p[0] == ';' || p[0] == '#')
        continue;
      // A header with no ']' is skipped without error, and text after the ']' is ignored. A name
      // that trims to empty raises WrongFormat.
      if (p[0] == '[') {
        const char *close = static_cast<const char *>(memchr(p + 1, ']', static_cast<size_t>(n - 1)));
        if (!close)
          continue;
        const char *name = p + 1;
        Int32 len = static_cast<Int32>(close - name);
        TrimBuf(name, len);
        if (len == 0)
          RaiseIniWrongFormat(lineNo);
        current = &GetSection(DecodeUtf8(name, static_cast<size_t>(len)));
        continue;
      }
      // Key lines that come before the first section header are dropped.
      if (!current)
        continue;
      // The first '=' splits the line, so values may contain '='. "a = b=c" gives key "a" and
      // value " b=c".
      const char *eq = static_cast<const char *>(memchr(p, '=', static_cast<size_t>(n)));
      if (!eq)
        continue;
      size_t keyLen = static_cast<size_t>(eq - p);
      while (keyLen > 0 && (p[keyLen - 1] == ' ' || p[keyLen - 1] == '\t'))
        --keyLen;
      // A line such as "=x" has no key and is skipped.
      if (keyLen == 0)
        continue;
      const char *value = eq + 1;
      size_t valueLen = static_cast<size_t>(p + n - value);
      SetSectionValue(*current, DecodeUtf8(p, keyLen), DecodeUtf8(value, valueLen));
    }
  } catch (...) {
    f.Close();
    throw;
  }
  int err = f.Close();
  if (err != 0)
    RaiseReadError(err, FileName);
}

void TIniFileUTF8::Save()
{
  const std::string dir = DirectoryPart(FileName);
  // Placing the temporary file in the target's directory, e.g. "/etc/.app.ini.$new", lets the
  // rename replace the file within one directory.
  const std::string newName = dir + "." + NamePart(FileName) + ".$new";

  // A ".$new" file can only be the leftover of an interrupted save; unlink
  // never follows a link, and the exclusive create below refuses anything
  // that reappears in between.
  unlink(newName.c_str());
  // The file is created 0600 and gets the old file's mode only at the end, so no wider mode
  // applies while it is being written.
  int fd = FileOpenIO(newName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (fd < 0)
    RaiseCreateError(errno, newName);
  TFdGuard guard(fd);

  // On any failure the descriptor is closed and the temporary file is removed; the original file
  // and Modified stay untouched.
  try {
    std::vector<char> buf(kIniBufSize);
    TTextFile f;
    f.Assign(newName);
    f.SetBuffer(buf.data(), kIniBufSize);
    TextFileCheckWriteError(f.AttachFd(fd, tfm_Write), f);
    try {
      // Sections with no keys are not written at all, so a section emptied by DeleteKey disappears
      // on the next save.
      for (int i = 0; i < Sections.Count(); ++i) {
        const TIniFileUTF8KeyList *keys = Sections.Objects(i);
        if (!keys || keys->Count() == 0)
          continue;
        std::string piece;
        // The test is on the list index, not on what has been written. When section 0 is skipped,
        // the file begins with a blank line.
        if (i != 0)
          piece.push_back('\n');
        piece.push_back('[');
        piece.append(UnicodeToUTF8(UStrListGet(Sections, i)));
        piece.append("]\n");
        TextFileWriteBufChecked(f, piece.data(), static_cast<int32_t>(piece.size()));
        for (int k = 0; k < keys->Count(); ++k) {
          piece = UnicodeToUTF8(UStrListGet(*keys, k));
          piece.push_back('=');
          // A key with a null value is written as "key=".
          if (const std::u16string *v = keys->Objects(k))
            piece.append(UnicodeToUTF8(*v));
          piece.push_back('\n');
          TextFileWriteBufChecked(f, piece.data(), static_cast<int32_t>(piece.size()));
        }
      }
    } catch (...) {
      f.Close();
      throw;
    }
    RaiseWriteError(f.Close(), newName);

    // The new file takes the mode (and, as root, the owner) of the file it
    // replaces; a new configuration file stays 0600.
    struct stat st;
    // The mode is taken before the fsync so that the change is made durable together with the
    // data. This happens only when the target exists as a regular file.
    if (stat(FileName.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      FileTakeModeOf(fd, st);
    // Syncing before the rename ensures the renamed file never stands with unwritten data.
    if (fsync(fd) != 0)
      RaiseWriteError(errno, newName);
    // The descriptor is closed explicitly so that a close error is raised before the old file is
    // replaced.
    RaiseWriteError(guard.Close(), newName);
    RenameChecked(newName, FileName);
  } catch (...) {
    guard.Close();
    unlink(newName.c_str());
    throw;
  }
  // This runs outside the try because the rename has already succeeded, and the temporary file
  // must not be unlinked now.
  SyncDirectory(dir);
  Modified = false;
}

void TIniFileUTF8::Free()
{
  // If Save throws, Clear is skipped and the contents stay.
  if (Modified)
    Save();
  Sections.Clear();
}

const std::u16string *TIniFileUTF8::FindValue(std::u16string_view section,
                                              std::u16string_view key) const
{
  int s = UStrListIndexOf(Sections, section);
  if (s < 0)
    return nullptr;
  const TIniFileUTF8KeyList *keys = Sections.Objects(s);
  if (!keys)
    return nullptr;
  int k = UStrListIndexOf(*keys, key);
  if (k < 0)
    return nullptr;
  return keys->Objects(k);
}

std::u16string TIniFileUTF8::ReadValue(std::u16string_view section, std::u16string_view key,
                                       std::u16string_view def) const
{
  const std::u16string *v = FindValue(section, key);
  return v ? *v : std::u16string(def);
}

std::u16string TIniFileUTF8::ReadString(std::u16string_view section, std::u16string_view key,
                                        std::u16string_view def) const
{
  const std::u16string *v = FindValue(section, key);
  if (!v)
    return std::u16string(def);
  // A value that is blank after trimming counts as missing.
  std::u16string t = TrimU(*v);
  if (t.empty())
    return std::u16string(def);
  return t;
}

int32_t TIniFileUTF8::ReadInteger(std::u16string_view section, std::u16string_view key,
                                  int32_t def) const
{
  // The integer is taken from the stored text only when TryStrToIntU accepts it; otherwise Def is
  // returned.
  std::u16string s = TrimU(ReadString(section, key, u""));
  Int32 value = 0;
  if (TryStrToIntU(s, value))
    return value;
  return def;
}

bool TIniFileUTF8::ReadBool(std::u16string_view section, std::u16string_view key, bool def) const
{
  // A missing key yields the default's own text, which then goes through the same parse.
  std::u16string s = ReadString(section, key, BoolToTrueFalse(def));
  bool b = def;
  if (TryStrToBool(s, b))
    return b;
  return def;
}

void TIniFileUTF8::WriteString(std::u16string_view section, std::u16string_view key,
                               std::u16string_view value)
{
  // All checks run before GetSection, so a refused call adds no empty section.
  CheckSectionName(section);
  CheckKeyName(key);
  CheckValue(key, value);
  SetSectionValue(GetSection(section), key, value);
  Modified = true;
}

bool TIniFileUTF8::DeleteKey(std::u16string_view section, std::u16string_view key)
{
  int s = UStrListIndexOf(Sections, section);
  if (s < 0)
    return false;
  TIniFileUTF8KeyList *keys = Sections.Objects(s);
  if (!keys)
    return false;
  int k = UStrListIndexOf(*keys, key);
  if (k < 0)
    return false;
  // The section itself stays even when its last key goes; Save leaves it out.
  keys->Delete(k);
  Modified = true;
  return true;
}

// ---------------------------------------------------------------------------

std::u16string BoolToTrueFalse(bool b)
{
  return b ? u"TRUE" : u"FALSE";
}

std::u16string BoolToYesNo(bool b)
{
  return b ? u"Yes" : u"No";
}

void RaiseIniInvalidCharacters(int32_t lineNo)
{
  throw EIniFileUTF8ExceptionInvalidCharacters("Invalid characters on text line " +
                                               std::to_string(lineNo));
}

void RaiseIniWrongFormat(int32_t lineNo)
{
  throw EIniFileUTF8ExceptionWrongFormat("Wrong format on text line " + std::to_string(lineNo));
}

int StringBldAReadLnCore(TTextFile &f, TStringBldA &b)
{
  // This fill happens before the clear, so a failed read leaves B holding the previous line.
  if (f.InAvail() == 0) {
    int err = f.Fill();
    if (err != 0)
      return err;
  }
  StringBldAClear(b);
  for (;;) {
    if (f.InAvail() == 0) {
      int err = f.Fill();
      if (err != 0)
        return err;
      if (f.InAvail() == 0)
        return 0; // end of file: the line as stored, trailing CRs kept
    }
    const char *p = f.InPtr();
    const Int32 avail = f.InAvail();
    // The search covers only the buffered bytes. A line longer than the buffer is gathered in
    // pieces over several fills.
    const char *lf = FindLF(p, avail);
    const Int32 take = lf ? static_cast<Int32>(lf - p) : avail;
    GrowLine(b, b.Len + take);
    StringBldAAddBuf(b, p, take);
    if (lf) {
      f.InSkip(take + 1);
      // Every CR directly before the LF is dropped, so "a\r\r\n" reads as "a".
      while (b.Len > 0 && b.Data[b.Len - 1] == '\r')
        --b.Len;
      // The NUL is written again after the CRs are stripped, so Data stays terminated at the new
      // length.
      b.Data[b.Len] = 0;
      return 0;
    }
    f.InSkip(take);
  }
}

void StringBldAReadLn(TTextFile &f, TStringBldA &b)
{
  int err = StringBldAReadLnCore(f, b);
  if (err != 0)
    RaiseReadError(err, f.Name());
}
