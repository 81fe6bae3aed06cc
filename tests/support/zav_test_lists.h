// What the list tests share: their fixture files and a network that records
// what its lists ask of it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "qen_zav_svc_list_common.h"
#include "zav_test_support.h"

// A file of tests/server/core/fixtures.
inline std::string FixturePath(const std::string &name)
{
  return SourcePath("tests/server/core/fixtures/" + name);
}

// A network as its lists see it: the settings are plain fields, and every
// call on a client is recorded as "<what> <id>" (what: terminate, block,
// mute, unmute).
class FakeListNetwork : public TZAVSVCListNetwork {
 public:
  explicit FakeListNetwork(std::string name) : Name(std::move(name)) {}
  const std::string &ListNetNameUTF8() const override { return Name; }
  Int64 ListUnixTime() const override { return Now; }
  bool ListRereadCompareAttr() const override { return CompareAttr; }
  bool ListLevelMuteBlock() const override { return Level; }
  bool ListExactMuteBlock() const override { return Exact; }
  void TerminateContextOnChangeAttributesIfConnected(const std::string &id) override
  {
    Calls.push_back("terminate " + id);
  }
  void TerminateContextOnBlockIfConnected(const std::string &id) override { Calls.push_back("block " + id); }
  void AutoMuteClient(const std::string &id) override { Calls.push_back("mute " + id); }
  void AutoUnmuteClient(const std::string &id) override { Calls.push_back("unmute " + id); }

  std::string Name;
  Int64 Now = 1700000000;
  bool CompareAttr = true;
  bool Level = false;
  bool Exact = false;
  std::vector<std::string> Calls;
};
