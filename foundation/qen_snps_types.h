// Shared types of the listener thread.
#pragma once

#include <cstdint>
#include <string_view>

// Which address families a listening port is opened for.
enum TSynapseListenerIPVersions : uint8_t {
  ipver_46 = 0,  // IPv6 (only) and IPv4
  ipver_4 = 1,
  ipver_6 = 2,
};

// Display texts "46", "4", "6", in the order of the values.
inline constexpr std::u16string_view SynapseListenerIPVersionsText[3] = {u"46", u"4", u"6"};

// The display text of V; empty for a value outside the type.
std::u16string_view SynapseListenerIPVersionText(TSynapseListenerIPVersions V);
