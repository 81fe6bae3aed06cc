// The receiver sets of the client lists, the administration list messages,
// the text messages and the first messages of a new client: each names the
// (mask, value) test over a client's status word that picks who gets what.
// The transmitting sets (ztr_...) are in qen_zav_svc_network_tx.h.
#pragma once

#include "qen_zav_svc_context.h"
#include "qen_zav_svc_network_tx.h"

// Bits that keep a client from any list: the parrot and a leaving client.
inline constexpr uint32_t zlx_NoList = zcs_Leaving | zcs_Parrot;

// ---- Client lists (SendClientLists) ----
// COUNT format.
inline constexpr TZAVTxReceivers zlr_Count{zlx_NoList | zcs_ListFormatMask, zcs_ListCOUNT};
// DIFF format with UTF-8: the full list while a newbie, then differences.
inline constexpr TZAVTxReceivers zlr_DiffFull{zlx_NoList | zcs_Newbie | zcs_ListFormatMask | zcs_UTF8,
                                             zcs_Newbie | zcs_ListDIFF | zcs_UTF8};
inline constexpr TZAVTxReceivers zlr_DiffDelta{zlr_DiffFull.Mask, zcs_ListDIFF | zcs_UTF8};
// Classic (ZAV) format: the aggregated two-line list or the full one.
inline constexpr TZAVTxReceivers zlr_ZavAggregated{zlx_NoList | zcs_ListFormatMask | zcs_AggregateList,
                                                  zcs_AggregateList};
inline constexpr TZAVTxReceivers zlr_ZavFull{zlr_ZavAggregated.Mask, 0};

// ---- Administration lists (_hb_Blocked ... _hb_Notices) ----
// Blocks and mutes: owners and administrators (entitlement bit 1).
inline constexpr TZAVTxReceivers zlm_MutesBlocksUTF8{zlx_NoList | zcs_Entitle1 | zcs_UTF8, zcs_Entitle1 | zcs_UTF8};
inline constexpr TZAVTxReceivers zlm_MutesBlocks8{zlm_MutesBlocksUTF8.Mask, zcs_Entitle1};
// Administrators, access list, notice: owners (entitlement bits 1 and 2).
inline constexpr TZAVTxReceivers zlm_OwnerUTF8{zlx_NoList | zcs_Entitle1 | zcs_Entitle2 | zcs_UTF8,
                                              zcs_EntitleOwner | zcs_UTF8};
inline constexpr TZAVTxReceivers zlm_Owner8{zlm_OwnerUTF8.Mask, zcs_EntitleOwner};
// Access modes: owners, one form for all.
inline constexpr TZAVTxReceivers zlm_Modes{zlx_NoList | zcs_Entitle1 | zcs_Entitle2, zcs_EntitleOwner};

// ---- Text messages (over the raw status word) ----
inline constexpr uint32_t zmx_NoMessages = zcs_NoServerMessages | zcs_Leaving;
// Cache clients of an extended UTF-8 list: slot definition and messenger select.
inline constexpr TZAVTxReceivers zmr_Cache{zmx_NoMessages | zcs_CacheList | zcs_ExtendedList | zcs_UTF8,
                                          zcs_CacheList | zcs_ExtendedList | zcs_UTF8};
// Private message to a cache client without speaker information: 0x8F first.
inline constexpr TZAVTxReceivers zmr_MessengerInfo{zmr_Cache.Mask | zcs_SpeakerInfo, zmr_Cache.Value};
// "TME:": the UTF-8 form to extended UTF-8 clients, the 8-bit one to the
// other extended clients.
inline constexpr TZAVTxReceivers zmr_ExtendedUTF8{zmx_NoMessages | zcs_ExtendedList | zcs_UTF8,
                                                 zcs_ExtendedList | zcs_UTF8};
inline constexpr TZAVTxReceivers zmr_Extended8{zmr_ExtendedUTF8.Mask, zcs_ExtendedList};
// "TM:": every extended client.
inline constexpr TZAVTxReceivers zmr_Extended{zmx_NoMessages | zcs_ExtendedList, zcs_ExtendedList};
// Classic clients: the full list ones, and the aggregated ones (which see
// the aggregate ID as sender).
inline constexpr TZAVTxReceivers zmr_Classic{zmx_NoMessages | zcs_ExtendedList | zcs_AggregateList, 0};
inline constexpr TZAVTxReceivers zmr_Aggregated{zmr_Classic.Mask, zcs_AggregateList};

// ---- First messages of a new client (_hb_Newbies) ----
inline constexpr TZAVTxReceivers zbr_NetworksUTF8{zcs_Leaving | zcs_UTF8, zcs_UTF8};
inline constexpr TZAVTxReceivers zbr_Networks8{zcs_Leaving | zcs_UTF8, 0};
inline constexpr TZAVTxReceivers zbr_ParrotMessenger{zcs_CacheList | zcs_Leaving | zcs_UTF8, zcs_CacheList | zcs_UTF8};
inline constexpr TZAVTxReceivers zbr_TxApproval{zcs_Leaving | zcs_Transmitter, zcs_Transmitter};
