// The password cycle of a system-manager link, shared by the configuration and
// the manager threads.
#pragma once

#include <cstdint>
#include <string_view>

enum TZAVPasswordCycle : uint8_t { dpc_Static, dpc_DynEMailOnly, dpc_DynEMailServer };

inline constexpr std::u16string_view ZAVPasswordCycleText[3] = {u"Static", u"Dynamic/EMail",
                                                                u"Dynamic/Server"};
