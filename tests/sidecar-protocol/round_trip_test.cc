#include "sidecar-protocol/protocol.h"
#include "sidecar-protocol/catalogue_testing.h"

#include <gtest/gtest.h>

namespace velkor::sidecar {
namespace {

using namespace catalogue_testing;

TEST(SidecarCatalogue, EveryVariantOfEveryUnionRoundTrips) {
  expect_every_variant_round_trips<ProtocolFrame>();
  expect_every_variant_round_trips<OwnershipScope>(/*record_named=*/false);  // `Vm` holds a VmOwnership
  expect_every_variant_round_trips<RequestPayload>();
  expect_every_variant_round_trips<ResponsePayload>();
  expect_every_variant_round_trips<EventPayload>();
  expect_every_variant_round_trips<SidecarRequestPayload>();
  expect_every_variant_round_trips<SidecarResponsePayload>();
  expect_every_variant_round_trips<SidecarPlacement>();
  expect_every_variant_round_trips<FsPermissionScope>();
  expect_every_variant_round_trips<PatternPermissionScope>();
}

}  // namespace
}  // namespace velkor::sidecar
