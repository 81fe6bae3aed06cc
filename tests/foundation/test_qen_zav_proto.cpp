/*
 * Unit tests for qen_zav_proto.h. Client ids are 24 Base64 characters made from the MD5 digest of
 * an address, with two check characters at the end. Tag lines of the form <NAME>value</NAME> parse
 * into items that point into the input. In the hex length form, values up to 127 take two hex
 * digits and larger ones take a count byte and then that many bytes. Tagged records are one tag
 * character followed by such a field. Writers are checked against the matching parsers.
 * TGuardedArea puts each input right against an inaccessible page, so any read past the given
 * length faults. Each test builds its own buffers.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "qen_zav_proto.h"

namespace {

// Writes the high nibble first in lower case, matching the expected MD5 text.
std::string Hex16(const uint8_t (&d)[16])
{
  static const char digits[] = "0123456789abcdef";
  std::string r;
  for (uint8_t b : d) {
    r.push_back(digits[b >> 4]);
    r.push_back(digits[b & 15]);
  }
  return r;
}

// The first character goes in the low byte; this is the form the two-letter tag writers take, so
// Tag2('S','T') writes <ST>.
constexpr uint16_t Tag2(char a, char b) { return uint16_t(uint8_t(a) | (uint8_t(b) << 8)); }

// Places bytes so that the last one is followed by an inaccessible page: a
// routine that reads one byte past the end of its input crashes the test.
class TGuardedArea {
 public:
  // Maps two read-write pages and removes all access to the second, so the last byte of the first
  // page is the end of readable memory.
  TGuardedArea()
  {
    f_Page = size_t(sysconf(_SC_PAGESIZE));
    void *m = mmap(nullptr, 2 * f_Page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::runtime_error("mmap");
    f_Mem = static_cast<char *>(m);
    mprotect(f_Mem + f_Page, f_Page, PROT_NONE);
  }
  ~TGuardedArea() { munmap(f_Mem, 2 * f_Page); }
  TGuardedArea(const TGuardedArea &) = delete;
  TGuardedArea &operator=(const TGuardedArea &) = delete;

  char *Place(std::string_view s)
  {
    // s must fit in one page. Each call overwrites the same area, and no NUL is added, so a
    // routine that looks for a terminator reads into the guard page.
    char *p = f_Mem + f_Page - s.size();
    std::memcpy(p, s.data(), s.size());
    return p;
  }

 private:
  size_t f_Page = 0;
  char *f_Mem = nullptr;
};

} // namespace

// ===================================================================
// Client ID
// ===================================================================

// Expected values were computed independently (MD5 and Base64 of a
// reference library, the check CRC by a separate implementation).
TEST(ClientId, KnownAddresses)
{
  // Each address maps to an id and to the MD5 of its bytes. An empty address, an embedded NUL and
  // bytes above 0x7F are all hashed as given.
  struct Case {
    std::string address;
    std::string id;
    std::string md5;
  } cases[] = {
      {"abc", "kAFQmDzST7DWlj99KOF/cg/9", "900150983cd24fb0d6963f7d28e17f72"},
      {"", "1B2M2Y8AsgTpgAmY7PhCfgR5", "d41d8cd98f00b204e9800998ecf8427e"},
      {"test@example.com", "VVAvQNyLfHaYgLEIdKvJ0AaI", "55502f40dc8b7c769880b10874abc9d0"},
      // No case folding: the bytes are hashed as given.
      {"John.Doe@Example.ORG", "jk5Y8nxmNW+/awG6yWtcEAfP", "8e4e58f27c66356fbf6b01bac96b5c10"},
      {"\xE9l\xE8ve@x.fr", "TqV3QFogyYH//726xPC+tQvq", "4ea577405a20c981ffffbdbac4f0beb5"},
      {std::string("a\0b", 3), "cDUPYCe843E/a3ZHMIQwmww/", "70350f6027bce3713f6b76473084309b"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ZAVSourceIdFromString(c.address), c.id);
    // The string form, the pointer-and-length form and the form that also returns the digest must
    // all agree.
    EXPECT_EQ(ZAVSourceIdFromData(c.address.data(), int32_t(c.address.size())), c.id);
    uint8_t digest[16];
    EXPECT_EQ(ZAVSourceIdFromStringEx(c.address, digest), c.id);
    EXPECT_EQ(Hex16(digest), c.md5);
    EXPECT_TRUE(ZAVSourceIdIsValid(c.id)) << c.id;
  }
  // A null pointer with length 0 gives the same id as the empty address.
  EXPECT_EQ(ZAVSourceIdFromData(nullptr, 0), "1B2M2Y8AsgTpgAmY7PhCfgR5");
}

TEST(ClientId, ValidationChecksLengthAndBothCheckCharacters)
{
  // The Base64 alphabet; every character other than the current one must be refused at either
  // check position.
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string id = "kAFQmDzST7DWlj99KOF/cg/9";
  for (int pos : {22, 23}) {
    for (int k = 0; k < 64; ++k) {
      std::string bad = id;
      // Putting back the character already there would leave the id valid, so it is skipped.
      if (bad[size_t(pos)] == alphabet[k]) continue;
      bad[size_t(pos)] = alphabet[k];
      EXPECT_FALSE(ZAVSourceIdIsValid(bad)) << bad;
      EXPECT_FALSE(ZAVSourceIdIsValidBuf(bad.data(), 24)) << bad;
    }
  }
  // Changes within the first 22 characters are caught through the check characters.
  EXPECT_FALSE(ZAVSourceIdIsValid("AAFQmDzST7DWlj99KOF/cg/9"));
  EXPECT_FALSE(ZAVSourceIdIsValid("kAFQmDzST7DWlj99KOF+cg/9"));
  // Only the CRC is checked: this chance collision passes.
  EXPECT_TRUE(ZAVSourceIdIsValid("kAFQmDzST7tWlj99KOF/cg/9"));
  // The length must be exactly 24, both for strings and for buffers.
  EXPECT_FALSE(ZAVSourceIdIsValid(id.substr(0, 23)));
  EXPECT_FALSE(ZAVSourceIdIsValid(id + "A"));
  EXPECT_FALSE(ZAVSourceIdIsValid(""));
  EXPECT_TRUE(ZAVSourceIdIsValidBuf(id.data(), 24));
  EXPECT_FALSE(ZAVSourceIdIsValidBuf(id.data(), 23));
  EXPECT_FALSE(ZAVSourceIdIsValidBuf((id + "9").data(), 25));
  // A null buffer is refused.
  EXPECT_FALSE(ZAVSourceIdIsValidBuf(nullptr, 24));
}

TEST(ClientId, AddCheckUsesTheFirst22Characters)
{
  // Only the first 22 characters are used, so '==' padding or any further text is dropped before
  // the two check characters are added.
  EXPECT_EQ(ZAVSourceIdAddCheck("kAFQmDzST7DWlj99KOF/cg"), "kAFQmDzST7DWlj99KOF/cg/9");
  EXPECT_EQ(ZAVSourceIdAddCheck("kAFQmDzST7DWlj99KOF/cg=="), "kAFQmDzST7DWlj99KOF/cg/9");
  EXPECT_EQ(ZAVSourceIdAddCheck("0123456789abcdefghijklmnopqrst"), "0123456789abcdefghijklbx");
  try {
    // 21 characters are too few and throw.
    ZAVSourceIdAddCheck("0123456789abcdefghijk");
    FAIL() << "no exception";
  } catch (const Exception &e) {
    EXPECT_EQ(e.Message(), u"Invalid source id length");
  }
}

TEST(ClientId, Brackets)
{
  const std::string s = "a[b]c+d/";
  // The search stays within the given length, and the first byte alone holds no bracket.
  EXPECT_TRUE(ZAVSourceIdHasBrackets(s.data(), int32_t(s.size())));
  EXPECT_FALSE(ZAVSourceIdHasBrackets(s.data(), 1));
  EXPECT_FALSE(ZAVSourceIdHasBrackets(s.data(), 0));
  std::string t = s;
  // Only the first 3 bytes are rewritten, so '[' becomes '+' while the ']' at index 3 stays; the
  // full-length call then turns it into '/'.
  ZAVSourceIdUnbracket(t.data(), 3);
  EXPECT_EQ(t, "a+b]c+d/");
  ZAVSourceIdUnbracket(t.data(), int32_t(t.size()));
  EXPECT_EQ(t, "a+b/c+d/");
}

TEST(ClientId, NormalizeForms)
{
  const std::string full = "kAFQmDzST7DWlj99KOF/cg/9";
  // Accepted forms are 22 characters, 22 plus '==', either of these with ']' in place of '/', and
  // a valid 24-character id. A full id with a wrong check is refused unchanged, but in bracket
  // form the check is recomputed. Any other length fails and leaves the string as it was.
  struct Case {
    std::string input;
    bool result;
    std::string output; // the string after the call
    bool changed;
  } cases[] = {
      {"kAFQmDzST7DWlj99KOF/cg", true, full, true},
      {"kAFQmDzST7DWlj99KOF]cg", true, full, true},
      {"kAFQmDzST7DWlj99KOF/cg==", true, full, true},
      {"kAFQmDzST7DWlj99KOF]cg==", true, full, true},
      {"kAFQmDzST7DWlj99KOF]cg]9", true, full, true},
      {full, true, full, false},
      {"kAFQmDzST7DWlj99KOF/cg/8", false, "kAFQmDzST7DWlj99KOF/cg/8", false},
      // Bracket form: the check is recomputed whatever stood there.
      {"kAFQmDzST7DWlj99KOF]cg]8", true, full, true},
      {"kAFQmDzST7DWlj99KOF]cg[[", true, full, true},
      {"", false, "", false},
      {"kAFQmDzST7DWlj99KOF/cg/", false, "kAFQmDzST7DWlj99KOF/cg/", false},
      {"kAFQmDzST7DWlj99KOF/cg/9A", false, "kAFQmDzST7DWlj99KOF/cg/9A", false},
      {"kAFQmDzST7DWlj99KOF/c", false, "kAFQmDzST7DWlj99KOF/c", false},
  };
  for (const auto &c : cases) {
    std::string id = c.input;
    bool changed = false;
    EXPECT_EQ(ZAVSourceIdNormalize(id, changed), c.result) << c.input;
    EXPECT_EQ(id, c.output) << c.input;
    EXPECT_EQ(changed, c.changed) << c.input;
  }
  // Changed is only ever set, never cleared.
  std::string id = full;
  bool changed = true;
  EXPECT_TRUE(ZAVSourceIdNormalize(id, changed));
  EXPECT_TRUE(changed);
  // 'bad' fails on length and leaves changed as it was.
  id = "bad";
  EXPECT_FALSE(ZAVSourceIdNormalize(id, changed));
  EXPECT_TRUE(changed);
}

// ===================================================================
// Tag lines
// ===================================================================

namespace {

// One ParseResults row: flags and capacity to pass in, the expected return, the stored items, and
// the duplicate index, which stays -1 when there is none.
struct TTagCase {
  std::string line;
  uint32_t flags;
  int32_t capacity;
  int32_t result;
  std::vector<std::pair<std::string, std::string>> items; // stored items
  int32_t dupIndex = -1;
};

// Copies the name and value of the first Count items into strings for comparison.
std::vector<std::pair<std::string, std::string>> StoredItems(const TZAVTagsParseRec &r)
{
  std::vector<std::pair<std::string, std::string>> v;
  for (int32_t i = 0; i < r.Count; ++i)
    v.emplace_back(std::string(r.Items[i].NamePtr, size_t(r.Items[i].NameLen)),
                   std::string(r.Items[i].ValuePtr, size_t(r.Items[i].ValueLen)));
  return v;
}

// items and rec are reset before each parse so nothing from an earlier case remains. line is
// non-const because some flags rewrite it.
int32_t ParseLine(std::string &line, uint32_t flags, int32_t capacity, std::vector<TZAVTagItem> &items,
                  TZAVTagsParseRec &rec)
{
  items.assign(size_t(capacity), TZAVTagItem{});
  rec = TZAVTagsParseRec{};
  rec.Items = items.data();
  rec.Input = line.data();
  rec.InputLen = int32_t(line.size());
  rec.Flags = flags;
  rec.Capacity = capacity;
  // Preset to -1, so a parse that finds no duplicate is expected to leave it there.
  rec.DupIndex = -1;
  return ZAVTagsParse(rec);
}

} // namespace

TEST(TagLines, ParseResults)
{
  using V = std::vector<std::pair<std::string, std::string>>;
  // A result is the item count, 0 for none, -1 for malformed, -2 for a bad control byte or NUL and
  // -3 for a duplicate name. A value runs to the first closing tag of its own name, so other tags
  // inside it stay part of the value. Only spaces and tabs may stand between items. Items before
  // an error stay stored. With flags 5 a repeated name gives -3, while flags 1 accepts it. Flags 5
  // and 3 refuse control bytes, flags 0 lets them pass, and flags 2 turns them into spaces.
  const TTagCase cases[] = {
      {"<ID>abc</ID>", 5, 8, 1, V{{"ID", "abc"}}},
      {" \t<A>1</A> \t <B>2</B>\t ", 5, 8, 2, V{{"A", "1"}, {"B", "2"}}},
      {"<A>1</A><B>2</B>", 5, 8, 2, V{{"A", "1"}, {"B", "2"}}},
      {"<A></A>", 5, 8, 1, V{{"A", ""}}},
      {"<A>1</A><B>2</B><C>3</C>", 5, 3, 3, V{{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      // Items beyond the capacity are parsed but neither stored nor counted.
      {"<A>1</A><B>2</B><C>3</C>", 5, 2, 2, V{{"A", "1"}, {"B", "2"}}},
      {"<A>1</A><B>2</B><C>3</C>", 5, 0, 0, V{}},
      {"<A>1</A><B>2</B><C", 5, 2, -1, V{{"A", "1"}, {"B", "2"}}},
      // Duplicates.
      {"<A>1</A><A>2</A>", 5, 8, -3, V{{"A", "1"}}, 0},
      {"<A>1</A><A>2</A>", 1, 8, 2, V{{"A", "1"}, {"A", "2"}}},
      {"<X>0</X><A>1</A><B>2</B><A>3</A>", 5, 8, -3, V{{"X", "0"}, {"A", "1"}, {"B", "2"}}, 1},
      {"<A>1</A><AB>2</AB>", 5, 8, 2, V{{"A", "1"}, {"AB", "2"}}},
      // A dropped item takes no part in the duplicate test.
      {"<A>1</A><B>2</B><B>3</B>", 5, 1, 1, V{{"A", "1"}}},
      // The first closing tag of the item's own name ends the value.
      {"<A>x</B></A>", 5, 8, 1, V{{"A", "x</B>"}}},
      {"<A><B>1</B></A>", 5, 8, 1, V{{"A", "<B>1</B>"}}},
      {"<A>1<</A>", 5, 8, 1, V{{"A", "1<"}}},
      {"<A>>1/</A>", 5, 8, 1, V{{"A", ">1/"}}},
      {"<A>x</a>", 5, 8, -1, V{}},
      {"<A>x</A >", 5, 8, -1, V{}},
      {"<LONGNAME1234>v</LONGNAME1234>", 5, 8, 1, V{{"LONGNAME1234", "v"}}},
      {"<\xE9\xFF>\x80\xFF</\xE9\xFF>", 5, 8, 1, V{{"\xE9\xFF", "\x80\xFF"}}},
      // Control bytes.
      {"<A>a\rb</A>", 5, 8, -2, V{}},
      {"<A>a\tb</A>", 5, 8, 1, V{{"A", "a\tb"}}},
      {"\x01<A>1</A>", 5, 8, -2, V{}},
      {"<A>1</A>\x7F", 5, 8, -1, V{{"A", "1"}}},
      {"<A\x01>1</A\x01>", 5, 8, -2, V{}},
      {"<A\x01>1</A\x01>", 0, 8, -1, V{}},
      {"\x01<A>a\x02" "b</A>\x03", 0, 8, 1, V{{"A", "a\x02" "b"}}},
      {"<A>a\x02" "b</A>", 2, 8, 1, V{{"A", "a b"}}},
      {"<A>a\x02" "b</A>", 3, 8, -2, V{}},
      {std::string("<A>a\0b</A>", 10), 5, 8, -2, V{}},
      // Malformed.
      {"x<A>1</A>", 5, 8, -1, V{}},
      {"<A B>1</A B>", 5, 8, -1, V{}},
      {"<A\tB>1</A\tB>", 5, 8, -1, V{}},
      {"<>1</>", 5, 8, -1, V{}},
      {"<A/>1</A/>", 5, 8, -1, V{}},
      {"<<A>1</A>", 5, 8, -1, V{}},
      {"<AB>12345", 5, 8, -1, V{}},
      {"<ABCDEFG", 5, 8, -1, V{}},
      {"<A>", 5, 8, -1, V{}},
      {"<A>1</A", 5, 8, -1, V{}},
      {"<A>1</A>x", 5, 8, -1, V{{"A", "1"}}},
      {"<A>1</A></A>", 5, 8, -1, V{{"A", "1"}}},
      // Nothing.
      {"", 5, 8, 0, V{}},
      {" \t  ", 5, 8, 0, V{}},
  };
  for (const auto &c : cases) {
    std::string line = c.line;
    std::vector<TZAVTagItem> items;
    TZAVTagsParseRec rec;
    EXPECT_EQ(ParseLine(line, c.flags, c.capacity, items, rec), c.result) << c.line;
    EXPECT_EQ(StoredItems(rec), c.items) << c.line;
    EXPECT_EQ(rec.DupIndex, c.dupIndex) << c.line;
  }
}

TEST(TagLines, OnlyFlag2WritesIntoTheInput)
{
  std::string line = "<A>a\x02" "b\x1F</A>";
  std::vector<TZAVTagItem> items;
  TZAVTagsParseRec rec;
  EXPECT_EQ(ParseLine(line, 2, 4, items, rec), 1);
  // Under flags 2 both \x02 and \x1F in the value become spaces in the caller's string.
  EXPECT_EQ(line, "<A>a b </A>");
  line = "<A>a\x02" "b</A>";
  EXPECT_EQ(ParseLine(line, 0, 4, items, rec), 1);
  EXPECT_EQ(line, "<A>a\x02" "b</A>");
  // Flags 5 refuses the same bytes and must leave the string untouched.
  EXPECT_EQ(ParseLine(line, 5, 4, items, rec), -2);
  EXPECT_EQ(line, "<A>a\x02" "b</A>");
}

TEST(TagLines, ItemsPointIntoTheInput)
{
  std::string line = "<ID>1</ID><ID2>2</ID2>";
  std::vector<TZAVTagItem> items;
  TZAVTagsParseRec rec;
  ASSERT_EQ(ParseLine(line, 5, 8, items, rec), 2);
  // The name starts right after '<' and the value right after '<ID>', both inside the line.
  EXPECT_EQ(items[0].NamePtr, line.data() + 1);
  EXPECT_EQ(items[0].ValuePtr, line.data() + 4);
  // The lookup compares name bytes and length exactly, so a case change, a prefix or a longer name
  // finds nothing.
  EXPECT_EQ(ZAVTagsFind(rec, "ID", 2), &items[0]);
  EXPECT_EQ(ZAVTagsFind(rec, "ID2", 3), &items[1]);
  EXPECT_EQ(ZAVTagsFind(rec, "id", 2), nullptr);
  EXPECT_EQ(ZAVTagsFind(rec, "I", 1), nullptr);
  EXPECT_EQ(ZAVTagsFind(rec, "ID22", 4), nullptr);
}

TEST(TagLines, NeverReadsPastTheInput)
{
  // Every prefix of these lines is parsed at the very end of readable memory.
  const std::string lines[] = {
      "<ID>abc</ID> <CT>x</CT>\t<LONGNAME1234>v</LONGNAME1234>",
      "<A>x</B></A><A>1<</A>",
      "<A>1</A><A>2</A>",
      "<A>a\x02" "b</A>\x01",
  };
  TGuardedArea area;
  for (const auto &full : lines) {
    for (size_t n = 0; n <= full.size(); ++n) {
      for (uint32_t flags : {0u, 1u, 2u, 5u}) {
        // Each prefix is copied again so that its last byte sits right before the guard page.
        char *p = area.Place(full.substr(0, n));
        TZAVTagItem items[4];
        TZAVTagsParseRec rec;
        rec.Items = items;
        rec.Input = p;
        rec.InputLen = int32_t(n);
        rec.Flags = flags;
        rec.Capacity = 4;
        const int32_t r = ZAVTagsParse(rec);
        // Whatever the prefix and flags, the result stays between -3 and the capacity of 4.
        EXPECT_GE(r, -3);
        EXPECT_LE(r, 4);
      }
    }
  }
}

TEST(TagLines, ErrorTexts)
{
  EXPECT_EQ(ZAVTagsErrorText(0), u"No any tags");
  EXPECT_EQ(ZAVTagsErrorText(-1), u"Invalid format");
  EXPECT_EQ(ZAVTagsErrorText(-2), u"Invalid characters");
  EXPECT_EQ(ZAVTagsErrorText(-3), u"Duplicate tags");
  // -4 has its own text. -5 and INT32_MIN fall to the generic text.
  EXPECT_EQ(ZAVTagsErrorText(-4), u"Too many tags");
  EXPECT_EQ(ZAVTagsErrorText(-5), u"Parse unknown error");
  EXPECT_EQ(ZAVTagsErrorText(INT32_MIN), u"Parse unknown error");
}

TEST(TagLines, ValueTrim)
{
  // Control bytes and spaces are cut from both ends, but high bytes such as 0xA0 stay. The value
  // pointer moves forward and the length shrinks.
  struct Case {
    std::string value;
    std::string trimmed;
  } cases[] = {
      {" x y ", "x y"}, {"   ", ""}, {"\x01x\t\r", "x"}, {"x", "x"}, {"", ""},
      {"\xA0x\xA0", "\xA0x\xA0"}, // high bytes are not blanks
  };
  for (const auto &c : cases) {
    std::string v = c.value;
    TZAVTagItem it;
    it.ValuePtr = v.data();
    it.ValueLen = int32_t(v.size());
    EXPECT_EQ(ZAVTagValueTrim(it), int32_t(c.trimmed.size()));
    EXPECT_EQ(std::string(it.ValuePtr, size_t(it.ValueLen)), c.trimmed);
  }
  TZAVTagItem neg;
  // A negative length is set to 0 and 0 is returned.
  neg.ValueLen = -3;
  EXPECT_EQ(ZAVTagValueTrim(neg), 0);
  EXPECT_EQ(neg.ValueLen, 0);
}

TEST(TagLines, WritersProduceWhatTheParserReads)
{
  char buf[64];
  char *const end = buf + sizeof buf;
  char *p = BufPutTagChar(buf, end, Tag2('S', 'T'), '1');
  // '<ST>1</ST>' is 10 bytes, and each writer returns the position just past what it wrote.
  EXPECT_EQ(p, buf + 10);
  EXPECT_EQ(std::string(buf, p), "<ST>1</ST>");
  p = BufPutTag1Char(buf, end, 'M', 'x');
  EXPECT_EQ(std::string(buf, p), "<M>x</M>");
  // A negative length writes an empty value instead of failing.
  p = BufPutTagBytes(buf, end, Tag2('N', 'N'), "abc", -1);
  EXPECT_EQ(std::string(buf, p), "<NN></NN>");
  p = BufPutTagString(buf, end, Tag2('C', 'T'), "Some City");
  EXPECT_EQ(std::string(buf, p), "<CT>Some City</CT>");

  // Item copied from one parsed line into a new one.
  std::string line = "<ID>x</B>y</ID>";
  std::vector<TZAVTagItem> items;
  TZAVTagsParseRec rec;
  // The '</B>' inside the value does not close ID, so there is one item.
  ASSERT_EQ(ParseLine(line, 5, 2, items, rec), 1);
  // Each writer starts where the previous one ended, so the calls chain.
  p = BufPutTagItem(buf, end, Tag2('I', 'D'), items[0]);
  p = BufPutTag1Char(p, end, 'Z', '9');
  std::string out(buf, p);
  EXPECT_EQ(out, "<ID>x</B>y</ID><Z>9</Z>");
  ASSERT_EQ(ParseLine(out, 5, 4, items, rec), 2);
  // Reparsing the output gives the same value, including the embedded '</B>'.
  EXPECT_EQ(std::string(items[0].ValuePtr, size_t(items[0].ValueLen)), "x</B>y");
}

TEST(TagLines, WritersCheckTheirRoom)
{
  char buf[16];
  std::memset(buf, '#', sizeof buf);
  // Exactly the room needed works; one byte less raises and writes nothing.
  EXPECT_EQ(BufPutTagBytes(buf, buf + 12, Tag2('A', 'B'), "xyz", 3), buf + 12);
  std::memset(buf, '#', sizeof buf);
  try {
    // 11 bytes are short of the 12 needed; the call throws, and buf[0] is still '#', so nothing
    // was written.
    BufPutTagBytes(buf, buf + 11, Tag2('A', 'B'), "xyz", 3);
    FAIL() << "no exception";
  } catch (const Exception &e) {
    EXPECT_EQ(e.Message(), u"Buffer too small");
  }
  EXPECT_EQ(buf[0], '#');
  // A tag takes twice its name length plus 5 bytes, plus the value: 10 bytes against 9, 8 bytes
  // against 7, and 17 bytes against 16.
  EXPECT_THROW(BufPutTagChar(buf, buf + 9, Tag2('A', 'B'), 'c'), Exception);
  EXPECT_THROW(BufPutTag1Char(buf, buf + 7, 'A', 'c'), Exception);
  EXPECT_THROW(BufPutTagString(buf, buf + 16, Tag2('A', 'B'), "12345678"), Exception);
  EXPECT_EQ(BufPutTag1Char(buf, buf + 8, 'A', 'c'), buf + 8);
  EXPECT_EQ(buf[0], '<');
}

// ===================================================================
// Hex-length numbers and fields
// ===================================================================

namespace {

struct TNumberCase {
  uint32_t value;
  const char *text;
};

// Values up to 127 are two hex digits. Larger values start with 8n, where n is the count of
// following bytes from 1 to 4, and then those bytes in big-endian hex: 300 is 82 then 012C.
const TNumberCase kNumbers[] = {
    {0, "00"},
    {5, "05"},
    {127, "7F"},
    {128, "8180"},
    {200, "81C8"},
    {255, "81FF"},
    {256, "820100"},
    {300, "82012C"},
    {65535, "82FFFF"},
    {65536, "83010000"},
    {70000, "83011170"},
    {16777215, "83FFFFFF"},
    {16777216, "8401000000"},
    {2147483647, "847FFFFFFF"},
    {2147483648u, "8480000000"},
    {4294967295u, "84FFFFFFFF"},
};

// Only the letters A to F are lowered, so the readers are checked on both cases.
std::string Lower(std::string s)
{
  for (char &c : s)
    if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
  return s;
}

} // namespace

TEST(HexBer, NumberWritersAtEveryBoundary)
{
  for (const auto &c : kNumbers) {
    EXPECT_EQ(HexBerPutNumber(c.value), c.text);
    char buf[10];
    // The int32_t writers are tried only on values that fit in int32_t.
    if (c.value <= uint32_t(INT32_MAX)) {
      EXPECT_EQ(HexBerPutInt(int32_t(c.value)), c.text);
      EXPECT_EQ(HexBerPutNumberOrEmpty(int32_t(c.value)), c.text);
      char *p = BufPutHexBerNumber(buf, buf + sizeof buf, int32_t(c.value));
      EXPECT_EQ(std::string(buf, p), c.text);
    }
  }
  // A negative value writes '00' through HexBerPutInt but nothing through HexBerPutNumberOrEmpty.
  EXPECT_EQ(HexBerPutInt(-5), "00");
  EXPECT_EQ(HexBerPutInt(INT32_MIN), "00");
  EXPECT_EQ(HexBerPutNumberOrEmpty(-5), "");
  char buf[4];
  // A negative number writes nothing, so even an empty buffer is enough.
  EXPECT_EQ(BufPutHexBerNumber(buf, buf, -1), buf);
  EXPECT_EQ(BufPutHexBerNumber(buf, buf + 4, 200), buf + 4);
  // 200 needs 4 characters, so room for 3 throws.
  EXPECT_THROW(BufPutHexBerNumber(buf, buf + 3, 200), Exception);
}

TEST(HexBer, NumberReadersAtEveryBoundaryAndOnTruncatedInput)
{
  for (const auto &c : kNumbers) {
    for (const std::string &text : {std::string(c.text), Lower(c.text)}) {
      // The 'zz' after the number checks that the reader stops at the number's end and leaves
      // those 2 bytes counted.
      const std::string input = text + "zz";
      const char *cur = input.data();
      int32_t remaining = int32_t(input.size());
      uint32_t v = 0;
      ASSERT_TRUE(HexBerGetNumber(cur, remaining, v)) << text;
      EXPECT_EQ(v, c.value);
      EXPECT_EQ(cur, input.data() + text.size());
      EXPECT_EQ(remaining, 2);

      cur = input.data();
      v = 0;
      // The unchecked reader gets no count and relies on the terminator after the text.
      ASSERT_TRUE(HexBerReadNumberUnchecked(cur, v)) << text;
      EXPECT_EQ(v, c.value);
      EXPECT_EQ(cur, input.data() + text.size());

      // Every shorter input fails and leaves cursor and count alone.
      for (size_t n = 0; n < text.size(); ++n) {
        cur = input.data();
        remaining = int32_t(n);
        v = 12345;
        EXPECT_FALSE(HexBerGetNumber(cur, remaining, v)) << text << " cut to " << n;
        EXPECT_EQ(cur, input.data());
        EXPECT_EQ(remaining, int32_t(n));
        EXPECT_EQ(v, 12345u);
        const std::string cut = text.substr(0, n); // NUL-terminated
        const char *ucur = cut.c_str();
        EXPECT_FALSE(HexBerReadNumberUnchecked(ucur, v)) << text << " cut to " << n;
        EXPECT_EQ(ucur, cut.c_str());
      }
    }
  }
}

TEST(HexBer, NumberReadersRefuse)
{
  struct Case {
    std::string input;
    bool number; // HexBerGetNumber result
    uint32_t value;
  } cases[] = {
      {"80", true, 128},   {"8180", true, 128}, {"85000000000", false, 0}, {"8A", false, 0},
      {"FF", false, 0},    {"7g", false, 0},    {"g7", false, 0},          {"8", false, 0},
      {"81", false, 0},    {"810", false, 0},   {"81G0", false, 0},        {"820G00", false, 0},
      {" 05", false, 0},   {"+5", false, 0},
  };
  for (const auto &c : cases) {
    const char *cur = c.input.data();
    int32_t remaining = int32_t(c.input.size());
    uint32_t v = 777;
    EXPECT_EQ(HexBerGetNumber(cur, remaining, v), c.number) << c.input;
    EXPECT_EQ(v, c.number ? c.value : 777u) << c.input;
    const char *ucur = c.input.c_str();
    // The unchecked reader must agree with the checked one on every case.
    EXPECT_EQ(HexBerReadNumberUnchecked(ucur, v), c.number) << c.input;
  }
}

TEST(HexBer, GetLengthNeedsTheDataToBePresent)
{
  struct Case {
    std::string input;
    bool ok;
    int32_t length;
    int32_t prefix; // bytes consumed
  } cases[] = {
      {"05abcde", true, 5, 2},
      {"05abcd", false, 0, 0},
      {"00", true, 0, 2},
      {"80", false, 0, 0},
      {"80" + std::string(128, 'x'), false, 0, 0},
      {"8105abcde", true, 5, 4},
      {"8105abcd", false, 0, 0},
      {"8180" + std::string(128, 'x'), true, 128, 4},
      {"8180" + std::string(127, 'x'), false, 0, 0},
      {"7F" + std::string(127, 'x'), true, 127, 2},
      {"7F" + std::string(126, 'x'), false, 0, 0},
      {"8A" + std::string(20, '0'), false, 0, 0},
      {"7g", false, 0, 0},
      {"0", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto &c : cases) {
    const char *cur = c.input.data();
    int32_t remaining = int32_t(c.input.size());
    int32_t len = -7;
    EXPECT_EQ(HexBerGetLength(cur, remaining, len), c.ok) << c.input;
    EXPECT_EQ(len, c.ok ? c.length : -7) << c.input;
    EXPECT_EQ(cur, c.input.data() + c.prefix) << c.input;
    EXPECT_EQ(remaining, int32_t(c.input.size()) - c.prefix) << c.input;
  }
}

TEST(HexBer, GetLengthRefuses2Pow31AndMore)
{
  // Only the number is read; the claimed count is never used to read data.
  const std::string big[] = {"8480000000", "84FFFFFFFF"};
  for (const auto &s : big) {
    const char *cur = s.data();
    int32_t remaining = INT32_MAX;
    int32_t len = -7;
    EXPECT_FALSE(HexBerGetLength(cur, remaining, len)) << s;
    EXPECT_EQ(cur, s.data());
  }
  // 0x7FFFFFF5 plus the 10-digit prefix is exactly INT32_MAX, so this length just fits, and one
  // more would not.
  const std::string fits = "847FFFFFF5";
  const char *cur = fits.data();
  int32_t remaining = INT32_MAX;
  int32_t len = -7;
  EXPECT_TRUE(HexBerGetLength(cur, remaining, len));
  EXPECT_EQ(len, 0x7FFFFFF5);
  EXPECT_EQ(remaining, INT32_MAX - 10);
  // After the prefix, the remaining count equals the length, so the data would end exactly at the
  // limit.
  EXPECT_EQ(len, remaining);
  const std::string over = "847FFFFFF6";
  cur = over.data();
  remaining = INT32_MAX;
  EXPECT_FALSE(HexBerGetLength(cur, remaining, len));
}

TEST(HexBer, GetByte)
{
  const std::string s = "aB7";
  const char *cur = s.data();
  int32_t remaining = 3;
  uint8_t b = 0;
  // Two hex digits in either case make one byte. With one character left the read fails and
  // changes neither the count nor the byte.
  EXPECT_TRUE(HexBerGetByte(cur, remaining, b));
  EXPECT_EQ(b, 0xAB);
  EXPECT_EQ(remaining, 1);
  EXPECT_FALSE(HexBerGetByte(cur, remaining, b));
  EXPECT_EQ(remaining, 1);
  EXPECT_EQ(b, 0xAB);
  const char *bad = "0g";
  remaining = 2;
  EXPECT_FALSE(HexBerGetByte(bad, remaining, b));
  // A negative count is refused before anything is read.
  remaining = -1;
  EXPECT_FALSE(HexBerGetByte(bad, remaining, b));
}

TEST(HexBer, FieldWriters)
{
  const std::string s127(127, 'a'), s128(128, 'b'), s65536(65536, 'c');
  // A field is the hex length followed by the raw bytes, which may include NUL, CR and LF.
  EXPECT_EQ(HexBerPutString(""), "00");
  EXPECT_EQ(HexBerPutString("abc"), "03abc");
  EXPECT_EQ(HexBerPutString(s127), "7F" + s127);
  EXPECT_EQ(HexBerPutString(s128), "8180" + s128);
  EXPECT_EQ(HexBerPutString(s65536), "83010000" + s65536);
  EXPECT_EQ(HexBerPutString(std::string("\0\r\n", 3)), std::string("03\0\r\n", 5));
  // The tag goes first; an empty value writes nothing at all, not even the tag.
  EXPECT_EQ(HexBerPutTaggedField('X', "abc"), "X03abc");
  EXPECT_EQ(HexBerPutTaggedField('X', ""), "");
  // The U form encodes the text as UTF-8, so 'été' becomes 5 bytes.
  EXPECT_EQ(HexBerPutTaggedFieldU('0', u"\u00e9t\u00e9"), "005\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(HexBerPutTaggedFieldU('1', u""), "");

  std::vector<char> buf(70000);
  char *const end = buf.data() + buf.size();
  char *p = BufPutHexBerString(buf.data(), end, s128);
  EXPECT_EQ(std::string(buf.data(), p), "8180" + s128);
  p = BufPutTaggedBytes(buf.data(), end, 'X', "abc", 3);
  EXPECT_EQ(std::string(buf.data(), p), "X03abc");
  // The buffer writer still writes the tag and '00' for a zero or negative length.
  p = BufPutTaggedBytes(buf.data(), end, 'X', "abc", 0);
  EXPECT_EQ(std::string(buf.data(), p), "X00");
  p = BufPutTaggedBytes(buf.data(), end, 'X', nullptr, -4);
  EXPECT_EQ(std::string(buf.data(), p), "X00");
  p = BufPutTaggedBytes(buf.data(), end, 'C', s65536.data(), 65536);
  EXPECT_EQ(std::string(buf.data(), p), "C83010000" + s65536);

  TZAVFieldItem fi;
  fi.DataPtr = "hello";
  fi.DataLen = 5;
  p = BufPutHexBerFieldItem(buf.data(), end, fi);
  EXPECT_EQ(std::string(buf.data(), p), "05hello");
  // A negative DataLen or ValueLen writes nothing and returns the start.
  fi.DataLen = -1;
  EXPECT_EQ(BufPutHexBerFieldItem(buf.data(), end, fi), buf.data());
  std::string v = "val";
  TZAVTagItem ti;
  ti.ValuePtr = v.data();
  ti.ValueLen = 3;
  p = BufPutHexBerTagValue(buf.data(), end, ti);
  EXPECT_EQ(std::string(buf.data(), p), "03val");
  ti.ValueLen = -1;
  EXPECT_EQ(BufPutHexBerTagValue(buf.data(), end, ti), buf.data());
}

TEST(HexBer, FieldWritersCheckTheirRoom)
{
  char buf[16];
  std::memset(buf, '#', sizeof buf);
  // 'X03abc' is 6 bytes, so 5 bytes of room throw before any write.
  EXPECT_EQ(BufPutTaggedBytes(buf, buf + 6, 'X', "abc", 3), buf + 6);
  std::memset(buf, '#', sizeof buf);
  EXPECT_THROW(BufPutTaggedBytes(buf, buf + 5, 'X', "abc", 3), Exception);
  EXPECT_EQ(buf[0], '#');
  // Even an empty field needs 3 bytes.
  EXPECT_THROW(BufPutTaggedBytes(buf, buf + 2, 'X', nullptr, 0), Exception);
  EXPECT_THROW(BufPutHexBerString(buf, buf + 4, "abc"), Exception);
  EXPECT_EQ(BufPutHexBerString(buf, buf + 5, "abc"), buf + 5);
  const std::string s128(128, 'z');
  std::vector<char> big(132);
  // 128 bytes need the 4-character prefix, so 132 bytes in all.
  EXPECT_THROW(BufPutHexBerString(big.data(), big.data() + 131, s128), Exception);
  EXPECT_EQ(BufPutHexBerString(big.data(), big.data() + 132, s128), big.data() + 132);
}

// ===================================================================
// Tagged records
// ===================================================================

namespace {

struct TFieldCase {
  std::string record;
  int32_t capacity;
  int32_t result;
  std::vector<std::pair<char, std::string>> fields; // the first |Count| fields
  // The expected SeenMask after the parse.
  uint32_t seen;
};

// items and rec are zeroed, so Slots, Count and SeenMask start empty for every case.
int32_t ParseRecord(const std::string &record, int32_t capacity, std::vector<TZAVFieldItem> &items,
                    TZAVFieldsParseRec &rec)
{
  items.assign(size_t(capacity), TZAVFieldItem{});
  rec = TZAVFieldsParseRec{};
  rec.Items = items.data();
  rec.Input = record.data();
  rec.InputLen = int32_t(record.size());
  rec.Capacity = capacity;
  return ZAVTaggedFieldsParse(rec);
}

} // namespace

TEST(TaggedRecords, ParseResults)
{
  using F = std::vector<std::pair<char, std::string>>;
  // Tags 0 to 9 and A to E may appear only once and each sets a SeenMask bit. Other tags, such as
  // F, G, Z and z, are stored without a bit and may repeat. -1 means malformed, -3 a repeated
  // known tag and -4 more fields than the capacity. A cut anywhere before a field's last data byte
  // gives -1, while complete fields before it stay stored.
  const TFieldCase cases[] = {
      {"003abc600", 8, 2, F{{'0', "abc"}, {'6', ""}}, 0x11},
      {"003abc600", 1, -4, F{{'0', "abc"}}, 0x1},
      {"901a901b", 8, -3, F{{'9', "a"}}, 0x800},
      {"901aA01b", 8, 2, F{{'9', "a"}, {'A', "b"}}, 0x1800},
      {"Z03abcz00", 8, 2, F{{'Z', "abc"}, {'z', ""}}, 0},
      {"Z01aZ01b", 8, 2, F{{'Z', "a"}, {'Z', "b"}}, 0},
      {"F00G00", 8, 2, F{{'F', ""}, {'G', ""}}, 0},
      {"08105hello", 8, 1, F{{'0', "hello"}}, 0x1},
      {std::string("E03\0\xFF<", 6), 8, 1, F{{'E', std::string("\0\xFF<", 3)}}, 0x10000},
      {"0800", 8, -1, F{}, 0},
      {"", 8, 0, F{}, 0},
      {"", 0, 0, F{}, 0},
      {"000", 0, -4, F{}, 0},
      // Truncated records: every cut inside a field is malformed.
      {"0", 8, -1, F{}, 0},
      {"00", 8, -1, F{}, 0},
      {"003", 8, -1, F{}, 0},
      {"003a", 8, -1, F{}, 0},
      {"003ab", 8, -1, F{}, 0},
      {"003abc", 8, 1, F{{'0', "abc"}}, 0x1},
      {"003abc6", 8, -1, F{{'0', "abc"}}, 0x1},
      {"003abc60", 8, -1, F{{'0', "abc"}}, 0x1},
      {"00381", 8, -1, F{}, 0},
      {"081800", 8, -1, F{}, 0},
  };
  for (const auto &c : cases) {
    std::vector<TZAVFieldItem> items;
    TZAVFieldsParseRec rec;
    EXPECT_EQ(ParseRecord(c.record, c.capacity, items, rec), c.result) << c.record;
    F got;
    for (int32_t i = 0; i < rec.Count; ++i)
      got.emplace_back(items[size_t(i)].Tag, std::string(items[size_t(i)].DataPtr, size_t(items[size_t(i)].DataLen)));
    EXPECT_EQ(got, c.fields) << c.record;
    EXPECT_EQ(rec.SeenMask, c.seen) << c.record;
  }
}

TEST(TaggedRecords, SlotsPointAtTheirFields)
{
  std::vector<TZAVFieldItem> items;
  TZAVFieldsParseRec rec;
  // Slots is indexed by the tag's slot; X has no slot and unused slots stay null.
  ASSERT_EQ(ParseRecord("003abcX00600", 8, items, rec), 3);
  EXPECT_EQ(rec.Slots[0], &items[0]);
  EXPECT_EQ(rec.Slots[6], &items[2]);
  for (int i = 0; i < ZAVFieldSlotCount; ++i) {
    if (i == 0 || i == 6) continue;
    EXPECT_EQ(rec.Slots[i], nullptr) << i;
  }

  // A new parse clears what the previous one left.
  ASSERT_EQ(ParseRecord("", 8, items, rec), 0);
  for (auto *slot : rec.Slots) EXPECT_EQ(slot, nullptr);
}

// The bit layout is part of the interface: callers test these values.
TEST(TaggedRecords, SeenMaskLayout)
{
  const struct {
    char tag;
    uint32_t bit;
    int slot;
  } layout[] = {
      {'0', 0x1, 0},     {'1', 0x2, 1},     {'2', 0x4, 2},     {'3', 0x8, 3},
      {'4', 0x40, 4},    {'5', 0x100, 5},   {'6', 0x10, 6},    {'7', 0x80, 7},
      {'8', 0x400, 8},   {'9', 0x800, 9},   {'A', 0x1000, 10}, {'B', 0x2000, 11},
      {'C', 0x4000, 12}, {'D', 0x8000, 13}, {'E', 0x10000, 14},
  };
  std::string all;
  uint32_t allBits = 0;
  for (const auto &l : layout) {
    EXPECT_EQ(ZAVFieldSeenBit(l.tag), l.bit) << l.tag;
    EXPECT_EQ(ZAVFieldSlotIndex(l.tag), l.slot) << l.tag;
    EXPECT_EQ(ZAVFieldSeenBits[l.slot], l.bit) << l.tag;
    // The tag followed by a one-byte field holding the tag character itself.
    const std::string record = std::string(1, l.tag) + "01" + l.tag;
    std::vector<TZAVFieldItem> items;
    TZAVFieldsParseRec rec;
    ASSERT_EQ(ParseRecord(record, 2, items, rec), 1) << l.tag;
    EXPECT_EQ(rec.SeenMask, l.bit) << l.tag;
    EXPECT_EQ(rec.Slots[l.slot], &items[0]) << l.tag;
    // Fields are put in front, so the combined record lists the tags in reverse order and the
    // parse must not depend on order.
    all = std::string(1, l.tag) + "00" + all; // reverse order
    allBits |= l.bit;
  }
  EXPECT_EQ(allBits, 0x1FDDFu); // 0x20 and 0x200 stay free for callers
  std::vector<TZAVFieldItem> items;
  TZAVFieldsParseRec rec;
  EXPECT_EQ(ParseRecord(all, 15, items, rec), 15);
  EXPECT_EQ(rec.SeenMask, 0x1FDDFu);
  // Tags outside the set, NUL among them, get slot -1 and no bit.
  for (char t : {'F', 'a', '/', ':', '@', '\0'}) {
    EXPECT_EQ(ZAVFieldSlotIndex(t), -1);
    EXPECT_EQ(ZAVFieldSeenBit(t), 0u);
  }
}

TEST(TaggedRecords, WrittenFieldsParseBack)
{
  const std::string big(300, 'q');
  std::vector<char> buf(1024);
  char *const end = buf.data() + buf.size();
  char *p = buf.data();
  p = BufPutTaggedBytes(p, end, '5', "Country", 7);
  p = BufPutTaggedBytes(p, end, '8', "kAFQmDzST7DWlj99KOF/cg/9", 24);
  // The 300-byte field needs the long length prefix.
  p = BufPutTaggedBytes(p, end, 'B', big.data(), int32_t(big.size()));
  p = BufPutTaggedBytes(p, end, 'C', nullptr, 0);
  const std::string record(buf.data(), p);
  std::vector<TZAVFieldItem> items;
  TZAVFieldsParseRec rec;
  ASSERT_EQ(ParseRecord(record, 8, items, rec), 4);
  // Tags 5, 8, B and C set their bits; C holds an empty field.
  EXPECT_EQ(rec.SeenMask, 0x100u | 0x400u | 0x2000u | 0x4000u);
  EXPECT_EQ(std::string(rec.Slots[11]->DataPtr, size_t(rec.Slots[11]->DataLen)), big);
  EXPECT_EQ(rec.Slots[12]->DataLen, 0);
}

TEST(TaggedRecords, NeverReadPastTheInput)
{
  const std::string records[] = {
      "003abc600",
      "08105helloA8180" + std::string(128, 'x') + "Z00",
      "9847FFFFFFF",
  };
  TGuardedArea area;
  for (const auto &full : records) {
    for (size_t n = 0; n <= full.size(); ++n) {
      const char *p = area.Place(full.substr(0, n));
      TZAVFieldItem items[4];
      TZAVFieldsParseRec rec;
      rec.Items = items;
      rec.Input = p;
      rec.InputLen = int32_t(n);
      rec.Capacity = 4;
      const int32_t r = ZAVTaggedFieldsParse(rec);
      // No tag repeats here, so a prefix may give only -1, -4 or a count.
      EXPECT_TRUE(r == -1 || r == -4 || r >= 0) << n;

      const char *cur = p;
      int32_t remaining = int32_t(n);
      int32_t len;
      uint32_t v;
      uint8_t b;
      // The readers also run on each prefix, only to check the guard; their results are ignored.
      HexBerGetLength(cur, remaining, len);
      HexBerGetNumber(cur, remaining, v);
      HexBerGetByte(cur, remaining, b);
    }
  }
}

TEST(TaggedRecords, FieldTrim)
{
  struct Case {
    std::string data;
    std::string trimmed;
  } cases[] = {{" x y ", "x y"}, {"  \t", ""}, {"\r\nx\n", "x"}, {"xy", "xy"}};
  for (const auto &c : cases) {
    TZAVFieldItem it;
    it.DataPtr = c.data.data();
    it.DataLen = int32_t(c.data.size());
    EXPECT_EQ(ZAVTaggedFieldTrim(it), int32_t(c.trimmed.size()));
    EXPECT_EQ(std::string(it.DataPtr, size_t(it.DataLen)), c.trimmed);
  }
  TZAVFieldItem neg;
  // A negative length is set to 0 and 0 is returned.
  neg.DataLen = -2;
  EXPECT_EQ(ZAVTaggedFieldTrim(neg), 0);
  EXPECT_EQ(neg.DataLen, 0);
}
