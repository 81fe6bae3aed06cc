/*
 * Implements the list containers, the string-list helpers and the launcher for external programs.
 * Every container keeps its own capacity figure next to its vector. SetCapacity, a full insert and
 * Clear change that figure through ApplyCapacity, GrowIfFull and ResetStorage, so storage follows
 * the TZAVListCapacity rules rather than the vector's own growth. Each sorted container looks
 * items up through the shared BinarySearch. To start a program, ExecuteProgram converts the texts,
 * ResolveProgram finds the path and SpawnProgram forks; the child runs ChildExec, which resets its
 * signals and descriptors and execs the program. If exec fails, the child sends its errno back to
 * the parent through a close-on-exec pipe.
 */
#include "qen_zav_classes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qen_strbld.h"
#include "qen_syscharset.h"
#include "qen_zav_keys.h"

namespace {

// Capacity after SetCapacity(n): max(n, count, 8).
int TargetCapacity(int requested, int count)
{
  // Requested 3 with count 5 gives 8; requested 20 with count 5 gives 20; requested 3 with count
  // 30 gives 30, so the figure never drops below the items held.
  int c = requested;
  if (c < count) c = count;
  if (c < TZAVListCapacity::MinCapacity) c = TZAVListCapacity::MinCapacity;
  return c;
}

template <class Vector>
void ApplyCapacity(Vector &items, int &capacity, int requested)
{
  // The recorded capacity is what decides a change; the vector's real capacity may already be
  // larger than it.
  const int c = TargetCapacity(requested, static_cast<int>(items.size()));
  if (c == capacity) return;
  if (static_cast<size_t>(c) > items.capacity()) {
    items.reserve(static_cast<size_t>(c));
  } else {
    // Shrink the storage to the new capacity.
    Vector smaller;
    // A vector's reserve never releases storage, so shrinking moves the items into a fresh vector
    // reserved at the new size and swaps it in.
    smaller.reserve(static_cast<size_t>(c));
    for (auto &item : items) smaller.push_back(std::move(item));
    items.swap(smaller);
  }
  capacity = c;
}

template <class Vector>
void GrowIfFull(Vector &items, int &capacity)
{
  // Called before each insert; a full list of capacity 8 grows to 14, then 21, then 30.
  if (static_cast<int>(items.size()) >= capacity)
    ApplyCapacity(items, capacity, TZAVListCapacity::Grown(capacity));
}

template <class Vector>
void ResetStorage(Vector &items, int &capacity)
{
  // Swapping with an empty vector releases the storage, which clear() alone would keep.
  Vector empty;
  items.swap(empty);
  items.reserve(TZAVListCapacity::MinCapacity);
  capacity = TZAVListCapacity::MinCapacity;
}

inline uintptr_t Address(const void *p)
{
  // Pointers are ordered as integers because < on pointers into unrelated objects has no specified
  // order.
  return reinterpret_cast<uintptr_t>(p);
}

// -1, 0 or 1 as A is below, equal to or above B.
template <class T>
int CompareValues(T a, T b)
{
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Binary search over Count sorted items; Compare(i) orders item i against
// the key (CompareKeys' sign). True with Pos at a match; else False with Pos
// where the key would be inserted.
template <class TCompare>
bool BinarySearch(int count, int &pos, TCompare compare)
{
  int lo = 0;
  int hi = count - 1;
  while (lo <= hi) {
    const int mid = (lo + hi) / 2;
    // The sign is item against key: negative means the item sorts below the key, so the search
    // moves right.
    const int c = compare(mid);
    if (c < 0) {
      lo = mid + 1;
    } else if (c > 0) {
      hi = mid - 1;
    } else {
      pos = mid;
      return true;
    }
  }
  // With keys 10, 20, 30, 40 and key 25 the search narrows to lo 2, hi 1 and returns False with
  // Pos 2; with no items it returns False with Pos 0.
  pos = lo;
  return false;
}

} // namespace

// ---------------------------------------------------------------------------
// TZAVSortedAnsiStringListCore

TZAVSortedAnsiStringListCore::TZAVSortedAnsiStringListCore(bool textMode) : f_TextMode(textMode)
{
  // The initial 64 is set directly, so a later SetCapacity on an empty list can shrink it to 8.
  f_Items.reserve(InitialCapacity);
  f_Capacity = InitialCapacity;
}

void TZAVSortedAnsiStringListCore::SetCapacity(int capacity)
{
  ApplyCapacity(f_Items, f_Capacity, capacity);
}

int TZAVSortedAnsiStringListCore::CompareKeys(std::string_view a, std::string_view b) const
{
  // Text mode uses the unsigned word order and binary mode the signed one.
  return f_TextMode ? CompareTextSortKeys(a, b) : CompareTextSortKeysSigned(a, b);
}

bool TZAVSortedAnsiStringListCore::Search(std::string_view key, int &pos) const
{
  return BinarySearch(Count(), pos, [&](int i) { return CompareKeys(f_Items[i].Key, key); });
}

void TZAVSortedAnsiStringListCore::CheckBinaryMode() const
{
  if (f_TextMode) throw Exception("Not allowed in text mode");
}

bool TZAVSortedAnsiStringListCore::Find(std::string_view key, int &pos) const
{
  // Unlike IndexOf and FindPos, Find has no mode check and works in either mode.
  return Search(key, pos);
}

int TZAVSortedAnsiStringListCore::IndexOf(std::string_view key) const
{
  CheckBinaryMode();
  int pos;
  return Search(key, pos) ? pos : -1;
}

bool TZAVSortedAnsiStringListCore::FindPos(std::string_view key, int &pos) const
{
  CheckBinaryMode();
  return Search(key, pos);
}

void *TZAVSortedAnsiStringListCore::FindObjectP(std::string_view key) const
{
  int pos;
  return Search(key, pos) ? f_Items[pos].Object : nullptr;
}

int TZAVSortedAnsiStringListCore::AddP(std::string key, void *object)
{
  int pos;
  // The duplicate test comes before any change, so a raised duplicate leaves the list untouched.
  if (Search(key, pos)) throw EQenObjectDuplicateString("Duplicate string");
  InsertAtP(pos, std::move(key), object);
  return pos;
}

int TZAVSortedAnsiStringListCore::AddOrGetP(std::string key, void *object)
{
  int pos;
  // A present key is returned as a negative value that can't be confused with an insert index:
  // found at 0 gives -1, at 3 gives -4.
  if (Search(key, pos)) return -(pos + 1);
  InsertAtP(pos, std::move(key), object);
  return pos;
}

void TZAVSortedAnsiStringListCore::InsertAtP(int index, std::string key, void *object)
{
  // Nothing checks the order here; an index not taken from Find breaks every later binary search.
  GrowIfFull(f_Items, f_Capacity);
  f_Items.insert(f_Items.begin() + index, TZAVSortedAnsiStringItem{std::move(key), object});
}

int TZAVSortedAnsiStringListCore::IndexOfObjectP(const void *object) const
{
  // A linear scan from the end, so an object held twice reports its last index.
  for (int i = Count() - 1; i >= 0; --i) {
    if (f_Items[i].Object == object) return i;
  }
  return -1;
}

void TZAVSortedAnsiStringListCore::Delete(int index)
{
  // No range check: Index must lie in 0 to Count - 1. The capacity figure stays as it was.
  f_Items.erase(f_Items.begin() + index);
}

void TZAVSortedAnsiStringListCore::Clear()
{
  // Objects are not freed; the capacity figure returns to 8.
  ResetStorage(f_Items, f_Capacity);
}

// ---------------------------------------------------------------------------
// TZAVSortedObjectListCore

TZAVSortedObjectListCore::TZAVSortedObjectListCore(int capacity)
{
  // The capacity figure starts at 0, so SetCapacity always sets it; a requested 0 gives 8.
  SetCapacity(capacity);
}

void TZAVSortedObjectListCore::SetCapacity(int capacity)
{
  ApplyCapacity(f_Items, f_Capacity, capacity);
}

bool TZAVSortedObjectListCore::FindP(const void *object, int &pos) const
{
  const uintptr_t key = Address(object);
  // Sorted by address value, so Pos is the object's place among the addresses.
  return BinarySearch(Count(), pos, [&](int i) { return CompareValues(Address(f_Items[i]), key); });
}

int TZAVSortedObjectListCore::IndexOfP(const void *object) const
{
  int pos;
  return FindP(object, pos) ? pos : -1;
}

int TZAVSortedObjectListCore::AddP(void *object)
{
  int pos;
  if (FindP(object, pos)) throw EQenObjectDuplicateObject("Duplicate object");
  InsertAtP(pos, object);
  return pos;
}

int TZAVSortedObjectListCore::AddOrGetP(void *object)
{
  int pos;
  if (FindP(object, pos)) return -(pos + 1);
  InsertAtP(pos, object);
  return pos;
}

int TZAVSortedObjectListCore::AddIfAbsentP(void *object)
{
  int pos;
  // Unlike AddOrGetP, a present object gives -1 and does not reveal its index.
  if (FindP(object, pos)) return -1;
  InsertAtP(pos, object);
  return pos;
}

int TZAVSortedObjectListCore::RemoveP(const void *object)
{
  int pos;
  // Returns the index the object had, or -1 when it was absent.
  if (!FindP(object, pos)) return -1;
  Delete(pos);
  return pos;
}

void TZAVSortedObjectListCore::InsertAtP(int index, void *object)
{
  GrowIfFull(f_Items, f_Capacity);
  f_Items.insert(f_Items.begin() + index, object);
}

void TZAVSortedObjectListCore::Delete(int index)
{
  f_Items.erase(f_Items.begin() + index);
}

// ---------------------------------------------------------------------------
// TZAVObjectListCore

TZAVObjectListCore::TZAVObjectListCore(int capacity)
{
  SetCapacity(capacity);
}

void TZAVObjectListCore::SetCapacity(int capacity)
{
  ApplyCapacity(f_Items, f_Capacity, capacity);
}

int TZAVObjectListCore::AddP(void *object)
{
  GrowIfFull(f_Items, f_Capacity);
  // Appends and returns the new last index.
  f_Items.push_back(object);
  return Count() - 1;
}

void TZAVObjectListCore::InsertP(int index, void *object)
{
  // No range check; Index equal to Count appends.
  GrowIfFull(f_Items, f_Capacity);
  f_Items.insert(f_Items.begin() + index, object);
}

int TZAVObjectListCore::IndexOfP(const void *object) const
{
  for (int i = Count() - 1; i >= 0; --i) {
    if (f_Items[i] == object) return i;
  }
  return -1;
}

void TZAVObjectListCore::Delete(int index)
{
  f_Items.erase(f_Items.begin() + index);
}

void TZAVObjectListCore::Clear()
{
  ResetStorage(f_Items, f_Capacity);
}

// ---------------------------------------------------------------------------
// TZAVSortedInt64NotUniqListCore

TZAVSortedInt64NotUniqListCore::TZAVSortedInt64NotUniqListCore(int capacity)
{
  SetCapacity(capacity);
}

void TZAVSortedInt64NotUniqListCore::SetCapacity(int capacity)
{
  ApplyCapacity(f_Items, f_Capacity, capacity);
}

bool TZAVSortedInt64NotUniqListCore::Find(int64_t key, int &pos) const
{
  // Among equal keys, which match it returns depends only on where the halving lands.
  return BinarySearch(Count(), pos, [&](int i) { return CompareValues(f_Items[i].Key, key); });
}

int TZAVSortedInt64NotUniqListCore::AddP(int64_t key, void *object)
{
  int pos;
  // The found flag is ignored: on a match the new item goes before the equal item met, so with
  // keys 5, 5, 5, adding 5 inserts at index 1, and equal keys do not keep insertion order.
  Find(key, pos);
  InsertAtP(pos, key, object);
  return pos;
}

void TZAVSortedInt64NotUniqListCore::ChangeKeyP(int64_t newKey, void *object)
{
  // The old entry is removed before the new key is added; an object that is absent is simply
  // added.
  const int index = IndexOfObjectP(object);
  if (index >= 0) Delete(index);
  AddP(newKey, object);
}

int TZAVSortedInt64NotUniqListCore::IndexOfObjectP(const void *object) const
{
  for (int i = Count() - 1; i >= 0; --i) {
    if (f_Items[i].Object == object) return i;
  }
  return -1;
}

void TZAVSortedInt64NotUniqListCore::InsertAtP(int index, int64_t key, void *object)
{
  GrowIfFull(f_Items, f_Capacity);
  f_Items.insert(f_Items.begin() + index, TZAVSortedInt64NotUniqItem{key, object});
}

void TZAVSortedInt64NotUniqListCore::Delete(int index)
{
  f_Items.erase(f_Items.begin() + index);
}

void TZAVSortedInt64NotUniqListCore::Clear()
{
  ResetStorage(f_Items, f_Capacity);
}

// ---------------------------------------------------------------------------
// String lists

namespace {

inline unsigned FoldAscii(unsigned c)
{
  // Moves 'a'..'z' down 32 onto 'A'..'Z'; any other value, including every unit above 0xFF, stays
  // as it is.
  return (c >= 'a' && c <= 'z') ? c - 32 : c;
}

} // namespace

int StringListCompare(std::string_view a, std::string_view b, bool caseSensitive, bool units)
{
  const auto *pa = reinterpret_cast<const unsigned char *>(a.data());
  const auto *pb = reinterpret_cast<const unsigned char *>(b.data());
  const size_t la = a.size();
  const size_t lb = b.size();
  // In unit mode each step reads two bytes as one little-endian value, so units compare as
  // unsigned 16-bit numbers.
  const size_t step = units ? 2 : 1;
  size_t i = 0;
  for (; i < la && i < lb; i += step) {
    unsigned ca = pa[i];
    unsigned cb = pb[i];
    if (units) {
      // An odd last byte counts as a unit of its own value.
      if (i + 1 < la) ca |= static_cast<unsigned>(pa[i + 1]) << 8;
      if (i + 1 < lb) cb |= static_cast<unsigned>(pb[i + 1]) << 8;
    }
    if (!caseSensitive) {
      ca = FoldAscii(ca);
      cb = FoldAscii(cb);
    }
    // Case-insensitive, "a" against "B" compares 'A' (65) with 'B' (66) and gives -1, while "a"
    // against "A" ties.
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  // With equal prefixes the length decides: "ab" sorts before "abc".
  if (la == lb) return 0;
  return la < lb ? -1 : 1;
}

void RaiseStringListDuplicates()
{
  throw EStringListError("String list does not allow duplicates");
}

void RaiseStringListIndexError(int index)
{
  throw EStringListError("List index (" + std::to_string(index) + ") out of bounds");
}

void RaiseStringListSortedError()
{
  throw EStringListError("Operation not allowed on sorted list");
}

std::string UnicodeToListKey(std::u16string_view text)
{
  // Each unit becomes low byte then high byte: u"A" (0x0041) becomes the bytes 0x41, 0x00.
  std::string key(text.size() * 2, '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    key[2 * i] = static_cast<char>(text[i] & 0xFF);
    key[2 * i + 1] = static_cast<char>(text[i] >> 8);
  }
  return key;
}

std::u16string ListKeyToUnicode(std::string_view bytes)
{
  const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
  // The unit count rounds down, so five bytes give two units.
  std::u16string text(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
  }
  return text;
}

// ---------------------------------------------------------------------------
// External programs

namespace {

// The program's path: as given when it holds a '/', else the first
// executable regular file of that name in a directory of PATH. Empty when
// there is none.
std::string ResolveProgram(const std::string &program)
{
  // A name with a '/' is returned unchecked; a missing file there shows up later as exec's ENOENT.
  if (program.find('/') != std::string::npos) return program;
  const char *env = getenv("PATH");
  // An unset or empty PATH falls back to "/bin:/usr/bin".
  const std::string path = (env != nullptr && *env != '\0') ? env : "/bin:/usr/bin";
  size_t pos = 0;
  for (;;) {
    const size_t colon = path.find(':', pos);
    std::string dir =
        path.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    // An empty PATH entry means the current directory: "/a::/b" searches "/a", "." and "/b".
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string::npos) break;
    pos = colon + 1;
  }
  return std::string();
}

// Between fork and exec: only system calls. Every signal gets its default
// disposition (through the kernel directly, so that the C library's own
// signals are reset too), the mask is emptied, every descriptor above the
// standard three except the report pipe is closed, and the program is
// executed. A failed exec reports its errno through the pipe.
[[noreturn]] void ChildExec(const char *path, char *const *argv, int reportFd)
{
  struct {
    unsigned long words[8];
  } dfl = {}; // all zero: SIG_DFL, no flags, empty mask
  for (long sig = 1; sig <= 64; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    syscall(SYS_rt_sigaction, sig, &dfl, nullptr, 8);
  }
  const uint64_t noSignals = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &noSignals, nullptr, 8);

  // Closes descriptors 3 up to just below the report pipe, then everything above it.
  if (reportFd > 3) syscall(SYS_close_range, 3u, static_cast<unsigned>(reportFd - 1), 0u);
  if (syscall(SYS_close_range, static_cast<unsigned>(reportFd + 1), ~0u, 0u) != 0) {
    // When the range call fails, descriptors 3 to 1023 are closed one by one instead.
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != reportFd) close(fd);
    }
  }

  // The child inherits the caller's environment through environ.
  execve(path, argv, environ);
  const int err = errno;
  ssize_t ignored = write(reportFd, &err, sizeof err);
  (void)ignored;
  // _exit skips atexit handlers and stdio flushing, which belong to the parent's copied state.
  _exit(127);
}

// Starts the program; 0, or the errno of the failed step (ForkFailed tells
// that no process could be created).
int SpawnProgram(const std::string &path, char *const *argv, bool &forkFailed)
{
  forkFailed = false;
  int report[2];
  // Close-on-exec makes a successful exec close the child's write end, so the parent reads end of
  // file.
  if (pipe2(report, O_CLOEXEC) != 0) return errno;

  sigset_t all, old;
  sigfillset(&all);
  // Every signal stays blocked across fork, so the child can't run one of the parent's handlers
  // before ChildExec resets them.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = fork();
  if (pid == 0) ChildExec(path.c_str(), argv, report[1]);
  // Saved at once because restoring the mask may change errno.
  const int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The parent's copy of the write end must be closed; otherwise the read below never sees end of
  // file.
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    forkFailed = true;
    return forkErr;
  }

  // The pipe closes on a successful exec; a failed one sends its errno.
  int err = 0;
  ssize_t n;
  do {
    n = read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  // End of file or a short read counts as a start.
  if (n != static_cast<ssize_t>(sizeof err)) return 0;
  // The child ends at once; collect it (it is gone already when SIGCHLD is
  // ignored).
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  // A reported errno of 0 still means failure, so it becomes EINVAL.
  return err != 0 ? err : EINVAL;
}

} // namespace

int32_t ExecuteProgram(std::u16string &errorText, std::u16string_view program, int count,
                       std::u16string_view arg1, std::u16string_view arg2, std::u16string_view arg3,
                       std::u16string_view arg4, std::u16string_view arg5, std::u16string_view arg6,
                       std::u16string_view arg7, std::u16string_view arg8, std::u16string_view arg9,
                       std::u16string_view arg10, std::u16string_view arg11,
                       std::u16string_view arg12, std::u16string_view arg13)
{
  try {
    const std::u16string_view args[13] = {arg1, arg2, arg3,  arg4,  arg5,  arg6, arg7,
                                          arg8, arg9, arg10, arg11, arg12, arg13};
    // Count outside 0 to 13 is clamped: -2 passes no arguments, 20 passes all thirteen.
    if (count < 0) count = 0;
    if (count > 13) count = 13;

    std::vector<std::string> texts;
    texts.reserve(static_cast<size_t>(count) + 1);
    texts.push_back(UnicodeToSystemCharset(program));
    for (int i = 0; i < count; ++i)
      texts.push_back(ExecArgOrBlank(UnicodeToSystemCharset(args[i])));

    // A program that cannot be found is the one failure without a system
    // error of its own.
    const std::string path =
        texts[0].find('\0') == std::string::npos ? ResolveProgram(texts[0]) : std::string();
    // A program name holding a NUL is never searched and also ends here with ENOENT.
    if (path.empty()) {
      errorText = SysErrorMessageU(ENOENT);
      return -1;
    }

    // An argument cannot carry a NUL: the program sees it end there.
    std::vector<char *> argv;
    // The argv entries point into texts, so texts must not change until SpawnProgram returns.
    argv.reserve(texts.size() + 1);
    for (std::string &t : texts) argv.push_back(t.data());
    argv.push_back(nullptr);

    bool forkFailed = false;
    const int err = SpawnProgram(path, argv.data(), forkFailed);
    if (err == 0) return 0;
    errorText = SysErrorMessageU(err);
    // ENOENT from exec returns -1 like a program not found; any other error, such as EACCES, is
    // returned as its own number.
    return (forkFailed || err == ENOENT) ? -1 : err;
  } catch (...) {
    // Any exception from the conversions or allocations becomes -1 with its text, so the function
    // never raises.
    errorText = CurrentExceptionText();
    return -1;
  }
}

std::string ExecArgOrBlank(std::string s)
{
  if (s.empty()) return std::string(" ");
  return s;
}

std::u16string FormatExecError(std::u16string_view program, std::u16string_view message)
{
  std::u16string text(u"Error of execiting \"");
  text.append(program);
  text.append(u"\": ");
  text.append(message);
  return text;
}

void AppendQuotedArgument(TStringBldU &builder, std::u16string_view text)
{
  // Only the space character triggers quoting; tabs and embedded quotes pass through unchanged.
  if (text.empty()) {
    StringBldUAddString(builder, u"\"\"");
  } else if (text.find(u' ') != std::u16string_view::npos) {
    StringBldUAddChar(builder, u'"');
    StringBldUAddString(builder, text);
    StringBldUAddChar(builder, u'"');
  } else {
    StringBldUAddString(builder, text);
  }
}
