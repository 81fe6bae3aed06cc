// What the list files share: the header, the field readers, the file reader
// and the exact-length line builder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <cerrno>

#include "qen_collector_socket.h"
#include "qen_utf8.h"
#include "qen_zav_proto.h"
#include "qen_zav_svc_list_common.h"
#include "zav_test_support.h"

namespace {

const bool g_TZ = SetLocalTimeToUTC();

TFieldSlice Slice(const std::string &s)
{
  return TFieldSlice{s.data(), Int32(s.size())};
}

} // namespace

TEST(ListCommon, HeaderIsThe65Bytes)
{
  EXPECT_EQ(ZAVSVCListFileHeader.size(), 65u);
  EXPECT_EQ(ZAVSVCListFileHeader, "# This file was created automatically.\r\n# DO NOT EDIT !!!!\r\n#\r\n\r\n");
}

TEST(ListCommon, TimeField)
{
  struct Case {
    const char *text;
    bool zeroIsValid;
    Int64 time;
    bool changed;
  } cases[] = {
      {"", false, 0, false},
      {"  ", false, 0, false},
      {"u1700000000", false, 1700000000, false},
      {" U1700000000 ", false, 1700000000, false},
      {"u 42", false, 42, false},
      {"u+42", false, 42, false},
      {"u0", false, 0, true},   // admins and rights: marks the file
      {"u0", true, 0, false},   // mutes and blocks: a valid empty start
      {"u-5", false, 0, true},
      {"u-5", true, 0, true},
      {"u", true, 0, true},
      {"u12x", true, 0, true},
      {"u99999999999999999999", true, 0, true},
      {"20231114221320000", false, 1700000000, true},
      {"2023-11-14 22:13:2", true, 0, true},  // 17 characters, not a stamp
      {"19691231235959000", true, 0, true},   // before 1970
      {"1700000000", true, 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << '"' << c.zeroIsValid);
    bool changed = false;
    const std::string s = c.text;
    EXPECT_EQ(ZAVSVCListParseTime(Slice(s), c.zeroIsValid, changed), c.time);
    EXPECT_EQ(changed, c.changed);
  }
}

TEST(ListCommon, TextFieldRefusesControlBytes)
{
  struct Case {
    const char *field;
    bool ok;
    const char *text;
  } cases[] = {
      {"", true, ""},
      {"4", true, ""},
      {" 41 42 ", true, "AB"},
      {"6b69", true, "ki"},
      {"20", true, " "},
      {"7F", true, "\x7F"},
      {"414", false, ""},
      {"4G", false, ""},
      {"1F", false, ""},    // unit separator
      {"410A42", false, ""},  // a LF would break the line framing
      {"4109", false, ""},  // TAB too
      {"00", false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.field);
    std::string text = "junk";
    const std::string s = c.field;
    EXPECT_EQ(ZAVSVCListParseText(Slice(s), text), c.ok);
    if (c.ok) {
      EXPECT_EQ(text, c.text);
    }
  }
}

TEST(ListCommon, NetworkField)
{
  std::u16string name;
  EXPECT_TRUE(ZAVSVCListParseNetwork(Slice(" Lobby\t"), name));
  EXPECT_EQ(name, u"Lobby");
  // Characters outside the Basic Multilingual Plane keep their form, as the
  // networks hold their names.
  EXPECT_TRUE(ZAVSVCListParseNetwork(Slice("Caf\xC3\xA9 \xF0\x9F\x8E\x99"), name));
  EXPECT_EQ(name, u"Caf\u00E9 \U0001F399");
  for (const char *bad : {"", "   ", "\xC3", "\xC0\x80", "\xED\xA0\x80", "a\xFF"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ZAVSVCListParseNetwork(Slice(bad), name));
  }
}

TEST(ListCommon, ClientIdAndType)
{
  const std::string id = "EKw5BWpLbx9oBNckUY/y3AfD";
  std::string out;
  bool changed = false;
  EXPECT_TRUE(ZAVSVCListParseClientId(Slice(" " + id + " "), out, changed));
  EXPECT_EQ(out, id);
  EXPECT_FALSE(changed);
  EXPECT_TRUE(ZAVSVCListParseClientId(Slice(id.substr(0, 22)), out, changed));
  EXPECT_EQ(out, id);
  EXPECT_TRUE(changed);
  EXPECT_FALSE(ZAVSVCListParseClientId(Slice(id.substr(0, 23)), out, changed));

  TZAVClientType type = clt_CROSSLINK;
  EXPECT_TRUE(ZAVSVCListParseClientType(Slice(" 1 "), type));
  EXPECT_EQ(type, clt_GATEWAY);
  EXPECT_FALSE(ZAVSVCListParseClientType(Slice("3"), type));
  EXPECT_FALSE(ZAVSVCListParseClientType(Slice(""), type));
}

// ---------------------------------------------------------------------------
// File reader.

TEST(ListCommon, ReaderSkipsCommentsAndCountsEveryLine)
{
  TempFile file("\xEF\xBB\xBF" "a\r\n# b\r\n; c\r\n\r\n  d  \r\n" + std::string(2049, 'e') + "\r\n" +
                std::string(2048, 'f') + "\nlast");
  for (bool bomSetsChanged : {true, false}) {
    std::vector<std::string> lines;
    bool changed = false;
    ZAVSVCListReadFile(file.PathU(), changed, bomSetsChanged, [&](const char *p, Int32 n) {
      lines.emplace_back(p, size_t(n));
      return true;
    });
    // The over-long line alone is dropped, and marks the file.
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "d  ", std::string(2048, 'f'), "last"}));
    EXPECT_TRUE(changed);
  }
  // Without the long line only the byte-order mark (by the rule) marks it.
  TempFile plain("\xEF\xBB\xBF" "a\r\n");
  for (bool bomSetsChanged : {true, false}) {
    bool changed = false;
    ZAVSVCListReadFile(plain.PathU(), changed, bomSetsChanged, [](const char *, Int32) { return true; });
    EXPECT_EQ(changed, bomSetsChanged);
  }
}

TEST(ListCommon, ReaderRejectedLineMarksAndErrorNamesTheLine)
{
  TempFile file("a\n" + std::string(5000, 'x') + "\nb\nboom\nc\n");
  bool changed = false;
  std::vector<std::string> seen;
  try {
    ZAVSVCListReadFile(file.PathU(), changed, true, [&](const char *p, Int32 n) {
      const std::string line(p, size_t(n));
      seen.push_back(line);
      if (line == "boom") throw EOutOfMemory(u"no room");
      return line != "b";
    });
    ADD_FAILURE() << "no exception";
  } catch (const EOutOfMemory &e) {
    EXPECT_EQ(e.Message(), u"line 4: no room");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "boom"}));
  EXPECT_TRUE(changed);
}

TEST(ListCommon, ReaderOpenErrorIsNotALineError)
{
  bool changed = false;
  try {
    ZAVSVCListReadFile(u"/nonexistent/dir/list.dat", changed, true, [](const char *, Int32) { return true; });
    ADD_FAILURE() << "no exception";
  } catch (const Exception &e) {
    EXPECT_EQ(std::string(e.what()).find("line "), std::string::npos) << e.what();
  }
}

TEST(ListCommon, ReaderReadErrorRaisesInsteadOfEndingQuietly)
{
  // A directory opens for reading but every read fails (EISDIR).
  ScratchDir dir("zav_lists_dir");
  bool changed = false;
  int handled = 0;
  try {
    ZAVSVCListReadFile(Utf8ToUtf16(dir.Path()), changed, true, [&](const char *, Int32) { return ++handled, true; });
    ADD_FAILURE() << "no exception";
  } catch (const ECollectorFileError &e) {
    EXPECT_EQ(e.Message(), u"line 1: Read error: " + SysErrorMessageU(EISDIR));
  }
  EXPECT_EQ(handled, 0);
}

// ---------------------------------------------------------------------------
// Line builder.

TEST(ListCommon, TaggedFieldSizeMatchesTheWriter)
{
  for (Int32 len : {0, 1, 127, 128, 255, 256, 65535, 65536, 70000}) {
    SCOPED_TRACE(len);
    const std::string value(size_t(len), 'v');
    TZAVSVCLineBuf b(ZAVSVCTaggedFieldSize(len));
    b.Tagged('5', value);
    const std::string out = b.Finish();
    EXPECT_EQ(out, value.empty() ? std::string("500") : HexBerPutTaggedField('5', value));
  }
  for (Int64 v : {Int64(0), Int64(9), Int64(10), Int64(-1), Int64(1700000000), INT64_MAX, INT64_MIN}) {
    TZAVSVCLineBuf b(ZAVSVCTaggedDecimalSize(v) + ZAVSVCTimeFieldSize(v));
    b.TaggedDecimal('C', v);
    ZAVSVCPutTimeField(b, v);
    EXPECT_NO_THROW(b.Finish()) << v;
  }
}

TEST(ListCommon, LineBufferChecksItsLength)
{
  TZAVSVCLineBuf shortOne(4);
  shortOne.Bytes("abc");
  EXPECT_THROW(shortOne.Finish(), Exception);
  TZAVSVCLineBuf full(2);
  full.Hex("\x01");
  EXPECT_THROW(full.Char('x'), Exception);
  TZAVSVCLineBuf tags(10 + ZAVSVCTagItemSize(3) + 2);
  tags.TagChar(ZAVSVCTag('C', 'M'), '2');
  tags.Tag(ZAVSVCTag('N', 'N'), "abc");
  tags.CRLF();
  EXPECT_EQ(tags.Finish(), "<CM>2</CM><NN>abc</NN>\r\n");
}
