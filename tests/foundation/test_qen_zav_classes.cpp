/*
 * Unit tests for a family of container templates and for an external-program launcher. The
 * containers are a sorted string map with binary and text key modes, a sorted object set, an
 * object list, a sorted Int64 list that allows equal keys, and ANSI and UTF-16 string lists. The
 * launcher tests use this test executable as the child. A static initializer checks
 * QEN_ZAV_DUMP_TO and, when it is set, dumps the child's arguments, signal masks and descriptors
 * and exits before any test runs. The ProgramRunner fixture sets that variable, calls
 * ExecuteProgram, then polls for a ".done" marker that the child writes only after every dump is
 * finished.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "qen_strbld.h"
#include "qen_zav_classes.h"
#include "qen_zav_keys.h"
#include "zav_test_support.h"

namespace {

// Counts its destructions, to see which objects a container frees.
struct TTracked {
  // Freed may be nullptr, in which case destruction is not counted; stack objects that are only
  // used as map values pass nothing.
  explicit TTracked(int id, int *freed = nullptr) : Id(id), Freed(freed) {}
  ~TTracked()
  {
    if (Freed) ++*Freed;
  }
  int Id;
  int *Freed;
};

// Packs w into 8 bytes, least significant first, so Word(1) is byte 1 followed by seven zero
// bytes; binary-mode keys are built from these words.
std::string Word(uint64_t w)
{
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>((w >> (8 * i)) & 0xFF);
  return s;
}

// Copies each UTF-16 unit into a char, keeping only its low byte; used only to print error text in
// failure messages.
std::string Narrow16(std::u16string_view s)
{
  return std::string(s.begin(), s.end());
}

// Reads keys back by index, so comparing the result with a vector checks the map's sort order.
template <class List>
std::vector<std::string> Keys(const List &list)
{
  std::vector<std::string> keys;
  for (int i = 0; i < list.Count(); ++i) keys.push_back(list.Key(i));
  return keys;
}

} // namespace

// ---------------------------------------------------------------------------
// Sorted string map

TEST(SortedStringMap, CapacityRules)
{
  // false selects binary mode, as opposed to the text mode used below; a new map reports capacity
  // 64.
  TZAVSortedAnsiStringList<TTracked> map(false);
  EXPECT_EQ(map.Capacity(), 64);
  TTracked obj(1);
  // Seventy distinct keys all share one object; the map does not require distinct objects.
  for (int i = 0; i < 70; ++i) map.Add(Word(i), &obj);
  EXPECT_EQ(map.Capacity(), 64 + 16 + 4); // grown once on the 65th item

  // Clear shrinks the capacity to 8, not back to the initial 64.
  map.Clear();
  EXPECT_EQ(map.Count(), 0);
  EXPECT_EQ(map.Capacity(), 8);
  EXPECT_EQ(map.FindObject(Word(3)), nullptr);

  // 8 -> 14 -> 21 -> 30
  std::vector<int> capacities;
  // Each expected capacity fits new = old + old/4 + 4 with integer division: 8+2+4=14, 14+3+4=21,
  // 21+5+4=30, and earlier 64+16+4=84.
  for (int i = 0; i < 22; ++i) {
    map.Add(Word(100 + i), &obj);
    capacities.push_back(map.Capacity());
  }
  // After the 8th add the list is exactly full; the 9th add triggers the first growth.
  EXPECT_EQ(capacities[7], 8);
  EXPECT_EQ(capacities[8], 14);
  EXPECT_EQ(capacities[14], 21);
  EXPECT_EQ(capacities[21], 30);

  // A request below Count is clamped to Count, which is 22 here.
  map.SetCapacity(3); // never below Count
  EXPECT_EQ(map.Capacity(), 22);
  map.SetCapacity(100);
  EXPECT_EQ(map.Capacity(), 100);
}

TEST(SortedStringMap, BinaryModeOrdersFirstWordsAsSignedIntegers)
{
  // The first word compares as a signed int64, so 0x8000000000000000 (INT64_MIN) comes first and
  // all-ones (-1) sorts before 0. Later words break ties, and a key that is a prefix of another
  // comes first.
  const std::vector<std::string> sorted = {
      Word(0x8000000000000000ull),
      Word(0xFFFFFFFFFFFFFFFFull), // -1
      Word(0),
      Word(0) + Word(0x8000000000000000ull), // equal first word: then the second
      Word(0) + Word(1),
      Word(1),
      Word(1) + Word(0), // equal common words: the shorter first
      Word(0x7FFFFFFFFFFFFFFFull),
  };
  // A fixed seed makes the 20 shuffled insertion orders reproducible across runs.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string> keys = sorted;
    std::shuffle(keys.begin(), keys.end(), rng);
    TZAVSortedAnsiStringList<TTracked> map(false);
    for (const std::string &k : keys) map.Add(k, nullptr);
    ASSERT_EQ(Keys(map), sorted);
    // IndexOf and FindPos must both report the same sorted index for every key.
    for (int i = 0; i < map.Count(); ++i) {
      EXPECT_EQ(map.IndexOf(sorted[i]), i);
      int pos = -1;
      EXPECT_TRUE(map.FindPos(sorted[i], pos));
      EXPECT_EQ(pos, i);
    }
  }
}

TEST(SortedStringMap, TextModeOrdersKeysLikeTheirBytes)
{
  // The list has an empty key, mixed case, shared prefixes and a key with bytes above 0x7F, which
  // must sort after every ASCII key in unsigned byte order.
  const std::vector<std::string> texts = {
      "zeta", "Alpha",    "alpha",   "alphabet-soup", "al", "", "\xC3\xA9t\xC3\xA9",
      "beta", "alphabet", "alphabex"};
  TZAVSortedAnsiStringList<TTracked> map(true);
  // The reserve keeps emplace_back from reallocating; the map holds pointers to these elements,
  // and a reallocation would leave them dangling.
  std::vector<TTracked> objects;
  objects.reserve(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    objects.emplace_back(static_cast<int>(i));
    map.Add(MakeTextSortKeyBE(texts[i]), &objects.back());
  }
  std::vector<std::string> expected = texts;
  // std::string comparison goes through char_traits<char>, which compares bytes as unsigned char,
  // so this gives the expected byte order.
  std::sort(expected.begin(), expected.end()); // unsigned byte order
  ASSERT_EQ(map.Count(), static_cast<int>(texts.size()));
  // Id indexes back into texts, so the map's Nth object must be the Nth string in byte order.
  for (int i = 0; i < map.Count(); ++i) EXPECT_EQ(texts[map.Object(i)->Id], expected[i]) << i;

  // Find and FindObject work in text mode, the binary-only searches do not.
  int pos = -1;
  EXPECT_TRUE(map.Find(MakeTextSortKeyBE("beta"), pos));
  EXPECT_EQ(texts[map.Object(pos)->Id], "beta");
  // "alpha" is at index 2 in texts, which is why its Id is 2.
  EXPECT_EQ(map.FindObject(MakeTextSortKeyBE("alpha"))->Id, 2);
  EXPECT_EQ(map.FindObject(MakeTextSortKeyBE("gamma")), nullptr);
  // The first attempt calls IndexOf and the second calls FindPos; each must throw the base
  // Exception, and ClassName confirms the exact class rather than a subclass.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      if (attempt == 0) {
        map.IndexOf(MakeTextSortKeyBE("beta"));
      } else {
        map.FindPos(MakeTextSortKeyBE("beta"), pos);
      }
      FAIL() << "no exception";
    } catch (const Exception &e) {
      EXPECT_STREQ(e.what(), "Not allowed in text mode");
      EXPECT_STREQ(e.ClassName(), "Exception");
    }
  }
}

TEST(SortedStringMap, DuplicatesAndInsertionPositions)
{
  TZAVSortedAnsiStringList<TTracked> map(false);
  TTracked a(1), b(2), c(3);
  // Add returns the index at which the key was inserted.
  EXPECT_EQ(map.Add(Word(10), &a), 0);
  EXPECT_EQ(map.Add(Word(30), &c), 1);
  // AddOrGet with a new key inserts it and returns its index: Word(20) lands between 10 and 30, at
  // 1.
  EXPECT_EQ(map.AddOrGet(Word(20), &b), 1);

  // A duplicate Add throws EQenObjectDuplicateString, a subclass of EQenObjectException, and
  // leaves the map unchanged.
  try {
    map.Add(Word(20), &a);
    FAIL() << "no exception";
  } catch (const EQenObjectDuplicateString &e) {
    EXPECT_STREQ(e.what(), "Duplicate string");
    EXPECT_NE(dynamic_cast<const EQenObjectException *>(&e), nullptr);
  }
  EXPECT_EQ(map.Count(), 3);
  EXPECT_EQ(map.FindObject(Word(20)), &b);

  // For an existing key, AddOrGet returns -(index+1) and keeps the old object. Word(30) is at
  // index 2, so the result is -3; the +1 keeps index 0 apart from a fresh insert at 0.
  EXPECT_EQ(map.AddOrGet(Word(30), &a), -(2 + 1));
  EXPECT_EQ(map.FindObject(Word(30)), &c);

  int pos = -1;
  // A failed Find sets pos to the insertion point: 25 goes after 10 and 20, at 2, and InsertAt
  // uses that position directly.
  EXPECT_FALSE(map.Find(Word(25), pos));
  EXPECT_EQ(pos, 2);
  map.InsertAt(pos, Word(25), &a);
  EXPECT_EQ(map.IndexOf(Word(25)), 2);
  EXPECT_FALSE(map.Find(Word(5), pos));
  EXPECT_EQ(pos, 0);
  // A key above every stored key gives Count (4) as its insertion point.
  EXPECT_FALSE(map.Find(Word(99), pos));
  EXPECT_EQ(pos, 4);
  EXPECT_EQ(map.IndexOf(Word(99)), -1);

  // &a is stored at index 0 (Word(10)) and index 2 (Word(25)); IndexOfObject scans from the end,
  // so it returns 2.
  EXPECT_EQ(map.IndexOfObject(&a), 2); // from the end: Word(25), not Word(10)
  map.Delete(2);
  EXPECT_EQ(map.IndexOfObject(&a), 0);
  EXPECT_EQ(map.IndexOfObject(nullptr), -1);
}

TEST(SortedStringMap, ObjectsAreFreedOnlyByFreeObjects)
{
  int freed = 0;
  TTracked *first = nullptr;
  {
    TZAVSortedAnsiStringList<TTracked> map(false);
    for (int i = 0; i < 5; ++i) map.Add(Word(i), new TTracked(i, &freed));
    first = map.Object(0);
    // Delete removes the entry but does not destroy its object; first keeps the pointer so the
    // object can be deleted by hand.
    map.Delete(0); // not freed
    EXPECT_EQ(freed, 0);
    // FreeObjects destroys the four remaining objects and nulls their slots but keeps the keys, so
    // a second call finds only nulls and frees nothing.
    map.FreeObjects();
    EXPECT_EQ(freed, 4);
    EXPECT_EQ(map.Count(), 4);
    EXPECT_EQ(map.Key(0), Word(1));
    EXPECT_EQ(map.Object(0), nullptr);
    map.FreeObjects(); // nothing left to free
    EXPECT_EQ(freed, 4);
  }
  // The map's destructor frees no objects either, so the count is still 4.
  EXPECT_EQ(freed, 4);
  // The one deleted from the map was left to its owner.
  delete first;
  EXPECT_EQ(freed, 5);
}

// ---------------------------------------------------------------------------
// Sorted object set, object list, Int64 list

TEST(SortedObjectSet, SortedByAddressUnique)
{
  std::vector<TTracked> pool;
  // The reserve keeps addresses fixed; since vector elements are contiguous, pool[i] has the i-th
  // lowest address, which is the set's order.
  pool.reserve(10);
  for (int i = 0; i < 10; ++i) pool.emplace_back(i);
  std::vector<TTracked *> order;
  for (auto &t : pool) order.push_back(&t);
  std::shuffle(order.begin(), order.end(), std::mt19937(3));

  // A requested capacity of 4 reports 8, and ten adds grow it once, to 14, by the same step as the
  // string map.
  TZAVSortedObjectList<TTracked> set(4);
  EXPECT_EQ(set.Capacity(), 8);
  for (TTracked *t : order) set.Add(t);
  ASSERT_EQ(set.Count(), 10);
  EXPECT_EQ(set.Capacity(), 14);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(set.Get(i), &pool[i]); // a vector's elements ascend

  // A duplicate Add throws, AddIfAbsent returns -1 without change, and AddOrGet returns -(4+1).
  try {
    set.Add(&pool[4]);
    FAIL() << "no exception";
  } catch (const EQenObjectDuplicateObject &e) {
    EXPECT_STREQ(e.what(), "Duplicate object");
  }
  EXPECT_EQ(set.Count(), 10);
  EXPECT_EQ(set.AddIfAbsent(&pool[4]), -1);
  EXPECT_EQ(set.AddOrGet(&pool[4]), -(4 + 1));
  EXPECT_EQ(set.IndexOf(&pool[7]), 7);

  // Remove returns the index removed, or -1 when the object is absent.
  EXPECT_EQ(set.Remove(&pool[4]), 4);
  EXPECT_EQ(set.Remove(&pool[4]), -1);
  EXPECT_EQ(set.IndexOf(&pool[4]), -1);
  int pos = -1;
  // The failed Find gives the insertion point 4, and AddIfAbsent re-inserts there and returns 4.
  EXPECT_FALSE(set.Find(&pool[4], pos));
  EXPECT_EQ(pos, 4);
  EXPECT_EQ(set.AddIfAbsent(&pool[4]), 4);
}

TEST(ObjectList, InsertionOrderAndSearchFromTheEnd)
{
  // The object list keeps insertion order and accepts the same pointer more than once.
  TZAVObjectList<TTracked> list(0);
  TTracked a(1), b(2), c(3);
  EXPECT_EQ(list.Add(&a), 0);
  EXPECT_EQ(list.Add(&b), 1);
  EXPECT_EQ(list.Add(&a), 2);
  // Inserting at 0 shifts the others, so &a now sits at 1 and 3; IndexOf searches from the end and
  // returns 3.
  list.Insert(0, &c);
  EXPECT_EQ(list.Get(0), &c);
  EXPECT_EQ(list.IndexOf(&a), 3);
  EXPECT_EQ(list.IndexOf(nullptr), -1);
  // Delete(1) removes the first &a, leaving c, b, a.
  list.Delete(1);
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.Get(1), &b);

  for (int i = 0; i < 20; ++i) list.Add(&b);
  EXPECT_GT(list.Capacity(), 8);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Capacity(), 8);
}

TEST(SortedInt64List, EqualKeysAndChangeKey)
{
  // Equal keys are allowed and stay together in ascending order.
  TZAVSortedInt64NotUniqList<TTracked> list(8);
  TTracked a(1), b(2), c(3), d(4);
  list.Add(5, &a);
  list.Add(5, &b);
  list.Add(3, &c);
  list.Add(5, &d);
  ASSERT_EQ(list.Count(), 4);
  EXPECT_EQ(list.Key(0), 3);
  EXPECT_EQ(list.Key(1), 5);
  EXPECT_EQ(list.Key(2), 5);
  EXPECT_EQ(list.Key(3), 5);

  int pos = -1;
  // With three entries keyed 5, Find reports some index holding 5; the test does not pin down
  // which one.
  EXPECT_TRUE(list.Find(5, pos));
  EXPECT_EQ(list.Key(pos), 5);
  // Key 4 is absent, so pos becomes its insertion point, 1, right after key 3.
  EXPECT_FALSE(list.Find(4, pos));
  EXPECT_EQ(pos, 1);

  // ChangeKey finds b's entry, gives it key 1 and re-sorts it to the front while keeping Count at
  // 4.
  list.ChangeKey(1, &b);
  EXPECT_EQ(list.Count(), 4);
  EXPECT_EQ(list.Key(0), 1);
  EXPECT_EQ(list.Object(0), &b);
  EXPECT_EQ(list.IndexOfObject(&b), 0);

  // Signed order; an object not in the list is added by ChangeKey.
  TTracked e(5);
  // e is absent, so ChangeKey adds it with INT64_MIN. Add then gives e a second entry at -1, and
  // the search from the end finds that one, at 1.
  list.ChangeKey(INT64_MIN, &e);
  list.Add(-1, &e);
  EXPECT_EQ(list.Key(0), INT64_MIN);
  EXPECT_EQ(list.Key(1), -1);
  EXPECT_EQ(list.IndexOfObject(&e), 1);

  list.Delete(0);
  EXPECT_EQ(list.Key(0), -1);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Capacity(), 8);
}

// ---------------------------------------------------------------------------
// String lists

TEST(StringList, SortedDuplicatesFollowTheSetting)
{
  // With case-insensitive matching, "alpha" equals "ALPHA". dupIgnore returns the existing index,
  // dupAccept stores a third entry, and dupError throws.
  struct Case {
    TDuplicates dups;
    int countAfter;
    bool raises;
  };
  for (const Case &c :
       {Case{dupIgnore, 2, false}, Case{dupAccept, 3, false}, Case{dupError, 2, true}}) {
    TStringList<TTracked> list;
    list.SetSorted(true);
    list.SetDuplicates(c.dups);
    list.Add("beta");
    // "ALPHA" sorts before "beta", so it goes in at 0.
    EXPECT_EQ(list.Add("ALPHA"), 0);
    if (c.raises) {
      try {
        list.Add("alpha");
        FAIL() << "no exception";
      } catch (const EStringListError &e) {
        EXPECT_STREQ(e.what(), "String list does not allow duplicates");
      }
    } else {
      EXPECT_EQ(list.Add("alpha"), 0);
    }
    EXPECT_EQ(list.Count(), c.countAfter);
    EXPECT_EQ(list.Get(c.countAfter - 1), "beta");
  }
}

TEST(StringList, CaseRulesLookupAndOwnership)
{
  int freed = 0;
  {
    TStringList<TTracked> list;
    // With OwnsObjects set, the list destroys an entry's object on Delete and when the list itself
    // is destroyed.
    list.SetOwnsObjects(true);
    list.AddObject("Server", new TTracked(1, &freed));
    list.AddObject("System", new TTracked(2, &freed));
    // An unsorted list does no duplicate check, so "server" is kept beside "Server".
    list.AddObject("server", new TTracked(3, &freed)); // unsorted: kept
    // Matching ignores case by default, so the first match, index 0, is found.
    EXPECT_EQ(list.IndexOf("SERVER"), 0);
    list.SetCaseSensitive(true);
    EXPECT_EQ(list.IndexOf("server"), 2);
    EXPECT_EQ(list.IndexOf("SERVER"), -1);
    EXPECT_EQ(list.IndexOfObject(list.Objects(1)), 1);

    // Deleting entry 0 destroys object 1.
    list.Delete(0);
    EXPECT_EQ(freed, 1);
    list.Insert(0, "first");
    EXPECT_EQ(list.Get(0), "first");
    EXPECT_EQ(list.Objects(0), nullptr);

    // Out-of-range indexes throw EStringListError, and the message includes the bad index.
    EXPECT_THROW(list.Get(3), EStringListError);
    try {
      list.Delete(-1);
      FAIL() << "no exception";
    } catch (const EStringListError &e) {
      EXPECT_STREQ(e.what(), "List index (-1) out of bounds");
    }
    // Sorting is case-sensitive byte order, so the uppercase "System" comes before the lowercase
    // entries; Insert on a sorted list throws.
    list.SetSorted(true);
    EXPECT_EQ(list.Get(0), "System"); // case-sensitive byte order
    EXPECT_THROW(list.Insert(0, "x"), EStringListError);
  }
  // The destructor frees the two objects still held, bringing the total to 3.
  EXPECT_EQ(freed, 3);
}

TEST(UnicodeStringList, PackedKeys)
{
  // Each UTF-16 unit is stored as two bytes, low byte first; decoding drops an odd trailing byte,
  // and surrogate pairs round-trip as two separate units.
  EXPECT_EQ(UnicodeToListKey(u"Ab"), std::string("\x41\x00\x62\x00", 4));
  EXPECT_EQ(UnicodeToListKey(u"\u20AC"), std::string("\xAC\x20", 2));
  EXPECT_EQ(ListKeyToUnicode(std::string("\x41\x00\x62\x00", 4)), u"Ab");
  EXPECT_EQ(ListKeyToUnicode(std::string("\x41\x00\x62", 3)), u"A"); // odd last byte dropped
  const std::u16string surrogates = u"x\U0001F600";
  EXPECT_EQ(ListKeyToUnicode(UnicodeToListKey(surrogates)), surrogates);
}

TEST(UnicodeStringList, CaseInsensitiveMatchingIsAsciiOverUnits)
{
  TUnicodeStringList<std::u16string> list;
  list.SetOwnsObjects(true);
  UStrListAddObject(list, u"Server", new std::u16string(u"v1"));
  UStrListAdd(list, u"\u0141odz"); // L with stroke
  UStrListAdd(list, u"\u00C9t\u00E9");

  struct Case {
    std::u16string text;
    int index;
  };
  // Case folding applies only to ASCII letters in each unit. U+0141 and U+0161 differ by the same
  // 0x20 as 'A' and 'a', yet they must not match.
  const std::vector<Case> cases = {
      {u"SERVER", 0},         {u"server", 0},     {u"Serve", -1},
      {u"\u0141ODZ", 1},      {u"\u0161odz", -1}, // same low byte as U+0141 with 'a'-'A' apart: no
                                                  // match
      {u"\u00E9T\u00E9", -1},                     // only ASCII letters fold
      {u"\u00C9T\u00E9", 2},
  };
  for (const Case &c : cases) EXPECT_EQ(UStrListIndexOf(list, c.text), c.index);
  EXPECT_EQ(UStrListGet(list, 0), u"Server");
  EXPECT_EQ(*list.Objects(0), u"v1");

  // Sorted form: lookups by binary search with the same rules.
  TUnicodeStringList<std::u16string> sorted;
  sorted.SetSorted(true);
  sorted.SetDuplicates(dupError);
  for (const char16_t *name : {u"Net01", u"Test", u"alpha", u"\u0100x", u"b"})
    UStrListAdd(sorted, name);
  EXPECT_EQ(UStrListGet(sorted, 0), u"alpha");
  EXPECT_EQ(UStrListGet(sorted, 4), u"\u0100x"); // ordered by unit value
  int index = -1;
  EXPECT_TRUE(UStrListFind(sorted, u"TEST", index));
  EXPECT_EQ(UStrListGet(sorted, index), u"Test");
  EXPECT_TRUE(UStrListFind(sorted, u"\u0100X", index));
  EXPECT_EQ(index, 4);
  // "net01" matches "Net01" when case is ignored, so dupError throws.
  EXPECT_THROW(UStrListAdd(sorted, u"net01"), EStringListError);
}

// ---------------------------------------------------------------------------
// External program runner
//
// The test executable is its own child program: started with QEN_ZAV_DUMP_TO
// in its environment, it writes its argument vector, its signal state and its
// open descriptors next to that path and exits before any test runs.

namespace {

// The child's writer: a dump it cannot write ends it with status 3.
void WriteDumpFile(const std::string &path, const std::string &data)
{
  FILE *f = fopen(path.c_str(), "wb");
  // _exit ends the child at once, without running static destructors or exit handlers.
  if (!f) _exit(3);
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
}

// Returns false unless QEN_ZAV_DUMP_TO is set and non-empty; otherwise it writes the dumps and
// never returns.
bool DumpIfAsked()
{
  const char *to = getenv("QEN_ZAV_DUMP_TO");
  if (to == nullptr || *to == '\0') return false;
  const std::string base(to);
  // /proc/self/cmdline holds the arguments, each ending with a NUL.
  WriteDumpFile(base + ".argv", ReadFile("/proc/self/cmdline"));
  std::string signals;
  const std::string status = ReadFile("/proc/self/status");
  size_t pos = 0;
  while (pos < status.size()) {
    size_t eol = status.find('\n', pos);
    if (eol == std::string::npos) eol = status.size();
    const std::string line = status.substr(pos, eol - pos);
    // rfind(prefix, 0) == 0 is a prefix test; only the SigBlk and SigIgn hex mask lines are kept.
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) signals += line + "\n";
    pos = eol + 1;
  }
  WriteDumpFile(base + ".sig", signals);
  std::string fds;
  if (DIR *d = opendir("/proc/self/fd")) {
    // The directory stream's own descriptor shows up in the listing, so it is skipped rather than
    // reported as inherited.
    const int own = dirfd(d);
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] == '.' || atoi(e->d_name) == own) continue;
      fds += std::string(e->d_name) + "\n";
    }
    closedir(d);
  }
  WriteDumpFile(base + ".fds", fds);
  // The marker is written to .tmp and then renamed, and rename within one directory is atomic, so
  // the parent sees .done only after every other dump is complete.
  WriteDumpFile(base + ".tmp", "done");
  rename((base + ".tmp").c_str(), (base + ".done").c_str());
  _exit(0);
}

// This runs during static initialization, before main, so a dump child exits before gtest parses
// arguments or runs any test.
const bool g_Dumped = DumpIfAsked();

std::string SelfPath()
{
  char buf[4096];
  // readlink does not add a NUL, so the returned length bounds the string; on failure the result
  // is empty.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Splits at each NUL, and a final NUL adds no empty part: "a\0\0b\0" gives "a", "", "b".
std::vector<std::string> SplitNul(const std::string &data)
{
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nul = data.find('\0', pos);
    if (nul == std::string::npos) nul = data.size();
    parts.push_back(data.substr(pos, nul - pos));
    pos = nul + 1;
  }
  return parts;
}

class ProgramRunner : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The parent must never be a dump child; the variable is set so that children inherit it.
    ASSERT_FALSE(g_Dumped);
    f_Base = f_Dir + "/dump";
    setenv("QEN_ZAV_DUMP_TO", f_Base.c_str(), 1);
    f_Self = SelfPath();
    ASSERT_FALSE(f_Self.empty());
  }
  void TearDown() override { unsetenv("QEN_ZAV_DUMP_TO"); }

  // Waits (at most 10 s) for the child's dump; its argument vector.
  std::vector<std::string> ChildArgv()
  {
    // 1000 polls of 10 ms bound the wait at about 10 s.
    for (int i = 0; i < 1000; ++i) {
      if (access((f_Base + ".done").c_str(), F_OK) == 0)
        return SplitNul(ReadFile(f_Base + ".argv"));
      usleep(10000);
    }
    ADD_FAILURE() << "the child did not report";
    return {};
  }

  std::u16string Self16() const { return std::u16string(f_Self.begin(), f_Self.end()); }

  // f_Scratch is declared before f_Dir, so it is built first and f_Dir can take its path.
  ScratchDir f_Scratch{"qen_zav_exec"};
  const std::string f_Dir = f_Scratch.Path();
  std::string f_Base, f_Self;
};

} // namespace

TEST_F(ProgramRunner, PassesTheCountedArgumentsBlankForEmpty)
{
  std::u16string error;
  // The count is 3, so "not passed" is ignored; the empty argument arrives as a single blank.
  ASSERT_EQ(ExecuteProgram(error, Self16(), 3, u"a", u"", u"c", u"not passed"), 0)
      << Narrow16(error);
  // argv[0] is the path exactly as passed.
  EXPECT_EQ(ChildArgv(), (std::vector<std::string>{f_Self, "a", " ", "c"}));
}

TEST_F(ProgramRunner, NoArgumentsAndAllThirteen)
{
  std::u16string error;
  ASSERT_EQ(ExecuteProgram(error, Self16(), 0, u"x", u"y"), 0);
  EXPECT_EQ(ChildArgv(), (std::vector<std::string>{f_Self}));

  // Removing .done stops the second wait from seeing the first child's marker.
  unlink((f_Base + ".done").c_str());
  // Quotes, $ and ; reach the child literally, since no shell parses the arguments.
  ASSERT_EQ(ExecuteProgram(error, Self16(), 13, u"1", u"2", u"3", u"4", u"5", u"6", u"7", u"8",
                           u"9", u"10", u"11", u"with blank", u"\"quoted\" $HOME;*"),
            0);
  EXPECT_EQ(ChildArgv(),
            (std::vector<std::string>{f_Self, "1", "2", "3", "4", "5", "6", "7", "8", "9", "10",
                                      "11", "with blank", "\"quoted\" $HOME;*"}));
}

TEST_F(ProgramRunner, ChildStartsWithDefaultSignalsAndNoExtraDescriptors)
{
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  // The parent blocks SIGUSR1 and ignores SIGUSR2 and SIGPIPE; the child's all-zero masks show the
  // launcher resets both.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ignore {
  }, oldUsr2{}, oldPipe{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ignore, &oldUsr2);
  sigaction(SIGPIPE, &ignore, &oldPipe);
  // Without O_CLOEXEC this descriptor would survive exec unless the launcher closes it.
  const int leaked = open("/dev/null", O_RDONLY); // deliberately without O_CLOEXEC

  std::u16string error;
  const int32_t rc = ExecuteProgram(error, Self16(), 0);

  // Parent state is restored before any assertion, so a failed ASSERT cannot leave it changed.
  close(leaked);
  sigaction(SIGPIPE, &oldPipe, nullptr);
  sigaction(SIGUSR2, &oldUsr2, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  ASSERT_EQ(rc, 0);
  // Called only to wait for the dump; the argument vector is not checked here.
  ChildArgv();
  EXPECT_EQ(ReadFile(f_Base + ".sig"), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  std::vector<std::string> fds;
  std::string list = ReadFile(f_Base + ".fds");
  for (size_t pos = 0; pos < list.size();) {
    const size_t eol = list.find('\n', pos);
    fds.push_back(list.substr(pos, eol - pos));
    pos = eol + 1;
  }
  std::sort(fds.begin(), fds.end());
  // Only the standard descriptors (those the test runner gave us) reach the child.
  for (const std::string &fd : fds)
    EXPECT_LT(atoi(fd.c_str()), 3) << "descriptor " << fd << " inherited";
}

TEST_F(ProgramRunner, FindsABareNameThroughPath)
{
  // A symlink to this executable is reached only through PATH, whose nonexistent first entry must
  // be skipped; argv[0] stays the bare name.
  ASSERT_EQ(symlink(f_Self.c_str(), (f_Dir + "/zavdumper").c_str()), 0);
  const char *oldPath = getenv("PATH");
  const std::string saved = oldPath ? oldPath : "";
  setenv("PATH", ("/nonexistent-dir:" + f_Dir).c_str(), 1);
  std::u16string error;
  const int32_t rc = ExecuteProgram(error, u"zavdumper", 1, u"arg");
  const int32_t missing = ExecuteProgram(error, u"zavdumper-not-there", 0);
  // PATH is restored before the assertions for the same reason.
  setenv("PATH", saved.c_str(), 1);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(ChildArgv(), (std::vector<std::string>{"zavdumper", "arg"}));
  EXPECT_EQ(missing, -1);
}

TEST_F(ProgramRunner, FailuresComeBackAsResults)
{
  // A path that does not exist: -1 and a message, at once.
  std::u16string error;
  const auto start = std::chrono::steady_clock::now();
  // A missing path fails at once with -1 and the ENOENT message; an empty name also gives -1.
  EXPECT_EQ(ExecuteProgram(error, u"/nonexistent/zav-hook", 2, u"a", u"b"), -1);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(error, SysErrorMessageU(ENOENT));
  error.clear();
  EXPECT_EQ(ExecuteProgram(error, u"", 0), -1);
  EXPECT_FALSE(error.empty());

  // A file that is not executable: the system's error number and text.
  const std::string plain = f_Dir + "/plain.sh";
  WriteFile(plain, "#!/bin/sh\nexit 0\n");
  // Mode 0600 has no execute bit, so the result is the system error EACCES itself, not -1.
  chmod(plain.c_str(), 0600);
  error.clear();
  EXPECT_EQ(ExecuteProgram(error, std::u16string(plain.begin(), plain.end()), 0), EACCES);
  EXPECT_EQ(error, SysErrorMessageU(EACCES));
  // Neither failure may be slow, and no child may have run the dump.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_NE(access((f_Base + ".done").c_str(), F_OK), 0);
}

TEST_F(ProgramRunner, DoesNotWaitForTheProgram)
{
  // The child here is sleep, not this executable, so no dump is expected.
  unsetenv("QEN_ZAV_DUMP_TO");
  // The program inherits the standard descriptors: give it /dev/null, so that
  // nothing waits for it to close ours.
  const int savedOut = fcntl(1, F_DUPFD_CLOEXEC, 3);
  const int savedErr = fcntl(2, F_DUPFD_CLOEXEC, 3);
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_TRUE(savedOut >= 0 && savedErr >= 0 && devNull >= 0);
  dup2(devNull, 1);
  dup2(devNull, 2);
  std::u16string error;
  const auto start = std::chrono::steady_clock::now();
  // sleep runs for 3 s, so returning within 1 s shows the launcher does not wait for the program.
  const int32_t rc = ExecuteProgram(error, u"sleep", 1, u"3");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  dup2(savedOut, 1);
  dup2(savedErr, 2);
  close(savedOut);
  close(savedErr);
  close(devNull);
  ASSERT_EQ(rc, 0) << Narrow16(error);
  EXPECT_LT(elapsed, std::chrono::seconds(1));
}

TEST(ProgramRunnerTexts, QuotingAndMessages)
{
  struct Case {
    std::u16string text, logged;
  };
  // Empty text and text with a space get wrapped in double quotes; a tab does not trigger quoting,
  // and inner quotes are not escaped.
  const std::vector<Case> cases = {
      {u"abc", u"abc"}, {u"a b", u"\"a b\""}, {u"abc ", u"\"abc \""},
      {u"", u"\"\""},   {u"a\tb", u"a\tb"},   {u"say \"hi\"", u"\"say \"hi\"\""},
  };
  for (const Case &c : cases) {
    TStringBldU b;
    StringBldUInit(b, 0);
    StringBldUAddString(b, u"x=");
    AppendQuotedArgument(b, c.text);
    EXPECT_EQ(StringBldUToString(b), u"x=" + c.logged);
  }
  EXPECT_EQ(FormatExecError(u"/usr/bin/hook", u"No such file"),
            u"Error of execiting \"/usr/bin/hook\": No such file");
  // An empty argument becomes a single blank, matching what the first runner test saw in the
  // child.
  EXPECT_EQ(ExecArgOrBlank(""), " ");
  EXPECT_EQ(ExecArgOrBlank("a"), "a");
}
