// The terminal's wire contracts: the weighing service with its callback contract, the IO
// service, their data contracts, enumerations and fault records. Names, namespaces, member
// names and operation order are wire facts; members carry no explicit order, so the
// serializer writes them in ordinal order of their names.
using System.Collections.Generic;
using System.Runtime.Serialization;
using System.ServiceModel;

namespace Qorin.Common.Toolkit.WCF
{
  /// <summary>Base of every fault record; it adds no data member of its own.</summary>
  [DataContract(Namespace = "http://schemas.datacontract.org/2004/07/Qorin.Common.Toolkit.WCF")]
  public class WCFExceptionFaultBase
  {
    public WCFExceptionFaultBase() { }
  }
}

namespace Korvax.Tessel.APIServer.Model.Enumeration
{
  static class Ns
  {
    public const string Value = "http://schemas.datacontract.org/2004/07/Korvax.Tessel.APIServer.Model.Enumeration";
  }

  [DataContract(Namespace = Ns.Value)]
  public enum enumSwitchScaleResult
  {
    [EnumMember] SWITCHSCALE_FAILED = 1,
    [EnumMember] SWITCHSCALE_NOTPERFORMED = 2,
    [EnumMember] SWITCHSCALE_SUCCESS = 0,
    [EnumMember] SWITCHSCALE_UNKNOWNERROR = -1,
  }

  [DataContract(Namespace = Ns.Value)]
  public enum enumUIDockStyle
  {
    [EnumMember] None = 0,
    [EnumMember] Up = 1,
    [EnumMember] Bottom = 2,
  }

  [DataContract(Namespace = Ns.Value)]
  public enum enumWeighingWindowSize
  {
    [EnumMember] BIG_SIZE = 0,
    [EnumMember] SMALL_SIZE = 1,
  }

  [DataContract(Namespace = Ns.Value)]
  public enum enumLanguage
  {
    [EnumMember] ENG = 0,
    [EnumMember] CHN = 1,
  }

  [DataContract(Namespace = Ns.Value)]
  public enum enumWeightUnit
  {
    [EnumMember] None = 0,
    [EnumMember] pounds = 1,
    [EnumMember] kilograms = 2,
    [EnumMember] grams = 3,
    [EnumMember] metric_tons = 4,
    [EnumMember] tons = 5,
    [EnumMember] troy_ounce = 6,
    [EnumMember] penny_weights = 7,
    [EnumMember] ounces = 8,
    [EnumMember] customer_unit = 9,
  }

  [DataContract(Namespace = Ns.Value)]
  public enum enumScaleType
  {
    [EnumMember] Analog_Scale = 65,
    [EnumMember] Halvren_Truck_Scale = 84,
    [EnumMember] Marlit_Scale = 80,
    [EnumMember] Quenda_High_Precision_Scale = 73,
    [EnumMember] Zoltav_High_Precision_Scale = 68,
    [EnumMember] Pelkor_Lab_Balance = 83,
    [EnumMember] Summing = 85,
    [EnumMember] None = 78,
  }

  [DataContract(Namespace = Ns.Value)]
  public enum enumVerificationInterval
  {
    [EnumMember] E_TO_D = 0,
    [EnumMember] E_TO_10D = 1,
  }

  [DataContract(Namespace = Ns.Value)]
  public enum enumScaleStaus
  {
    [EnumMember] STATUS_WEIGHTOK = 0,
    [EnumMember] STATUS_INVALIDWEIGHT = 1,
    [EnumMember] STATUS_UNDERLOAD = 2,
    [EnumMember] STATUS_OVERLOAD = 3,
    [EnumMember] STATUS_UNKNOWNERROR = 4,
  }

  [DataContract(Namespace = Ns.Value)]
  public enum enumScaleWeighingMode
  {
    [EnumMember] GROSS_MODE = 0,
    [EnumMember] NET_MODE = 1,
    [EnumMember] INVALID_MODE = 99,
  }

  [DataContract(Namespace = Ns.Value)]
  public enum enumWeightStatus
  {
    [EnumMember] VALID_WEIGHT = 0,
    [EnumMember] INVALID_WEIGHT = 1,
    [EnumMember] OVERLOADED = 2,
    [EnumMember] UNDERLOADED = 3,
  }

  [DataContract(Namespace = Ns.Value)]
  public enum enumTareResult
  {
    [EnumMember] TARE_NOTPERFORMED = 0,
    [EnumMember] TARE_INPROGRESS = 1,
    [EnumMember] TARE_SUCCESS = 2,
    [EnumMember] TARE_FAILED = 3,
    [EnumMember] TARE_OVERLOAD = 4,
    [EnumMember] TARE_UNDERLOAD = 5,
    [EnumMember] TARE_NOTSUPPORTED = 6,
  }

  [DataContract(Namespace = Ns.Value)]
  public enum enumZeroResult
  {
    [EnumMember] ZERO_NOTPERFORMED = 0,
    [EnumMember] ZERO_INPROGRESS = 1,
    [EnumMember] ZERO_SUCCESS = 2,
    [EnumMember] ZERO_FAILED = 3,
    [EnumMember] ZERO_OVERLOAD = 4,
    [EnumMember] ZERO_UNDERLOAD = 5,
  }

  [DataContract(Namespace = Ns.Value)]
  public enum enumSwitchUnitResult
  {
    [EnumMember] SWITCHUNIT_SUCCESS = 0,
    [EnumMember] SWITCHUNIT_FAILED = 1,
    [EnumMember] SWITCHUNIT_NOTPERFORMED = 2,
    [EnumMember] SWITCHUNIT_UNKNOWNERROR = 3,
  }

  [DataContract(Namespace = Ns.Value)]
  public enum enumZeroStatus
  {
    [EnumMember] ZERO_STATUS = 0,
    [EnumMember] NOT_ZERO_STATUS = 1,
    [EnumMember] INVALID_STATUS = 99,
  }

  [DataContract(Namespace = Ns.Value)]
  public enum enumIOBoardType
  {
    [EnumMember] LocalIO = 0,
    [EnumMember] RemoteIO = 1,
  }

  [DataContract(Namespace = Ns.Value)]
  public enum enumElectricalLevel
  {
    [EnumMember] Low = 0,
    [EnumMember] High = 1,
    [EnumMember] Invalid = 99,
  }

  [DataContract(Namespace = Ns.Value)]
  public enum enumIODirection
  {
    [EnumMember] IO_Input = 0,
    [EnumMember] IO_Output = 1,
  }

  [DataContract(Namespace = Ns.Value)]
  public enum enumPLCType
  {
    [EnumMember] ControlNet = 1,
    [EnumMember] ProfiBusDP = 2,
    [EnumMember] EthernetIP = 3,
    [EnumMember] DeviceNet = 4,
    [EnumMember] UnknownType = 99,
  }

  [DataContract(Namespace = Ns.Value)]
  public enum enumAnalogOutputType
  {
    [EnumMember] Voltage = 0,
    [EnumMember] Current = 1,
  }

  [DataContract(Namespace = Ns.Value)]
  public enum enumPLCOperationResult
  {
    [EnumMember] PLC_SUCCESSFULLY = 0,
    [EnumMember] PLC_BOARD_NOT_INSTALLED = 1,
    [EnumMember] PLC_NOT_IN_APPMODE = 2,
    [EnumMember] PLC_OFFLINE = 3,
    [EnumMember] PLC_INPUT_PARAM_ERROR = 4,
    [EnumMember] PLC_NO_NEW_INPUT_DATA = 5,
    [EnumMember] PLC_UNKNOWN_ERROR = -1,
  }
}

namespace Korvax.Tessel.APIServer.Model
{
  using Korvax.Tessel.APIServer.Model.Enumeration;

  static class Ns
  {
    public const string Value = "http://schemas.datacontract.org/2004/07/Korvax.Tessel.APIServer.Model";
  }

  /// <summary>Keeps the members a record received but does not know, to send them back.</summary>
  [DataContract(Namespace = Ns.Value)]
  public abstract class Record : IExtensibleDataObject
  {
    public ExtensionDataObject ExtensionData { get; set; }
  }

  [DataContract(Namespace = Ns.Value)]
  public class TerminalSetting : Record
  {
    [DataMember] public string APIClientVersion { get; set; }
    [DataMember] public string APIServerCodePage { get; set; }
    [DataMember] public string APIServerVersion { get; set; }
    [DataMember] public string ApplicatonVerison { get; set; }
    [DataMember] public string BIOSVersion { get; set; }
    [DataMember] public int CurrentScaleNo { get; set; }
    [DataMember] public string ScaleNos { get; set; }
    [DataMember] public string SerialNumber { get; set; }
    [DataMember] public string TerminalID1 { get; set; }
    [DataMember] public string TerminalID2 { get; set; }
    [DataMember] public string TerminalID3 { get; set; }
    [DataMember] public bool WMApprovalMode { get; set; }
  }

  [DataContract(Namespace = Ns.Value)]
  public class WeightWindow : Record
  {
    [DataMember] public enumUIDockStyle DockStyle { get; set; }
    [DataMember] public int Height { get; set; }
    [DataMember] public bool IsHidden { get; set; }
    [DataMember] public int Left { get; set; }
    [DataMember] public enumWeighingWindowSize Size { get; set; }
    [DataMember] public int Top { get; set; }
    [DataMember] public int Width { get; set; }
  }

  [DataContract(Namespace = Ns.Value)]
  public class AlibiRecord : Record
  {
    [DataMember] public int ID { get; set; }
  }

  [DataContract(Namespace = Ns.Value)]
  public class WeightRange : Record
  {
    [DataMember] public enumWeightUnit RangeUnit { get; set; }
    [DataMember] public double Resolution { get; set; }
    [DataMember] public enumWeightUnit ResolutionUnit { get; set; }
    [DataMember] public double UpValveWeight { get; set; }
  }

  [DataContract(Namespace = Ns.Value)]
  public class ScaleSetting : Record
  {
    [DataMember] public bool Approval { get; set; }
    [DataMember] public string AutoStableLevel { get; set; }
    [DataMember] public List<string> AutoStableLevelList { get; set; }
    [DataMember] public bool AutoTareEnabled { get; set; }
    [DataMember] public bool AutoTarePossible { get; set; }
    [DataMember] public bool AutoZeroEnabled { get; set; }
    [DataMember] public bool AutoZeroPossible { get; set; }
    [DataMember] public bool ConversionAllowed { get; set; }
    [DataMember] public enumLanguage CurrentLanguage { get; set; }
    [DataMember] public enumWeightUnit CurrentUnit { get; set; }
    [DataMember] public bool IsRestarting { get; set; }
    [DataMember] public double MaxCapacity { get; set; }
    [DataMember] public enumWeightUnit MaxCapacityUnit { get; set; }
    [DataMember] public double MaxPresetTare { get; set; }
    [DataMember] public enumWeightUnit MaxPresetTareUnit { get; set; }
    [DataMember] public double MinCapacity { get; set; }
    [DataMember] public enumWeightUnit MinCapacityUnit { get; set; }
    [DataMember] public enumWeightUnit PrimaryUnit { get; set; }
    [DataMember] public WeightRange Range1 { get; set; }
    [DataMember] public WeightRange Range2 { get; set; }
    [DataMember] public WeightRange Range3 { get; set; }
    [DataMember] public bool RestartPossible { get; set; }
    [DataMember] public int ScaleNO { get; set; }
    [DataMember] public enumScaleType ScaleType { get; set; }
    [DataMember] public enumWeightUnit SecondUnit { get; set; }
    [DataMember] public List<enumWeightUnit> SecondUnitList { get; set; }
    [DataMember] public string SerialNumber { get; set; }
    [DataMember] public List<enumLanguage> SupportLanguageList { get; set; }
    [DataMember] public int UpdateRate { get; set; }
    [DataMember] public List<int> UpdateRateList { get; set; }
    [DataMember] public enumVerificationInterval VerificationInterval { get; set; }
    [DataMember] public string VibrationAdapter { get; set; }
    [DataMember] public List<string> VibrationAdapterList { get; set; }
    [DataMember] public string WeightProcessAdapter { get; set; }
    [DataMember] public List<string> WeightProcessAdapterList { get; set; }
  }

  [DataContract(Namespace = Ns.Value)]
  public class Weight : Record
  {
    [DataMember] public byte Digitals { get; set; }
    [DataMember] public enumWeightStatus Status { get; set; }
    [DataMember] public enumWeightUnit Unit { get; set; }
    [DataMember] public double WeightValue { get; set; }
  }

  [DataContract(Namespace = Ns.Value)]
  public class ScaleWeightData : Record
  {
    [DataMember] public Weight GrossWeight { get; set; }
    [DataMember] public Weight HighSolutionWeight { get; set; }
    [DataMember] public Weight NetWeight { get; set; }
    [DataMember] public enumScaleStaus ScaleStatus { get; set; }
    [DataMember] public enumScaleWeighingMode ScaleWeighingMode { get; set; }
    [DataMember] public Weight TareWeight { get; set; }
    [DataMember] public bool WeightStable { get; set; }
  }

  [DataContract(Namespace = Ns.Value)]
  public class InputStatus : Record
  {
    [DataMember] public enumElectricalLevel ElectricalLevel { get; set; }
    [DataMember] public bool HaveFallingEdgeEvent { get; set; }
    [DataMember] public bool HaveRisingEdgeEvent { get; set; }
    [DataMember] public bool IsValid { get; set; }
  }

  [DataContract(Namespace = Ns.Value)]
  public class IOBoardIOStatus : Record
  {
    [DataMember] public Dictionary<byte, InputStatus> InputStatuses { get; set; }
    [DataMember] public bool IsAvailable { get; set; }
    [DataMember] public Dictionary<byte, enumElectricalLevel> OutputStatuses { get; set; }
  }

  [DataContract(Namespace = Ns.Value)]
  public class IOSetting : Record
  {
    [DataMember] public bool AutoResetFallingEdgeEvents { get; set; }
    [DataMember] public bool AutoResetRisingEdgeEvents { get; set; }
    [DataMember] public Dictionary<enumIOBoardType, List<byte>> IODevices { get; set; }
  }

  [DataContract(Namespace = Ns.Value)]
  public class PLCSetting : Record
  {
    [DataMember] public int InputCyclicLength { get; set; }
    [DataMember] public bool IsAppModeEnabled { get; set; }
    [DataMember] public bool IsEnabled { get; set; }
    [DataMember] public int OutputCyclicLength { get; set; }
    [DataMember] public enumPLCType PLCType { get; set; }
  }

  [DataContract(Namespace = Ns.Value)]
  public class AnalogOutputSetting : Record
  {
    [DataMember] public bool IsAppModeEnabled { get; set; }
    [DataMember] public bool IsEnabled { get; set; }
    [DataMember] public enumAnalogOutputType OutputType { get; set; }
    [DataMember] public double SpanValue { get; set; }
    [DataMember] public double ZeroValue { get; set; }
  }
}

namespace Korvax.Tessel.APIServer.ExceptionFaults
{
  using Korvax.Tessel.APIServer.Model.Enumeration;
  using Qorin.Common.Toolkit.WCF;

  static class Ns
  {
    public const string Value = "http://schemas.datacontract.org/2004/07/Korvax.Tessel.APIServer.ExceptionFaults";
  }

  /// <summary>Fault record base that keeps unknown members, as every record does.</summary>
  [DataContract(Namespace = Ns.Value)]
  public abstract class FaultRecord : WCFExceptionFaultBase, IExtensibleDataObject
  {
    public ExtensionDataObject ExtensionData { get; set; }
  }

  [DataContract(Namespace = Ns.Value)]
  public class APIServiceIsUnavailableExceptionFault : FaultRecord
  {
  }

  [DataContract(Namespace = Ns.Value)]
  public class ConnectIsIllegalExceptionFault : FaultRecord
  {
    [DataMember] public string ClientID { get; set; }
  }

  [DataContract(Namespace = Ns.Value)]
  public class SDServerNotConnectedExceptionFault : FaultRecord
  {
    [DataMember] public string IPAddress { get; set; }
    [DataMember] public int Port { get; set; }
  }

  [DataContract(Namespace = Ns.Value)]
  public class SDServerPerformFailedExceptionFault : FaultRecord
  {
    [DataMember] public string Command { get; set; }
    [DataMember] public string Response { get; set; }
  }

  [DataContract(Namespace = Ns.Value)]
  public class ScaleNotExistExceptionFault : FaultRecord
  {
    [DataMember] public int ScaleNo { get; set; }
  }

  [DataContract(Namespace = Ns.Value)]
  public class UnitIsNotSupportExceptionFault : FaultRecord
  {
  }

  [DataContract(Namespace = Ns.Value)]
  public class DiscreteIODeviceNotExistExceptionFault : FaultRecord
  {
    [DataMember] public enumIOBoardType BoardType { get; set; }
    [DataMember] public byte SlotNo { get; set; }
  }

  [DataContract(Namespace = Ns.Value)]
  public class DiscreteIOPortOutOfRangeExceptionFault : FaultRecord
  {
    [DataMember] public enumIOBoardType BoardType { get; set; }
    [DataMember] public enumIODirection Direction { get; set; }
    [DataMember] public byte MaxPortNo { get; set; }
    [DataMember] public byte MinPortNo { get; set; }
    [DataMember] public byte PortNo { get; set; }
  }

  [DataContract(Namespace = Ns.Value)]
  public class AnalogOutputBoardNotAvailableExceptionFault : FaultRecord
  {
  }

  [DataContract(Namespace = Ns.Value)]
  public class AnalogOutputBoardNotInAppModeExceptionFault : FaultRecord
  {
  }
}

namespace Korvax.Tessel.APIServer
{
  using System;
  using System.Collections.Generic;
  using Korvax.Tessel.APIServer.ExceptionFaults;
  using Korvax.Tessel.APIServer.Model;
  using Korvax.Tessel.APIServer.Model.Enumeration;

  /// <summary>The weighing service. Every operation has a reply.</summary>
  [ServiceContract(Namespace = "http://tempuri.org/", ConfigurationName = "APIServiceReference.IAPIService",
                   CallbackContract = typeof(IAPIServiceCallback))]
  public interface IAPIService
  {
    [OperationContract]
    void ShutdownTerminal(string clientID, bool force);

    [OperationContract]
    [FaultContract(typeof(ConnectIsIllegalExceptionFault))]
    [FaultContract(typeof(APIServiceIsUnavailableExceptionFault))]
    [FaultContract(typeof(SDServerNotConnectedExceptionFault))]
    [FaultContract(typeof(SDServerPerformFailedExceptionFault))]
    [FaultContract(typeof(ArgumentNullException))]
    [FaultContract(typeof(ArgumentOutOfRangeException))]
    void RegisterClient(string clientID, string ipAddress, string description, string ciphertext);

    [OperationContract]
    bool UnRegisterClient(string clientID);

    [OperationContract]
    void SetNeedWeightData(string clientID, bool need);

    [OperationContract]
    [FaultContract(typeof(ConnectIsIllegalExceptionFault))]
    [FaultContract(typeof(APIServiceIsUnavailableExceptionFault))]
    [FaultContract(typeof(SDServerNotConnectedExceptionFault))]
    [FaultContract(typeof(SDServerPerformFailedExceptionFault))]
    [FaultContract(typeof(ScaleNotExistExceptionFault))]
    enumSwitchScaleResult SwitchScale(string clientID, int ScaleNo);

    [OperationContract]
    [FaultContract(typeof(ConnectIsIllegalExceptionFault))]
    [FaultContract(typeof(APIServiceIsUnavailableExceptionFault))]
    void ShowSetupUI(string clientID);

    [OperationContract]
    [FaultContract(typeof(ConnectIsIllegalExceptionFault))]
    [FaultContract(typeof(APIServiceIsUnavailableExceptionFault))]
    [FaultContract(typeof(SDServerNotConnectedExceptionFault))]
    [FaultContract(typeof(SDServerPerformFailedExceptionFault))]
    TerminalSetting GetTerminalSetting(string clientID);

    [OperationContract]
    [FaultContract(typeof(ConnectIsIllegalExceptionFault))]
    [FaultContract(typeof(APIServiceIsUnavailableExceptionFault))]
    void SetWeightWindowStatus(string clientID, WeightWindow weightWindowStatus);

    [OperationContract]
    [FaultContract(typeof(ConnectIsIllegalExceptionFault))]
    [FaultContract(typeof(APIServiceIsUnavailableExceptionFault))]
    WeightWindow GetWeightWindowStatus(string clientID);

    [OperationContract]
    void InsertNewAlibi(string clientID, string userData);

    [OperationContract]
    AlibiRecord ReadAlibi(string clientID, int alibiID);

    [OperationContract]
    [FaultContract(typeof(ConnectIsIllegalExceptionFault))]
    [FaultContract(typeof(APIServiceIsUnavailableExceptionFault))]
    [FaultContract(typeof(SDServerNotConnectedExceptionFault))]
    [FaultContract(typeof(SDServerPerformFailedExceptionFault))]
    [FaultContract(typeof(ScaleNotExistExceptionFault))]
    ScaleSetting GetScaleSetting(int scaleNo, string clientID);

    [OperationContract]
    [FaultContract(typeof(ConnectIsIllegalExceptionFault))]
    [FaultContract(typeof(APIServiceIsUnavailableExceptionFault))]
    [FaultContract(typeof(ScaleNotExistExceptionFault))]
    ScaleWeightData GetScaleWeight(string clientID, int scaleNo);

    [OperationContract]
    [FaultContract(typeof(ConnectIsIllegalExceptionFault))]
    [FaultContract(typeof(APIServiceIsUnavailableExceptionFault))]
    [FaultContract(typeof(SDServerNotConnectedExceptionFault))]
    [FaultContract(typeof(SDServerPerformFailedExceptionFault))]
    [FaultContract(typeof(ScaleNotExistExceptionFault))]
    enumTareResult ButtonTareScale(string clientID, int scaleNo);

    [OperationContract]
    [FaultContract(typeof(ConnectIsIllegalExceptionFault))]
    [FaultContract(typeof(APIServiceIsUnavailableExceptionFault))]
    [FaultContract(typeof(SDServerNotConnectedExceptionFault))]
    [FaultContract(typeof(SDServerPerformFailedExceptionFault))]
    [FaultContract(typeof(ScaleNotExistExceptionFault))]
    [FaultContract(typeof(ArgumentNullException))]
    [FaultContract(typeof(ArgumentException))]
    enumTareResult KeyPadTareScale(string clientID, int scaleNo, Weight tareWeight);

    [OperationContract]
    [FaultContract(typeof(ConnectIsIllegalExceptionFault))]
    [FaultContract(typeof(APIServiceIsUnavailableExceptionFault))]
    [FaultContract(typeof(SDServerNotConnectedExceptionFault))]
    [FaultContract(typeof(SDServerPerformFailedExceptionFault))]
    [FaultContract(typeof(ScaleNotExistExceptionFault))]
    enumTareResult ClearTare(string clientID, int scaleNo);

    [OperationContract]
    [FaultContract(typeof(ConnectIsIllegalExceptionFault))]
    [FaultContract(typeof(APIServiceIsUnavailableExceptionFault))]
    [FaultContract(typeof(SDServerNotConnectedExceptionFault))]
    [FaultContract(typeof(SDServerPerformFailedExceptionFault))]
    [FaultContract(typeof(ScaleNotExistExceptionFault))]
    enumZeroResult ZeroScale(string clientID, int scaleNo);

    [OperationContract]
    [FaultContract(typeof(ConnectIsIllegalExceptionFault))]
    [FaultContract(typeof(APIServiceIsUnavailableExceptionFault))]
    [FaultContract(typeof(SDServerNotConnectedExceptionFault))]
    [FaultContract(typeof(SDServerPerformFailedExceptionFault))]
    [FaultContract(typeof(ScaleNotExistExceptionFault))]
    [FaultContract(typeof(UnitIsNotSupportExceptionFault))]
    enumSwitchUnitResult SwitchUnit(string clientID, int scaleNo, enumWeightUnit unit);

    [OperationContract]
    [FaultContract(typeof(ConnectIsIllegalExceptionFault))]
    [FaultContract(typeof(APIServiceIsUnavailableExceptionFault))]
    [FaultContract(typeof(SDServerNotConnectedExceptionFault))]
    [FaultContract(typeof(SDServerPerformFailedExceptionFault))]
    [FaultContract(typeof(ScaleNotExistExceptionFault))]
    [FaultContract(typeof(UnitIsNotSupportExceptionFault))]
    enumSwitchUnitResult SwitchSecondaryUnit(string clientID, int scaleNo, enumWeightUnit unit);

    [OperationContract]
    [FaultContract(typeof(ConnectIsIllegalExceptionFault))]
    [FaultContract(typeof(APIServiceIsUnavailableExceptionFault))]
    [FaultContract(typeof(SDServerNotConnectedExceptionFault))]
    [FaultContract(typeof(SDServerPerformFailedExceptionFault))]
    [FaultContract(typeof(ScaleNotExistExceptionFault))]
    enumScaleWeighingMode GetScaleWeighingMode(string clientID, int scaleNo);

    [OperationContract]
    [FaultContract(typeof(ConnectIsIllegalExceptionFault))]
    [FaultContract(typeof(APIServiceIsUnavailableExceptionFault))]
    [FaultContract(typeof(SDServerNotConnectedExceptionFault))]
    [FaultContract(typeof(SDServerPerformFailedExceptionFault))]
    [FaultContract(typeof(ScaleNotExistExceptionFault))]
    enumZeroStatus IsAtZero(string clientID, int scaleNo);
  }

  /// <summary>The notices the server pushes to registered clients; all one-way. Their actions
  /// are named under the service contract (IAPIService/DoX).</summary>
  public interface IAPIServiceCallback
  {
    [OperationContract(IsOneWay = true)]
    void DoServerStopping(string sourceClientID);

    [OperationContract(IsOneWay = true)]
    void DoOperatorCancelShutDown(string sourceClientID, bool cancelShutDown);

    [OperationContract(IsOneWay = true)]
    void DoWeighingDataReceived(Dictionary<int, ScaleWeightData> weightDatas);

    [OperationContract(IsOneWay = true)]
    void DoCurrentScaleSwitched(string sourceClientID, int oldScaleNo, int newScaleNo);

    [OperationContract(IsOneWay = true)]
    void DoScaleWeighingModeChanged(string sourceClientID, int scaleNo, enumScaleWeighingMode scaleWeighingMode,
                                    Weight tareWeight);

    [OperationContract(IsOneWay = true)]
    void DoScaleZeroed(string sourceClientID, int scaleNo);

    [OperationContract(IsOneWay = true)]
    void DoScaleUnitChanged(string sourceClientID, int scaleNo, enumWeightUnit unit);

    [OperationContract(IsOneWay = true)]
    void DoScaleSecondaryUnitChanged(string sourceClientID, int scaleNo, enumWeightUnit unit);

    [OperationContract(IsOneWay = true)]
    void DoSetupUIStatusChanged(string sourceClientID, bool status);

    [OperationContract(IsOneWay = true)]
    void DoWeightWindowChanged(string sourceClientID, WeightWindow weightWindowStatus);

    [OperationContract(IsOneWay = true)]
    void DoNewIOStatusReached(string sourceClientID,
                              Dictionary<enumIOBoardType, Dictionary<byte, IOBoardIOStatus>> ioStatuses);

    [OperationContract(IsOneWay = true)]
    void DoAnalogOutputSettingChanged(AnalogOutputSetting setting);

    [OperationContract(IsOneWay = true)]
    void DoPLCSettingChanged(PLCSetting setting);
  }

  /// <summary>The IO service: discrete IO boards, the PLC card and the analog output card.</summary>
  [ServiceContract(Namespace = "http://tempuri.org/", ConfigurationName = "APIServiceIOReference.IAPIServiceIO")]
  public interface IAPIServiceIO
  {
    [OperationContract]
    [FaultContract(typeof(ConnectIsIllegalExceptionFault))]
    [FaultContract(typeof(APIServiceIsUnavailableExceptionFault))]
    [FaultContract(typeof(SDServerNotConnectedExceptionFault))]
    [FaultContract(typeof(SDServerPerformFailedExceptionFault))]
    [FaultContract(typeof(DiscreteIODeviceNotExistExceptionFault))]
    IOBoardIOStatus GetIOBoardIOStatus(string clientID, enumIOBoardType boardType, byte slotNo);

    [OperationContract]
    [FaultContract(typeof(ConnectIsIllegalExceptionFault))]
    [FaultContract(typeof(APIServiceIsUnavailableExceptionFault))]
    [FaultContract(typeof(SDServerNotConnectedExceptionFault))]
    [FaultContract(typeof(SDServerPerformFailedExceptionFault))]
    [FaultContract(typeof(DiscreteIODeviceNotExistExceptionFault))]
    [FaultContract(typeof(DiscreteIOPortOutOfRangeExceptionFault))]
    InputStatus GetInputStatus(string clientID, enumIOBoardType boardType, byte slotNo, byte portNo);

    [OperationContract]
    [FaultContract(typeof(ConnectIsIllegalExceptionFault))]
    [FaultContract(typeof(APIServiceIsUnavailableExceptionFault))]
    [FaultContract(typeof(SDServerNotConnectedExceptionFault))]
    [FaultContract(typeof(SDServerPerformFailedExceptionFault))]
    [FaultContract(typeof(DiscreteIODeviceNotExistExceptionFault))]
    [FaultContract(typeof(DiscreteIOPortOutOfRangeExceptionFault))]
    enumElectricalLevel GetOutputStatus(string clientID, enumIOBoardType boardType, byte slotNo, byte portNo);

    [OperationContract]
    [FaultContract(typeof(ConnectIsIllegalExceptionFault))]
    [FaultContract(typeof(APIServiceIsUnavailableExceptionFault))]
    [FaultContract(typeof(SDServerNotConnectedExceptionFault))]
    [FaultContract(typeof(SDServerPerformFailedExceptionFault))]
    [FaultContract(typeof(DiscreteIODeviceNotExistExceptionFault))]
    [FaultContract(typeof(DiscreteIOPortOutOfRangeExceptionFault))]
    bool SetOutputStatus(string clientID, enumIOBoardType boardType, byte slotNo, byte portNo,
                         enumElectricalLevel level);

    [OperationContract]
    [FaultContract(typeof(ConnectIsIllegalExceptionFault))]
    [FaultContract(typeof(APIServiceIsUnavailableExceptionFault))]
    bool SetNeedIOStatus(string clientID, bool need);

    [OperationContract]
    [FaultContract(typeof(ConnectIsIllegalExceptionFault))]
    [FaultContract(typeof(APIServiceIsUnavailableExceptionFault))]
    bool SetAutoResetEdgeEventBehavior(string clientID, bool autoResetRisingEdge, bool autoResetFallingEdge);

    [OperationContract]
    [FaultContract(typeof(ConnectIsIllegalExceptionFault))]
    [FaultContract(typeof(APIServiceIsUnavailableExceptionFault))]
    [FaultContract(typeof(SDServerNotConnectedExceptionFault))]
    [FaultContract(typeof(SDServerPerformFailedExceptionFault))]
    [FaultContract(typeof(DiscreteIODeviceNotExistExceptionFault))]
    [FaultContract(typeof(DiscreteIOPortOutOfRangeExceptionFault))]
    bool ResetRisingEdgeEvent(string clientID, enumIOBoardType boardType, byte slotNo, byte portNo);

    [OperationContract]
    [FaultContract(typeof(ConnectIsIllegalExceptionFault))]
    [FaultContract(typeof(APIServiceIsUnavailableExceptionFault))]
    [FaultContract(typeof(SDServerNotConnectedExceptionFault))]
    [FaultContract(typeof(SDServerPerformFailedExceptionFault))]
    [FaultContract(typeof(DiscreteIODeviceNotExistExceptionFault))]
    [FaultContract(typeof(DiscreteIOPortOutOfRangeExceptionFault))]
    bool ResetFallingEdgeEvent(string clientID, enumIOBoardType boardType, byte slotNo, byte portNo);

    [OperationContract]
    [FaultContract(typeof(ConnectIsIllegalExceptionFault))]
    [FaultContract(typeof(APIServiceIsUnavailableExceptionFault))]
    IOSetting GetIOSetting(string clientID);

    [OperationContract]
    [FaultContract(typeof(ConnectIsIllegalExceptionFault))]
    [FaultContract(typeof(APIServiceIsUnavailableExceptionFault))]
    PLCSetting GetPLCCardSettingFromServer(string clientID);

    [OperationContract]
    [FaultContract(typeof(ConnectIsIllegalExceptionFault))]
    [FaultContract(typeof(APIServiceIsUnavailableExceptionFault))]
    [FaultContract(typeof(SDServerNotConnectedExceptionFault))]
    [FaultContract(typeof(SDServerPerformFailedExceptionFault))]
    [FaultContract(typeof(ArgumentException))]
    void SetPlcAppIoSDKUsage(string clientID, bool appModeEnable, int inputCyclicLength, int outputCyclicLength);

    [OperationContract]
    [FaultContract(typeof(ConnectIsIllegalExceptionFault))]
    [FaultContract(typeof(APIServiceIsUnavailableExceptionFault))]
    [FaultContract(typeof(SDServerNotConnectedExceptionFault))]
    [FaultContract(typeof(SDServerPerformFailedExceptionFault))]
    [FaultContract(typeof(ArgumentException))]
    byte[] CyclicInputData(string clientID);

    [OperationContract]
    [FaultContract(typeof(ConnectIsIllegalExceptionFault))]
    [FaultContract(typeof(APIServiceIsUnavailableExceptionFault))]
    [FaultContract(typeof(SDServerNotConnectedExceptionFault))]
    [FaultContract(typeof(SDServerPerformFailedExceptionFault))]
    [FaultContract(typeof(ArgumentException))]
    enumPLCOperationResult CyclicOutputData(string clientID, byte[] data);

    [OperationContract]
    [FaultContract(typeof(ConnectIsIllegalExceptionFault))]
    [FaultContract(typeof(APIServiceIsUnavailableExceptionFault))]
    AnalogOutputSetting GetAnalogOutputSetting(string clientID);

    [OperationContract]
    [FaultContract(typeof(ConnectIsIllegalExceptionFault))]
    [FaultContract(typeof(APIServiceIsUnavailableExceptionFault))]
    [FaultContract(typeof(SDServerNotConnectedExceptionFault))]
    [FaultContract(typeof(SDServerPerformFailedExceptionFault))]
    [FaultContract(typeof(ArgumentException))]
    void CalibrateAnalogOutput(string clientID, bool isAppModeEnabled, double zero, double span);

    [OperationContract]
    [FaultContract(typeof(ConnectIsIllegalExceptionFault))]
    [FaultContract(typeof(APIServiceIsUnavailableExceptionFault))]
    [FaultContract(typeof(SDServerNotConnectedExceptionFault))]
    [FaultContract(typeof(SDServerPerformFailedExceptionFault))]
    [FaultContract(typeof(AnalogOutputBoardNotAvailableExceptionFault))]
    [FaultContract(typeof(AnalogOutputBoardNotInAppModeExceptionFault))]
    [FaultContract(typeof(ArgumentOutOfRangeException))]
    void SetAnalogOutputValue(string clientID, double outputValue);
  }
}
