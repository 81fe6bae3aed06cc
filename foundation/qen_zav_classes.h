// The containers behind the server's in-memory indexes, the general string
// list, and the runner that starts external programs.
//
// - TZAVSortedAnsiStringList<T>: a sorted map from byte-string keys to
//   objects, keys unique. Binary mode compares whole 8-byte words as signed
//   little-endian integers, text mode as unsigned ones (see qen_zav_keys.h);
//   keys are made whole 8-byte words by their makers.
// - TZAVSortedObjectList<T>: a sorted set of object pointers (by address).
// - TZAVObjectList<T>: object pointers in insertion order.
// - TZAVSortedInt64NotUniqList<T>: {signed 64-bit key, object} pairs sorted
//   by key, equal keys allowed.
// - TStringList<T> / TUnicodeStringList<T>: the general string list of byte
//   strings with objects; the Unicode form keeps UTF-16 texts packed as their
//   code units (two bytes each, low byte first) and compares unit by unit.
//
// None of the containers locks: each instance belongs to one thread. The
// ZAV containers never free their objects except through FreeObjects; the
// string lists free them when OwnsObjects is set.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qen_exception.h"

struct TStringBldU;

QEN_DECLARE_EXCEPTION(EQenObjectException, Exception);
QEN_DECLARE_EXCEPTION(EQenObjectDuplicateString, EQenObjectException);
QEN_DECLARE_EXCEPTION(EQenObjectDuplicateObject, EQenObjectException);
// Errors of the general string list (duplicates, index out of bounds, insert
// into a sorted list).
QEN_DECLARE_EXCEPTION(EStringListError, Exception);

// ---------------------------------------------------------------------------
// Untyped cores. The typed templates below add the object type; everything
// that does not depend on it lives here.

// Shared growth rules: SetCapacity(n) makes max(n, Count, 8); a full array
// grows to capacity + capacity div 4 + 4; Clear returns to 8.
class TZAVListCapacity {
 public:
  static constexpr int MinCapacity = 8;
  static int Grown(int capacity) { return capacity + capacity / 4 + 4; }
};

struct TZAVSortedAnsiStringItem {
  std::string Key;
  void *Object = nullptr;
};

class TZAVSortedAnsiStringListCore {
 public:
  static constexpr int InitialCapacity = 64;

  explicit TZAVSortedAnsiStringListCore(bool textMode);
  TZAVSortedAnsiStringListCore(const TZAVSortedAnsiStringListCore &) = delete;
  TZAVSortedAnsiStringListCore &operator=(const TZAVSortedAnsiStringListCore &) = delete;
  virtual ~TZAVSortedAnsiStringListCore() = default;

  int Count() const noexcept { return static_cast<int>(f_Items.size()); }
  int Capacity() const noexcept { return f_Capacity; }
  bool TextMode() const noexcept { return f_TextMode; }
  void SetCapacity(int capacity);

  // True and the index when the key is present; else False and the index
  // where it would be inserted.
  bool Find(std::string_view key, int &pos) const;
  // Binary mode only; text mode raises "Not allowed in text mode".
  int IndexOf(std::string_view key) const;
  bool FindPos(std::string_view key, int &pos) const;

  const std::string &Key(int index) const { return f_Items[index].Key; }
  // Releases the key and removes the item; the object is not freed.
  void Delete(int index);
  // Removes every item and releases every key (objects not freed); capacity 8.
  void Clear();

 protected:
  void *ObjectP(int index) const { return f_Items[index].Object; }
  void SetObjectP(int index, void *object) { f_Items[index].Object = object; }
  void *FindObjectP(std::string_view key) const;
  int AddP(std::string key, void *object);
  int AddOrGetP(std::string key, void *object);
  void InsertAtP(int index, std::string key, void *object);
  int IndexOfObjectP(const void *object) const;

 private:
  int CompareKeys(std::string_view a, std::string_view b) const;
  bool Search(std::string_view key, int &pos) const;
  void CheckBinaryMode() const;

  std::vector<TZAVSortedAnsiStringItem> f_Items;
  int f_Capacity = 0;
  bool f_TextMode;
};

class TZAVSortedObjectListCore {
 public:
  explicit TZAVSortedObjectListCore(int capacity);
  TZAVSortedObjectListCore(const TZAVSortedObjectListCore &) = delete;
  TZAVSortedObjectListCore &operator=(const TZAVSortedObjectListCore &) = delete;
  virtual ~TZAVSortedObjectListCore() = default;

  int Count() const noexcept { return static_cast<int>(f_Items.size()); }
  int Capacity() const noexcept { return f_Capacity; }
  void SetCapacity(int capacity);
  void Delete(int index);

 protected:
  void *GetP(int index) const { return f_Items[index]; }
  bool FindP(const void *object, int &pos) const;
  int IndexOfP(const void *object) const;
  int AddP(void *object);
  int AddOrGetP(void *object);
  int AddIfAbsentP(void *object);
  int RemoveP(const void *object);
  void InsertAtP(int index, void *object);

 private:
  std::vector<void *> f_Items;
  int f_Capacity = 0;
};

class TZAVObjectListCore {
 public:
  explicit TZAVObjectListCore(int capacity);
  TZAVObjectListCore(const TZAVObjectListCore &) = delete;
  TZAVObjectListCore &operator=(const TZAVObjectListCore &) = delete;
  virtual ~TZAVObjectListCore() = default;

  int Count() const noexcept { return static_cast<int>(f_Items.size()); }
  int Capacity() const noexcept { return f_Capacity; }
  void SetCapacity(int capacity);
  void Delete(int index);
  void Clear();

 protected:
  void *GetP(int index) const { return f_Items[index]; }
  int AddP(void *object);
  void InsertP(int index, void *object);
  int IndexOfP(const void *object) const;

 private:
  std::vector<void *> f_Items;
  int f_Capacity = 0;
};

struct TZAVSortedInt64NotUniqItem {
  int64_t Key = 0;
  void *Object = nullptr;
};

class TZAVSortedInt64NotUniqListCore {
 public:
  explicit TZAVSortedInt64NotUniqListCore(int capacity);
  TZAVSortedInt64NotUniqListCore(const TZAVSortedInt64NotUniqListCore &) = delete;
  TZAVSortedInt64NotUniqListCore &operator=(const TZAVSortedInt64NotUniqListCore &) = delete;
  virtual ~TZAVSortedInt64NotUniqListCore() = default;

  int Count() const noexcept { return static_cast<int>(f_Items.size()); }
  int Capacity() const noexcept { return f_Capacity; }
  void SetCapacity(int capacity);
  // Binary search that stops at the first item with an equal key it meets.
  bool Find(int64_t key, int &pos) const;
  int64_t Key(int index) const { return f_Items[index].Key; }
  void Delete(int index);
  void Clear();

 protected:
  void *ObjectP(int index) const { return f_Items[index].Object; }
  int AddP(int64_t key, void *object);
  void ChangeKeyP(int64_t newKey, void *object);
  int IndexOfObjectP(const void *object) const;
  void InsertAtP(int index, int64_t key, void *object);

 private:
  std::vector<TZAVSortedInt64NotUniqItem> f_Items;
  int f_Capacity = 0;
};

// ---------------------------------------------------------------------------
// Typed containers.

template <class T>
class TZAVSortedAnsiStringList : public TZAVSortedAnsiStringListCore {
 public:
  explicit TZAVSortedAnsiStringList(bool textMode) : TZAVSortedAnsiStringListCore(textMode) {}

  T *Object(int index) const { return static_cast<T *>(ObjectP(index)); }
  void SetObject(int index, T *object) { SetObjectP(index, object); }
  T *FindObject(std::string_view key) const { return static_cast<T *>(FindObjectP(key)); }
  // Raises EQenObjectDuplicateString ("Duplicate string") for a present key.
  int Add(std::string key, T *object) { return AddP(std::move(key), object); }
  // Absent: inserts and returns the index; present: returns -(index + 1).
  int AddOrGet(std::string key, T *object) { return AddOrGetP(std::move(key), object); }
  // Inserts without any test (the caller found the index with Find).
  void InsertAt(int index, std::string key, T *object) { InsertAtP(index, std::move(key), object); }
  int IndexOfObject(const T *object) const { return IndexOfObjectP(object); }
  // Frees every item's object, last item first, and sets each to none.
  void FreeObjects()
  {
    for (int i = Count() - 1; i >= 0; --i) {
      T *object = Object(i);
      SetObjectP(i, nullptr);
      delete object;
    }
  }
};

template <class T>
class TZAVSortedObjectList : public TZAVSortedObjectListCore {
 public:
  explicit TZAVSortedObjectList(int capacity) : TZAVSortedObjectListCore(capacity) {}

  T *Get(int index) const { return static_cast<T *>(GetP(index)); }
  bool Find(const T *object, int &pos) const { return FindP(object, pos); }
  int IndexOf(const T *object) const { return IndexOfP(object); }
  // Raises EQenObjectDuplicateObject ("Duplicate object") when present.
  int Add(T *object) { return AddP(object); }
  int AddOrGet(T *object) { return AddOrGetP(object); }
  int AddIfAbsent(T *object) { return AddIfAbsentP(object); }
  int Remove(const T *object) { return RemoveP(object); }
  void InsertAt(int index, T *object) { InsertAtP(index, object); }
};

template <class T>
class TZAVObjectList : public TZAVObjectListCore {
 public:
  explicit TZAVObjectList(int capacity) : TZAVObjectListCore(capacity) {}

  T *Get(int index) const { return static_cast<T *>(GetP(index)); }
  int Add(T *object) { return AddP(object); }
  void Insert(int index, T *object) { InsertP(index, object); }
  int IndexOf(const T *object) const { return IndexOfP(object); }
};

template <class T>
class TZAVSortedInt64NotUniqList : public TZAVSortedInt64NotUniqListCore {
 public:
  explicit TZAVSortedInt64NotUniqList(int capacity) : TZAVSortedInt64NotUniqListCore(capacity) {}

  T *Object(int index) const { return static_cast<T *>(ObjectP(index)); }
  int Add(int64_t key, T *object) { return AddP(key, object); }
  // Removes the object when present and inserts it again under the new key.
  void ChangeKey(int64_t newKey, T *object) { ChangeKeyP(newKey, object); }
  int IndexOfObject(const T *object) const { return IndexOfObjectP(object); }
  void InsertAt(int index, int64_t key, T *object) { InsertAtP(index, key, object); }
};

// ---------------------------------------------------------------------------
// The general string list: byte strings with objects, optionally sorted.
// Duplicates are checked only in a sorted list. Indexes are range-checked
// ("List index (%d) out of bounds").

enum TDuplicates { dupIgnore, dupAccept, dupError };

// Ordering of the string lists: bytes compared unsigned, or (units = true)
// the strings read as packed UTF-16 units compared as unsigned 16-bit values;
// case-insensitive compares fold only ASCII a-z onto A-Z. Equal prefixes: the
// shorter string first.
int StringListCompare(std::string_view a, std::string_view b, bool caseSensitive, bool units);

// Error raisers of the string list (the texts of the general string list).
[[noreturn]] void RaiseStringListDuplicates();
[[noreturn]] void RaiseStringListIndexError(int index);
[[noreturn]] void RaiseStringListSortedError();

template <class T>
class TStringList {
 public:
  TStringList() = default;
  TStringList(const TStringList &) = delete;
  TStringList &operator=(const TStringList &) = delete;
  virtual ~TStringList() { Clear(); }

  int Count() const noexcept { return static_cast<int>(f_Items.size()); }
  const std::string &Get(int index) const { return f_Items[CheckIndex(index)].first; }
  T *Objects(int index) const { return f_Items[CheckIndex(index)].second; }
  // Replaces the object without freeing the old one.
  void PutObject(int index, T *object) { f_Items[CheckIndex(index)].second = object; }
  // Replaces the string (not allowed in a sorted list).
  void Put(int index, std::string s)
  {
    CheckIndex(index);
    if (f_Sorted) RaiseStringListSortedError();
    f_Items[index].first = std::move(s);
  }

  bool Sorted() const noexcept { return f_Sorted; }
  void SetSorted(bool sorted)
  {
    if (sorted && !f_Sorted) {
      f_Sorted = true;
      Sort();
    } else {
      f_Sorted = sorted;
    }
  }
  bool CaseSensitive() const noexcept { return f_CaseSensitive; }
  void SetCaseSensitive(bool caseSensitive)
  {
    if (caseSensitive == f_CaseSensitive) return;
    f_CaseSensitive = caseSensitive;
    if (f_Sorted) Sort();
  }
  TDuplicates Duplicates() const noexcept { return f_Duplicates; }
  void SetDuplicates(TDuplicates duplicates) noexcept { f_Duplicates = duplicates; }
  bool OwnsObjects() const noexcept { return f_OwnsObjects; }
  void SetOwnsObjects(bool owns) noexcept { f_OwnsObjects = owns; }

  int Add(std::string s) { return AddObject(std::move(s), nullptr); }
  // Sorted: inserted at its place; a present string is ignored (its index
  // returned), accepted, or raises "String list does not allow duplicates",
  // as Duplicates says. Unsorted: appended.
  int AddObject(std::string s, T *object)
  {
    int index;
    if (f_Sorted) {
      if (Find(s, index)) {
        if (f_Duplicates == dupIgnore) return index;
        if (f_Duplicates == dupError) RaiseStringListDuplicates();
      }
    } else {
      index = Count();
    }
    f_Items.insert(f_Items.begin() + index, std::make_pair(std::move(s), object));
    return index;
  }
  void Insert(int index, std::string s) { InsertObject(index, std::move(s), nullptr); }
  void InsertObject(int index, std::string s, T *object)
  {
    if (f_Sorted) RaiseStringListSortedError();
    if (index < 0 || index > Count()) RaiseStringListIndexError(index);
    f_Items.insert(f_Items.begin() + index, std::make_pair(std::move(s), object));
  }
  // Removes the entry; its object is freed when the list owns its objects.
  void Delete(int index)
  {
    CheckIndex(index);
    T *object = f_Items[index].second;
    f_Items.erase(f_Items.begin() + index);
    if (f_OwnsObjects) delete object;
  }
  void Clear()
  {
    std::vector<std::pair<std::string, T *>> items;
    items.swap(f_Items);
    if (f_OwnsObjects) {
      for (auto &item : items) delete item.second;
    }
  }

  // Binary search of a sorted list: True and the index of the first equal
  // entry, or False and the insertion index.
  bool Find(std::string_view s, int &index) const
  {
    int lo = 0, hi = Count() - 1;
    bool found = false;
    while (lo <= hi) {
      const int mid = lo + (hi - lo) / 2;
      const int c = Compare(f_Items[mid].first, s);
      if (c < 0) {
        lo = mid + 1;
      } else {
        hi = mid - 1;
        if (c == 0) found = true;
      }
    }
    index = lo;
    return found;
  }
  int IndexOf(std::string_view s) const
  {
    if (f_Sorted) {
      int index;
      return Find(s, index) ? index : -1;
    }
    for (int i = 0; i < Count(); ++i) {
      if (Compare(f_Items[i].first, s) == 0) return i;
    }
    return -1;
  }
  int IndexOfObject(const T *object) const
  {
    for (int i = 0; i < Count(); ++i) {
      if (f_Items[i].second == object) return i;
    }
    return -1;
  }
  void Sort()
  {
    std::stable_sort(f_Items.begin(), f_Items.end(), [this](const auto &a, const auto &b) {
      return Compare(a.first, b.first) < 0;
    });
  }
  int Compare(std::string_view a, std::string_view b) const
  {
    return StringListCompare(a, b, f_CaseSensitive, f_Units);
  }

 protected:
  bool f_Units = false;

 private:
  int CheckIndex(int index) const
  {
    if (index < 0 || index >= Count()) RaiseStringListIndexError(index);
    return index;
  }

  std::vector<std::pair<std::string, T *>> f_Items;
  bool f_Sorted = false;
  bool f_CaseSensitive = false;
  bool f_OwnsObjects = false;
  TDuplicates f_Duplicates = dupIgnore;
};

// A string list whose entries are UTF-16 texts packed as their code units;
// comparisons (and the case-insensitive matching) work on whole units.
template <class T>
class TUnicodeStringList : public TStringList<T> {
 public:
  TUnicodeStringList() { this->f_Units = true; }
};

// The packed form of a text: each UTF-16 unit as two bytes, low byte first.
std::string UnicodeToListKey(std::u16string_view text);
// Back to text; an odd last byte is dropped.
std::u16string ListKeyToUnicode(std::string_view bytes);

template <class T>
int UStrListAdd(TStringList<T> &list, std::u16string_view text)
{
  return list.Add(UnicodeToListKey(text));
}
template <class T>
int UStrListAddObject(TStringList<T> &list, std::u16string_view text, T *object)
{
  return list.AddObject(UnicodeToListKey(text), object);
}
template <class T>
std::u16string UStrListGet(const TStringList<T> &list, int index)
{
  return ListKeyToUnicode(list.Get(index));
}
template <class T>
int UStrListIndexOf(const TStringList<T> &list, std::u16string_view text)
{
  return list.IndexOf(UnicodeToListKey(text));
}
// The list must be sorted.
template <class T>
bool UStrListFind(const TStringList<T> &list, std::u16string_view text, int &index)
{
  return list.Find(UnicodeToListKey(text), index);
}

// ---------------------------------------------------------------------------
// External programs.

// Starts the program with the first count arguments (0 to 13; the rest are
// ignored) and returns without waiting for it. The program and the arguments
// are converted to the system character set; an empty argument is passed as
// a single blank so the positions never shift. The program is found by its
// path or, without a '/', by a search of PATH; it inherits the environment,
// the working directory and the standard descriptors, and starts with default
// signal dispositions and an empty signal mask.
// Result: 0 when started; a system error number (errorText := the system's
// text) when the start failed with one; -1 (errorText := the failure's
// message) when the program cannot be found or no process could be created.
// Never raises.
int32_t ExecuteProgram(std::u16string &errorText, std::u16string_view program, int count,
                       std::u16string_view arg1 = {}, std::u16string_view arg2 = {},
                       std::u16string_view arg3 = {}, std::u16string_view arg4 = {},
                       std::u16string_view arg5 = {}, std::u16string_view arg6 = {},
                       std::u16string_view arg7 = {}, std::u16string_view arg8 = {},
                       std::u16string_view arg9 = {}, std::u16string_view arg10 = {},
                       std::u16string_view arg11 = {}, std::u16string_view arg12 = {},
                       std::u16string_view arg13 = {});

// The string, or " " when it is empty.
std::string ExecArgOrBlank(std::string s);

// "Error of execiting \"<program>\": <message>"
std::u16string FormatExecError(std::u16string_view program, std::u16string_view message);

// Appends a command-line argument for a log line: "" for an empty text, the
// text in double quotes when it holds a blank, otherwise the text itself.
void AppendQuotedArgument(TStringBldU &builder, std::u16string_view text);
