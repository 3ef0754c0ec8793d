#pragma once
// Everything an application uses of tessel: the client object model, its
// events and event arguments, the service contracts with their records and
// copies, the failure kinds and the toolkit logger.

#include "tessel/client/ClientChannel.hpp"
#include "tessel/client/ClientNotify.hpp"
#include "tessel/client/Exceptions.hpp"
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
