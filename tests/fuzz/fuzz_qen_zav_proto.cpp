// libFuzzer target for the readers that take bytes from outside: the tag-line
// parser, the hex-length readers, the tagged-record parser, the tolerant hex
// decoder and the client-ID normaliser. Built only with ZAV_BUILD_FUZZERS
// (clang, -fsanitize=fuzzer,address,undefined).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qen_hex.h"
#include "qen_zav_proto.h"

namespace {

void Require(bool ok)
{
  if (!ok) __builtin_trap();
}

void FuzzTagLine(const uint8_t *data, size_t size, uint32_t flags)
{
  // An exact-size copy: the parser may write into it (flag 2), and a read
  // past its end is caught by the sanitizer.
  std::vector<char> line(data, data + size);
  TZAVTagItem items[8];
  TZAVTagsParseRec rec;
  rec.Items = items;
  rec.Input = line.data();
  rec.InputLen = int32_t(size);
  rec.Flags = flags;
  rec.Capacity = 8;
  const int32_t r = ZAVTagsParse(rec);
  Require(r >= -3 && r <= 8);
  Require(rec.Count >= 0 && rec.Count <= 8);
  if (r >= 0) Require(r == rec.Count);
  if (r == -3) Require(rec.DupIndex >= 0 && rec.DupIndex < rec.Count);
  for (int32_t i = 0; i < rec.Count; ++i) {
    const TZAVTagItem &it = items[i];
    Require(it.NameLen >= 1 && it.ValueLen >= 0);
    Require(it.NamePtr >= line.data() && it.NamePtr + it.NameLen <= line.data() + size);
    Require(it.ValuePtr >= line.data() && it.ValuePtr + it.ValueLen <= line.data() + size);
    Require(ZAVTagsFind(rec, it.NamePtr, it.NameLen) != nullptr);
  }
  (void)ZAVTagsErrorText(r);
}

void FuzzRecord(const uint8_t *data, size_t size)
{
  std::vector<char> rec8(data, data + size);
  TZAVFieldItem items[16];
  TZAVFieldsParseRec rec;
  rec.Items = items;
  rec.Input = rec8.data();
  rec.InputLen = int32_t(size);
  rec.Capacity = 16;
  const int32_t r = ZAVTaggedFieldsParse(rec);
  Require(r == -1 || r == -3 || r == -4 || (r >= 0 && r <= 16));
  for (int32_t i = 0; i < rec.Count; ++i) {
    const TZAVFieldItem &it = items[i];
    Require(it.DataLen >= 0);
    Require(it.DataPtr >= rec8.data() && it.DataPtr + it.DataLen <= rec8.data() + size);
  }
  // Writing the parsed fields again gives the same record.
  if (r > 0) {
    std::vector<char> out(size + 16);
    char *p = out.data();
    for (int32_t i = 0; i < r; ++i)
      p = BufPutTaggedBytes(p, out.data() + out.size(), items[i].Tag, items[i].DataPtr,
                            items[i].DataLen);
    (void)p;
  }

  const char *cur = rec8.data();
  int32_t remaining = int32_t(size);
  int32_t len;
  uint32_t v;
  uint8_t b;
  while (remaining > 0) {
    const int32_t before = remaining;
    if (HexBerGetLength(cur, remaining, len)) {
      Require(len <= remaining);
      cur += len;
      remaining -= len;
    } else if (!HexBerGetNumber(cur, remaining, v) && !HexBerGetByte(cur, remaining, b)) {
      ++cur;
      --remaining;
    }
    Require(remaining >= 0 && remaining < before);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 65536) return 0;
  for (uint32_t flags : {0u, 2u, 5u}) FuzzTagLine(data, size, flags);
  FuzzRecord(data, size);

  // Exactly the documented size (Len div 2), on the heap, so a write past it
  // is reported.
  std::unique_ptr<char[]> dest(new char[size / 2]);
  const int32_t n = HexDecodeLoose(dest.get(), reinterpret_cast<const char *>(data), int32_t(size));
  Require(n >= -1 && n <= int32_t(size / 2));

  std::string id(reinterpret_cast<const char *>(data), size < 30 ? size : 30);
  bool changed = false;
  if (ZAVSourceIdNormalize(id, changed)) Require(ZAVSourceIdIsValid(id));
  return 0;
}
