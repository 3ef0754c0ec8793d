// The faults the simulated server raises: the typed fault records, the platform's argument
// errors as fault details, an untyped fault and an ordinary exception. The dispatcher turns
// each into the message WCF sends for it.
using System;
using System.Globalization;
using System.Linq;
using System.ServiceModel;
using Korvax.Tessel.APIServer.ExceptionFaults;
using Korvax.Tessel.APIServer.Model.Enumeration;

namespace Tessel.TerminalSim
{
  static class Faults
  {
    /// <summary>The client ID whose calls answer with the fault of the captured fault vectors.</summary>
    public const string FaultClientID = "0badc0de-0000-4000-8000-00000000fa17";

    public static readonly string[] Kinds = {
      "ConnectIsIllegal", "APIServiceIsUnavailable", "SDServerNotConnected", "SDServerPerformFailed",
      "ScaleNotExist", "UnitIsNotSupport", "DiscreteIODeviceNotExist", "DiscreteIOPortOutOfRange",
      "AnalogOutputBoardNotAvailable", "AnalogOutputBoardNotInAppMode", "ArgumentNull", "ArgumentOutOfRange",
      "Argument", "Untyped", "Internal",
    };

    static Exception Typed<T>(T detail, string reason)
    {
      return new FaultException<T>(detail, new FaultReason(new FaultReasonText(reason, "en-US")));
    }

    public static Exception ConnectIsIllegal(string clientID)
    {
      return Typed(new ConnectIsIllegalExceptionFault { ClientID = clientID }, "The client connection is illegal.");
    }

    public static Exception APIServiceIsUnavailable()
    {
      return Typed(new APIServiceIsUnavailableExceptionFault(), "The API service is unavailable.");
    }

    public static Exception SDServerNotConnected()
    {
      return Typed(new SDServerNotConnectedExceptionFault { IPAddress = "127.0.0.1", Port = 1701 },
                   "The SD server is not connected.");
    }

    public static Exception SDServerPerformFailed(string command, string response)
    {
      return Typed(new SDServerPerformFailedExceptionFault { Command = command, Response = response },
                   "The SD server command failed.");
    }

    public static Exception ScaleNotExist(int scaleNo)
    {
      return Typed(new ScaleNotExistExceptionFault { ScaleNo = scaleNo }, "The scale does not exist.");
    }

    public static Exception UnitIsNotSupport()
    {
      return Typed(new UnitIsNotSupportExceptionFault(), "The unit is not supported.");
    }

    public static Exception DeviceNotExist(enumIOBoardType type, byte slot)
    {
      return Typed(new DiscreteIODeviceNotExistExceptionFault { BoardType = type, SlotNo = slot },
                   "The IO device does not exist.");
    }

    public static Exception PortOutOfRange(enumIOBoardType type, enumIODirection direction, byte port)
    {
      var detail = new DiscreteIOPortOutOfRangeExceptionFault {
        BoardType = type, Direction = direction, MaxPortNo = Board.MaxPort, MinPortNo = Board.MinPort, PortNo = port,
      };
      return Typed(detail, "The port number is out of range.");
    }

    public static Exception AnalogOutputNotAvailable()
    {
      return Typed(new AnalogOutputBoardNotAvailableExceptionFault(), "The analog output board is not available.");
    }

    public static Exception AnalogOutputNotInAppMode()
    {
      return Typed(new AnalogOutputBoardNotInAppModeExceptionFault(),
                   "The analog output board is not in the application mode.");
    }

    public static Exception ArgumentNull(string parameter)
    {
      var e = new ArgumentNullException(parameter);
      return Typed(e, e.Message);
    }

    public static Exception ArgumentOutOfRange(string parameter, object actual, string message)
    {
      return Typed(new ArgumentOutOfRangeException(parameter, actual, message), message);
    }

    public static Exception Argument(string parameter, string message)
    {
      return Typed(new ArgumentException(message, parameter), message);
    }

    public static Exception Untyped(string reason)
    {
      return new FaultException(reason);
    }

    public static Exception Internal()
    {
      return new InvalidOperationException("Simulated failure inside the server.");
    }

    static object Arg(Operation op, object[] args, string name)
    {
      for (int i = 0; i < op.Parameters.Length; i++)
        if (string.Equals(op.Parameters[i].Name, name, StringComparison.OrdinalIgnoreCase))
          return args[i];
      return null;
    }

    /// <summary>The fault of a kind for a call, its members filled from the call's arguments where
    /// they have them.</summary>
    public static Exception Make(string kind, Operation op, object[] args)
    {
      var clientID = Arg(op, args, "clientID") as string;
      var scaleNo = Arg(op, args, "scaleNo") as int? ?? 0;
      var board = Arg(op, args, "boardType") as enumIOBoardType? ?? enumIOBoardType.LocalIO;
      var slot = Arg(op, args, "slotNo") as byte? ?? 0;
      var port = Arg(op, args, "portNo") as byte? ?? 0;
      var direction = op.Name.Contains("Output") ? enumIODirection.IO_Output : enumIODirection.IO_Input;
      var lastParameter = op.Parameters.Length > 0 ? op.Parameters.Last().Name : "clientID";
      switch (kind) {
        case "ConnectIsIllegal": return ConnectIsIllegal(clientID);
        case "APIServiceIsUnavailable": return APIServiceIsUnavailable();
        case "SDServerNotConnected": return SDServerNotConnected();
        case "SDServerPerformFailed": return SDServerPerformFailed(op.Name, "E1");
        case "ScaleNotExist": return ScaleNotExist(scaleNo);
        case "UnitIsNotSupport": return UnitIsNotSupport();
        case "DiscreteIODeviceNotExist": return DeviceNotExist(board, slot);
        case "DiscreteIOPortOutOfRange": return PortOutOfRange(board, direction, port);
        case "AnalogOutputBoardNotAvailable": return AnalogOutputNotAvailable();
        case "AnalogOutputBoardNotInAppMode": return AnalogOutputNotInAppMode();
        case "ArgumentNull": return ArgumentNull(lastParameter);
        case "ArgumentOutOfRange":
          return ArgumentOutOfRange(lastParameter, Arg(op, args, lastParameter), "Simulated argument out of range.");
        case "Argument": return Argument(lastParameter, "Simulated argument fault.");
        case "Untyped": return Untyped("Simulated untyped fault.");
        case "Internal": return Internal();
        default: throw new ArgumentException("unknown fault kind " + kind);
      }
    }

    /// <summary>The fault that the capture server answered for a call of the fault client, or
    /// null where it served that operation normally.</summary>
    public static Exception ForFaultClient(Operation op, object[] args)
    {
      switch (op.Name) {
        case "RegisterClient":
        case "UnRegisterClient":
        case "GetIOSetting":
          return ConnectIsIllegal(FaultClientID);
        case "GetWeightWindowStatus":
        case "GetPLCCardSettingFromServer":
          return APIServiceIsUnavailable();
        case "GetTerminalSetting":
        case "CyclicInputData":
          return SDServerNotConnected();
        case "ButtonTareScale":
          return SDServerPerformFailed("T", null);
        case "SetOutputStatus":
          return SDServerPerformFailed(string.Format(CultureInfo.InvariantCulture, "IO {0} {1} {2}", args[2], args[3],
                                                     (int)(enumElectricalLevel)args[4] == 0 ? 1 : 0),
                                       "E2");
        case "SetAnalogOutputValue": {
          var value = (double)args[1];
          return value >= 0 && value <= 100 ? AnalogOutputNotAvailable() : AnalogOutputNotInAppMode();
        }
        case "SetNeedWeightData":
        case "SetNeedIOStatus":
          return Untyped("The client is not registered.");
        case "SwitchSecondaryUnit":
          return Internal();
        default:
          return null;
      }
    }
  }
}
