/*
 * Lists the record, fault and map types of the two service contracts in one table, so that code
 * can go through them without naming each type. A row holds a label, the type's description from
 * Describe and a function that makes an empty slot. A type missing from the table is not seen by
 * code that walks it.
 */
#include "client/service/wire/DataContracts.hpp"

#include "tessel/contracts/Faults.hpp"
#include "tessel/contracts/IAPIService.hpp"
#include "tessel/contracts/IAPIServiceIO.hpp"
#include "tessel/contracts/IORecords.hpp"
#include "tessel/contracts/PLCRecords.hpp"
#include "tessel/contracts/WeighingRecords.hpp"

namespace tessel::service::wire {
namespace {

namespace ws = api::APIServiceReference;
namespace io = api::APIServiceIOReference;

template <class Slot>
RegisteredType Entry(std::string_view label) {
  // Slot is itself a shared_ptr type, so the function returns a pointer to a null shared_ptr, not
  // to a record. The shared_ptr<void> still destroys the Slot correctly, because it keeps the
  // deleter from make_shared.
  return {label, &Describe<Slot>(), [] { return std::shared_ptr<void>(std::make_shared<Slot>()); }};
}

// TESSEL_WS(Weight) gives the label "APIServiceReference::Weight". The prefix keeps apart names
// that both services have, such as InputStatus.
#define TESSEL_WS(R) Entry<std::shared_ptr<ws::R>>("APIServiceReference::" #R)
#define TESSEL_IO(R) Entry<std::shared_ptr<io::R>>("APIServiceIOReference::" #R)

}  // namespace

std::span<const RegisteredType> RegisteredTypes() {
  // Static, because the returned span only points into the array; it is built once, on the first
  // call.
  static const RegisteredType types[] = {
      TESSEL_WS(Weight),
      TESSEL_WS(WeightRange),
      TESSEL_WS(TerminalSetting),
      TESSEL_WS(WeightWindow),
      TESSEL_WS(AlibiRecord),
      TESSEL_WS(ScaleSetting),
      TESSEL_WS(ScaleWeightData),
      TESSEL_WS(InputStatus),
      TESSEL_WS(IOBoardIOStatus),
      TESSEL_WS(PLCSetting),
      TESSEL_WS(AnalogOutputSetting),
      TESSEL_WS(APIServiceIsUnavailableExceptionFault),
      TESSEL_WS(ConnectIsIllegalExceptionFault),
      TESSEL_WS(SDServerNotConnectedExceptionFault),
      TESSEL_WS(SDServerPerformFailedExceptionFault),
      TESSEL_WS(ScaleNotExistExceptionFault),
      TESSEL_WS(UnitIsNotSupportExceptionFault),
      TESSEL_IO(InputStatus),
      TESSEL_IO(IOBoardIOStatus),
      TESSEL_IO(IOSetting),
      TESSEL_IO(PLCSetting),
      TESSEL_IO(AnalogOutputSetting),
      TESSEL_IO(APIServiceIsUnavailableExceptionFault),
      TESSEL_IO(ConnectIsIllegalExceptionFault),
      TESSEL_IO(SDServerNotConnectedExceptionFault),
      TESSEL_IO(SDServerPerformFailedExceptionFault),
      TESSEL_IO(DiscreteIODeviceNotExistExceptionFault),
      TESSEL_IO(DiscreteIOPortOutOfRangeExceptionFault),
      TESSEL_IO(AnalogOutputBoardNotAvailableExceptionFault),
      TESSEL_IO(AnalogOutputBoardNotInAppModeExceptionFault),
      Entry<std::shared_ptr<ws::WeightDataMap>>("APIServiceReference::WeightDataMap"),
      Entry<std::shared_ptr<ws::IOStatusMap>>("APIServiceReference::IOStatusMap"),
  };
  return types;
}

#undef TESSEL_WS
#undef TESSEL_IO

}  // namespace tessel::service::wire
