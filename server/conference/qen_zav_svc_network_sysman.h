// The network's side of the system managers: the verdicts the manager links
// return for clients, the managers coming online and going offline, and the
// manager-mode change from the command channel. The members are declared in
// TZAVServNetwork (qen_zav_svc_network.h) and defined in
// qen_zav_svc_network_sysman.cpp; this header names the helpers shared with
// the tests.
#pragma once

#include <cstdint>

#include "qen_zav_svc_network.h"

// Whether a refusal rests on a manager's explicit WRONG or BLOCK answer.
// Such a refusal holds for every privilege: privileges rest on the e-mail
// alone, so a refused password must not let anyone in as an owner.
bool ZAVManagerRefusalIsExplicit(const TZAVSVCContext *client, int32_t effectiveMask);
