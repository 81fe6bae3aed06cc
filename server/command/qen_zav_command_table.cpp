/*
 * Turns a request line into a TCommandParse_Request by finding its letter in ZAVCommandRequests
 * and reading the body in that row's shape. CommandParseRequest checks the header, resolves the
 * sub-coded shape and passes each shape to ParseShape. ParseShape uses the common field readers
 * and moves their text into the record. The row's rule that text fields be non-empty is applied
 * last. CommandAnsweredLater then uses the row and the parsed record to decide whether the answer
 * comes at once or later.
 */
#include "qen_zav_command_table.h"

#include "qen_types.h"
#include "qen_zav_proto.h"

bool ZAVCommandRequestOf(char letter, TZAVCommandRequest &request) noexcept
{
  // A linear, case-sensitive scan: 'b' and 'B' name different requests.
  for (const TZAVCommandRequestRow &row : ZAVCommandRequests)
    if (row.Letter == letter) {
      request = row.Request;
      return true;
    }
  return false;
}

namespace {

bool Switch(char c, bool query, char &out)
{
  // '?' is accepted only where the caller allows a query.
  if (c != '1' && c != '0' && !(query && c == '?')) return false;
  out = c;
  return true;
}

bool ModeCode(const char *p, int32_t &mode)
{
  // Reads two bytes, so callers first check that two remain. "03" gives mode 3; "13" and "04" are
  // refused.
  if (p[0] != '0' || p[1] < '0' || p[1] > '3') return false;
  mode = p[1] - '0';
  return true;
}

bool IndexDigit(char c, int32_t &index)
{
  if (c < '0' || c > '3') return false;
  index = c - '0';
  return true;
}

void Take(TCommandParse_Str &to, std::u16string &text, std::string &bytes, int32_t pos, int32_t len)
{
  to.Text = std::move(text);
  to.Bytes = std::move(bytes);
  to.Pos = pos;
  to.Len = len;
}

// The first two text fields of a parse record.
template <class TParse>
void TakeTwo(TCommandParse_Request &q, TParse &f)
{
  Take(q.Field[0], f.Text1, f.Bytes1, f.Pos1, f.Len1);
  Take(q.Field[1], f.Text2, f.Bytes2, f.Pos2, f.Len2);
  q.FieldCount = 2;
}

// The elements of one shape (zcfs_SubCoded resolved) at Cur.
bool ParseShape(TZAVCommandShape shape, const char *line, const char *&cur, int32_t &rem, TCommandParse_Request &q)
{
  switch (shape) {
    case zcfs_Zero:
      // These fixed-byte shapes test the bytes at the cursor without moving it. Only
      // zcfs_IndexDigit requires exactly two bytes: "02" gives index 2, and "021" is refused.
      return rem >= 2 && cur[0] == '0' && cur[1] == '0';
    case zcfs_Mode:
      return rem >= 2 && ModeCode(cur, q.Index);
    case zcfs_IndexDigit:
      return rem == 2 && cur[0] == '0' && IndexDigit(cur[1], q.Index);
    case zcfs_IndexSwitch:
      return rem >= 2 && IndexDigit(cur[0], q.Index) && Switch(cur[1], false, q.Switch);
    case zcfs_IndexLevel: {
      uint32_t index = 0, level = 0;
      if (!HexBerGetNumber(cur, rem, index) || !HexBerGetNumber(cur, rem, level)) return false;
      // Both numbers are read before the range check, and index 4 or level 8 refuses the line.
      if (index > 3 || level > 7) return false;
      q.Index = int32_t(index);
      q.Number = level;
      return true;
    }
    case zcfs_IndexValue: {
      // The index: leading blanks allowed, nothing after the digits; the
      // value keeps its blanks (a manager password).
      std::string index;
      Int32 idx = 0;
      if (!HexBerGetField(cur, rem, index) || !HexBerGetField(cur, rem, q.Value)) return false;
      if (index.empty() || !TryBufToInt(index.data(), int32_t(index.size()), idx) || idx < 0 || idx > 3)
        return false;
      q.Index = idx;
      return true;
    }
    case zcfs_Empty:
    case zcfs_Str:
    case zcfs_StrEnd:
    case zcfs_StrQuery:
    case zcfs_StrMode: {
      // All five shapes start with one field in Field[0] and differ only in what may follow it.
      // For example, zcfs_StrQuery takes exactly one byte after the field.
      if (!CommandParse_Str(cur, rem, q.Field[0], line)) return false;
      q.FieldCount = 1;
      switch (shape) {
        case zcfs_Empty: return q.Field[0].Len == 0;
        case zcfs_StrEnd: return rem == 0;
        case zcfs_StrQuery: return rem == 1 && Switch(cur[0], true, q.Switch);
        case zcfs_StrMode: return rem == 2 && ModeCode(cur, q.Index);
        default: return true;
      }
    }
    case zcfs_StrStr:
    case zcfs_StrStrSwitch: {
      TCommandParse_StrStr f;
      if (!CommandParse_StrStr(cur, rem, f, line)) return false;
      TakeTwo(q, f);
      return shape == zcfs_StrStr || (rem == 1 && Switch(cur[0], false, q.Switch));
    }
    case zcfs_StrNumStrSwitch: {
      TCommandParse_StrUInt32Str f;
      if (!CommandParse_StrUInt32Str(cur, rem, f, line)) return false;
      // The numeric middle field is not a text field: Field[1] receives the third field and Number
      // the seconds.
      TakeTwo(q, f);
      q.Number = f.Number;
      return rem == 1 && Switch(cur[0], false, q.Switch);
    }
    case zcfs_StrStrStrNum:
    case zcfs_StrStrStrNumEnd: {
      TCommandParse_StrStrStrInt32 f;
      if (!CommandParse_StrStrStrInt32(cur, rem, f, line)) return false;
      TakeTwo(q, f);
      Take(q.Field[2], f.Text3, f.Bytes3, f.Pos3, f.Len3);
      q.FieldCount = 3;
      q.Number = f.Number;
      return shape == zcfs_StrStrStrNum || rem == 0;
    }
    // The sub-code has to be resolved by the caller first; passed here directly, the shape
    // refuses.
    case zcfs_SubCoded:
    default:
      return false;
  }
}

}  // namespace

bool CommandParseRequest(const char *line, int32_t len, TCommandParse_Request &q)
{
  // Six bytes is the shortest line ("00", the letter, ":" and a two-byte body), which also makes
  // line[3] readable.
  if (len < 6 || line[0] != '0' || line[1] != '0' || line[3] != ':') return false;
  if (!ZAVCommandRequestOf(line[2], q.Request)) return false;
  // Indexing by the request is valid because every row stands at its request's place.
  const TZAVCommandRequestRow &row = ZAVCommandRequests[q.Request];
  const char *cur = line + 4;
  int32_t rem = len - 4;
  q.BodyLen = rem;
  q.FieldCount = 0;
  // Sub-codes 0 and 1 read three fields and an optional number with nothing after them, 2 reads
  // two fields, and 3 reads nothing more.
  if (row.Shape == zcfs_SubCoded) {
    // The sub-code is written like a mode code.
    if (rem < 2 || !ModeCode(cur, q.Index)) return false;
    cur += 2;
    rem -= 2;
    if (q.Index < 3 &&
        !ParseShape(q.Index == 2 ? zcfs_StrStr : zcfs_StrStrStrNumEnd, line, cur, rem, q))
      return false;
  } else if (!ParseShape(row.Shape, line, cur, rem, q)) {
    return false;
  }
  // Only the fields read for this line count, since FieldCount was reset above; a sub-code 3 line
  // has none and passes.
  if (row.Filled)
    for (int32_t i = 0; i < q.FieldCount; ++i)
      if (q.Field[i].Len == 0) return false;
  return true;
}

bool CommandAnsweredLater(const TCommandParse_Request &q) noexcept
{
  // For the rows that depend on the body: a "?" query is answered later, a disconnect that names a
  // client in its second field is answered later, and internal flags are answered later except the
  // name list of code 3.
  switch (ZAVCommandRequests[q.Request].When) {
    case zcaw_Later: return true;
    case zcaw_NowQueryLater: return q.Switch == '?';
    case zcaw_NowClientLater: return q.Field[1].Len != 0;
    case zcaw_LaterNamesNow: return q.Index != 3;
    case zcaw_Now:
    default: return false;
  }
}
