#pragma once
// Everything an application uses of tessel: the client connection and the
// object model it builds (terminal and scales, discrete IO, PLC and analog
// output), its events and event arguments, the service contracts with their
// records and copies, the failure kinds and the toolkit logger.

#include "tessel/client/APIClient.hpp"
#include "tessel/client/ClientChannel.hpp"
#include "tessel/client/ClientNotify.hpp"
#include "tessel/client/Exceptions.hpp"
#include "tessel/client/OSEnvironment.hpp"
#include "tessel/client/QorinLogger.hpp"
#include "tessel/contracts/CloneData.hpp"
#include "tessel/contracts/DataContract.hpp"
#include "tessel/contracts/Enumerations.hpp"
#include "tessel/contracts/Faults.hpp"
#include "tessel/contracts/IAPIService.hpp"
#include "tessel/contracts/IAPIServiceIO.hpp"
#include "tessel/contracts/IORecords.hpp"
#include "tessel/contracts/PLCRecords.hpp"
#include "tessel/contracts/WeighingRecords.hpp"
#include "tessel/events/Event.hpp"
#include "tessel/events/EventArgs.hpp"
#include "tessel/io/DiscreteIOExceptions.hpp"
#include "tessel/io/DiscreteIOManager.hpp"
#include "tessel/io/IOBoard.hpp"
#include "tessel/io/PortStatusEventArgs.hpp"
#include "tessel/plc/AnalogOutputCard.hpp"
#include "tessel/plc/CommonPLCCard.hpp"
#include "tessel/plc/PLCManager.hpp"
#include "tessel/weighing/Scale.hpp"
#include "tessel/weighing/Terminal.hpp"
