#pragma once
// Copies made in a given arena (transport/serialization/RecordArena.hpp), for the components that
// make several records at once, such as a scale taking a weight push: its cache's copy, the
// event's copy and the event's argument object then cost one allocation.

#include <cstddef>
#include <memory>

#include "tessel/contracts/WeighingRecords.hpp"
#include "transport/serialization/RecordArena.hpp"

namespace Korvax::Tessel::APIClient::detail {

using RecordArena = ::tessel::transport::serialization::RecordArena;

/// As CloneData::CloneScaleWeightData, with the copy and its weights made in `arena`.
std::shared_ptr<APIServiceReference::ScaleWeightData> CloneScaleWeightDataIn(
    const std::shared_ptr<APIServiceReference::ScaleWeightData>& source, RecordArena& arena);

/// The block size for `copies` copies of a ScaleWeightData with its four weights and `extra`
/// bytes more.
constexpr std::size_t ScaleWeightDataBlock(std::size_t copies, std::size_t extra = 0) {
  namespace W = APIServiceReference;
  constexpr std::size_t head = RecordArena::BlockFor<>();
  constexpr std::size_t copy =
      RecordArena::BlockFor<W::ScaleWeightData, W::Weight, W::Weight, W::Weight, W::Weight>() - head;
  return head + copies * copy + extra;
}

}  // namespace Korvax::Tessel::APIClient::detail
