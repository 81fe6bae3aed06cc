/*
 * Gives the display text of an IP version, empty when out of range.
 */
#include "qen_snps_types.h"

std::u16string_view SynapseListenerIPVersionText(TSynapseListenerIPVersions V)
{
  return unsigned(V) < 3 ? SynapseListenerIPVersionsText[V] : std::u16string_view();
}
