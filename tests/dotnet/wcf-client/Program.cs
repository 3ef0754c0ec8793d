// tessel-wcf-client: Microsoft's WCF client (System.ServiceModel.NetTcp, DuplexChannelFactory,
// NetTcpBinding with security none) against the terminal simulator.
//
//   tessel-wcf-client check RUNTIME SIMULATOR
//       starts the simulator (RUNTIME is mono or dotnet) and calls every operation of both
//       services, receives all 13 callbacks, provokes declared, undeclared, untyped and internal
//       faults on both channels, registers with credentials that hold characters XML text cannot
//       carry, and closes with the end-record handshake. Prints one line per
//       check and "N passed, M failed"; exit status 0 when all passed.
//   tessel-wcf-client bench HOST PORT [SECONDS]
//       the client side of the performance anchor (see Bench.cs).
using System;
using System.Collections.Generic;
using System.Linq;
using System.Security.Cryptography;
using System.ServiceModel;
using System.ServiceModel.Channels;
using System.Text;
using System.Threading;
using Korvax.Tessel.APIServer;
using Korvax.Tessel.APIServer.ExceptionFaults;
using Korvax.Tessel.APIServer.Model;
using Korvax.Tessel.APIServer.Model.Enumeration;

namespace Tessel.WcfClient
{
  /// <summary>Records every callback by name with its arguments.</summary>
  [CallbackBehavior(ConcurrencyMode = ConcurrencyMode.Multiple, UseSynchronizationContext = false)]
  sealed class Recorder : IAPIServiceCallback
  {
    readonly object gate = new object();
    readonly List<KeyValuePair<string, object[]>> seen = new List<KeyValuePair<string, object[]>>();

    void Add(string name, params object[] args)
    {
      lock (gate) {
        seen.Add(new KeyValuePair<string, object[]>(name, args));
        Monitor.PulseAll(gate);
      }
    }

    /// <summary>Waits for the next callback of that name after those already taken; its arguments.</summary>
    public object[] Take(string name, int timeoutMs = 10000)
    {
      var deadline = DateTime.UtcNow.AddMilliseconds(timeoutMs);
      lock (gate) {
        while (true) {
          var i = seen.FindIndex(kv => kv.Key == name);
          if (i >= 0) {
            var args = seen[i].Value;
            seen.RemoveAt(i);
            return args;
          }
          var left = deadline - DateTime.UtcNow;
          if (left <= TimeSpan.Zero || !Monitor.Wait(gate, left))
            throw new TimeoutException("no " + name + " within " + timeoutMs + " ms");
        }
      }
    }

    public void Clear()
    {
      lock (gate)
        seen.Clear();
    }

    public void DoServerStopping(string sourceClientID) => Add("DoServerStopping", sourceClientID);
    public void DoOperatorCancelShutDown(string sourceClientID, bool cancelShutDown) =>
        Add("DoOperatorCancelShutDown", sourceClientID, cancelShutDown);
    public void DoWeighingDataReceived(Dictionary<int, ScaleWeightData> weightDatas) =>
        Add("DoWeighingDataReceived", weightDatas);
    public void DoCurrentScaleSwitched(string sourceClientID, int oldScaleNo, int newScaleNo) =>
        Add("DoCurrentScaleSwitched", sourceClientID, oldScaleNo, newScaleNo);
    public void DoScaleWeighingModeChanged(string sourceClientID, int scaleNo, enumScaleWeighingMode scaleWeighingMode,
                                           Weight tareWeight) =>
        Add("DoScaleWeighingModeChanged", sourceClientID, scaleNo, scaleWeighingMode, tareWeight);
    public void DoScaleZeroed(string sourceClientID, int scaleNo) => Add("DoScaleZeroed", sourceClientID, scaleNo);
    public void DoScaleUnitChanged(string sourceClientID, int scaleNo, enumWeightUnit unit) =>
        Add("DoScaleUnitChanged", sourceClientID, scaleNo, unit);
    public void DoScaleSecondaryUnitChanged(string sourceClientID, int scaleNo, enumWeightUnit unit) =>
        Add("DoScaleSecondaryUnitChanged", sourceClientID, scaleNo, unit);
    public void DoSetupUIStatusChanged(string sourceClientID, bool status) =>
        Add("DoSetupUIStatusChanged", sourceClientID, status);
    public void DoWeightWindowChanged(string sourceClientID, WeightWindow weightWindowStatus) =>
        Add("DoWeightWindowChanged", sourceClientID, weightWindowStatus);
    public void DoNewIOStatusReached(string sourceClientID,
                                     Dictionary<enumIOBoardType, Dictionary<byte, IOBoardIOStatus>> ioStatuses) =>
        Add("DoNewIOStatusReached", sourceClientID, ioStatuses);
    public void DoAnalogOutputSettingChanged(AnalogOutputSetting setting) => Add("DoAnalogOutputSettingChanged", setting);
    public void DoPLCSettingChanged(PLCSetting setting) => Add("DoPLCSettingChanged", setting);
  }

  sealed class CheckFailed : Exception
  {
    public CheckFailed(string message) : base(message) { }
  }

  static class Program
  {
    static int passed, failed;

    static int Main(string[] args)
    {
      if (args.Length >= 3 && args[0] == "check")
        return Check(args[1], args[2]);
      if (args.Length >= 3 && args[0] == "bench")
        return Bench.Run(args[1], int.Parse(args[2]), args.Length > 3 ? double.Parse(args[3]) : 2.0);
      Console.Error.WriteLine("usage: tessel-wcf-client check mono|dotnet SIMULATOR\n" +
                              "       tessel-wcf-client bench HOST PORT [SECONDS]");
      return 2;
    }

    public static NetTcpBinding Binding()
    {
      var timeout = TimeSpan.FromSeconds(15);
      return new NetTcpBinding(SecurityMode.None) {
        OpenTimeout = timeout, SendTimeout = timeout, CloseTimeout = timeout, ReceiveTimeout = TimeSpan.FromMinutes(10),
      };
    }

    /// <summary>The registration credential as a .NET client derives it: the MD5 digest of the
    /// UTF-16LE text of client ID, address and description, read back as UTF-16.</summary>
    /// <summary>A new client ID whose credential holds only characters that XML text carries
    /// (Mono's server refuses the others, about one ID in 125).</summary>
    static string XmlSafeClientID(string ip, string description)
    {
      for (;;) {
        var id = Guid.NewGuid().ToString();
        if (!Credential(id, ip, description).Any(c => c < ' ' || c == '\uFFFE' || c == '\uFFFF'))
          return id;
      }
    }

    public static string Credential(string clientID, string ipAddress, string description)
    {
      var digest = MD5.HashData(Encoding.Unicode.GetBytes(clientID + ipAddress + description));
      return Encoding.Unicode.GetString(digest);
    }

    static void Expect(bool condition, string what)
    {
      if (!condition)
        throw new CheckFailed(what);
    }

    static void Run(string name, Action check)
    {
      try {
        check();
        passed++;
        Console.WriteLine("PASS " + name);
      } catch (Exception e) {
        failed++;
        Console.WriteLine("FAIL " + name + ": " + e.GetType().Name + ": " + e.Message);
      }
    }

    /// <summary>Runs the call and returns the fault it must end in.</summary>
    static T Fault<T>(Action call) where T : FaultException
    {
      try {
        call();
      } catch (T fault) {
        return fault;
      } catch (Exception e) {
        throw new CheckFailed("expected " + typeof(T).Name + ", got " + e.GetType().Name + ": " + e.Message);
      }
      throw new CheckFailed("expected " + typeof(T).Name + ", the call succeeded");
    }

    /// <summary>An undeclared fault reaches the client as a plain FaultException, without its
    /// detail and (as the client passes it on) without an action.</summary>
    static void ExpectUndeclared(FaultException fault)
    {
      Expect(!fault.GetType().IsGenericType, "undeclared fault arrived typed: " + fault.GetType());
      Expect(fault.Code.IsSenderFault, "fault code " + fault.Code.Name);
    }

    static int Check(string runtime, string simulatorPath)
    {
      using var sim = new Simulator(runtime, simulatorPath, "--weight-interval-ms", "0");
      var weighingAddress = new EndpointAddress("net.tcp://127.0.0.1:" + sim.Port + "/APIService");
      var ioAddress = new EndpointAddress("net.tcp://127.0.0.1:" + sim.Port + "/APIServiceIO");
      var recorder = new Recorder();
      var duplexFactory = new DuplexChannelFactory<IAPIService>(new InstanceContext(recorder), Binding(), weighingAddress);
      var ioFactory = new ChannelFactory<IAPIServiceIO>(Binding(), ioAddress);
      var api = duplexFactory.CreateChannel();
      var io = ioFactory.CreateChannel();
      ((IClientChannel)api).Open();
      ((IClientChannel)io).Open();
      const string ip = "127.0.0.1";
      const string description = "Microsoft WCF client check";
      var id = XmlSafeClientID(ip, description);

      Run("RegisterClient", () => {
        api.RegisterClient(id, ip, description, Credential(id, ip, description));
        Expect(sim.Command("clients") == "1 " + id, "registered clients: " + sim.Command("clients"));
      });
      WeighingOperations(sim, api, recorder, id);
      IOOperations(sim, api, io, recorder, id);
      Callbacks(sim, recorder);
      Faults(sim, api, io, id);
      Credentials(runtime, sim, duplexFactory);
      InternalFaults(sim, duplexFactory, ioFactory, id);

      Run("UnRegisterClient", () => {
        Expect(api.UnRegisterClient(id), "UnRegisterClient of a registered client answered false");
        Expect(!api.UnRegisterClient(Guid.NewGuid().ToString()), "UnRegisterClient of an unknown client answered true");
      });
      Run("close handshake", () => {
        // A second registration whose channel is closed without unregistering: the simulator
        // forgets it when the connection ends, which a graceful close does at once.
        var other = duplexFactory.CreateChannel();
        var otherId = XmlSafeClientID(ip, "");
        other.RegisterClient(otherId, ip, "", Credential(otherId, ip, ""));
        Expect(sim.Command("clients") == "1 " + otherId, "second registration missing");
        ((IClientChannel)other).Close();
        ((IClientChannel)api).Close();
        ((IClientChannel)io).Close();
        Expect(((IClientChannel)api).State == CommunicationState.Closed, "duplex channel " + ((IClientChannel)api).State);
        Expect(((IClientChannel)io).State == CommunicationState.Closed, "IO channel " + ((IClientChannel)io).State);
        for (int i = 0; i < 50 && sim.Command("clients") != "0"; i++)
          Thread.Sleep(100);
        Expect(sim.Command("clients") == "0", "registrations after close: " + sim.Command("clients"));
        duplexFactory.Close();
        ioFactory.Close();
      });
      Console.WriteLine(passed + " passed, " + failed + " failed");
      return failed == 0 ? 0 : 1;
    }

    static void WeighingOperations(Simulator sim, IAPIService api, Recorder recorder, string id)
    {
      Run("SetNeedWeightData", () => {
        api.SetNeedWeightData(id, true);
        sim.Command("push DoWeighingDataReceived");
        var map = (Dictionary<int, ScaleWeightData>)recorder.Take("DoWeighingDataReceived")[0];
        Expect(map.Count == 3 && map[1].GrossWeight != null, "weight map of " + map.Count + " scales");
        api.SetNeedWeightData(id, false);
      });
      Run("GetTerminalSetting", () => {
        var setting = api.GetTerminalSetting(id);
        Expect(setting.ScaleNos == "1-2-3" && setting.CurrentScaleNo == 1,
               "ScaleNos " + setting.ScaleNos + ", CurrentScaleNo " + setting.CurrentScaleNo);
      });
      Run("SwitchScale", () => {
        Expect(api.SwitchScale(id, 2) == enumSwitchScaleResult.SWITCHSCALE_SUCCESS, "SwitchScale result");
        var args = recorder.Take("DoCurrentScaleSwitched");
        Expect((string)args[0] == id && (int)args[1] == 1 && (int)args[2] == 2, "DoCurrentScaleSwitched arguments");
        api.SwitchScale(id, 1);
        recorder.Take("DoCurrentScaleSwitched");
      });
      Run("ShowSetupUI", () => {
        api.ShowSetupUI(id);
        Expect((bool)recorder.Take("DoSetupUIStatusChanged")[1], "DoSetupUIStatusChanged(false)");
      });
      Run("GetWeightWindowStatus and SetWeightWindowStatus", () => {
        var window = api.GetWeightWindowStatus(id);
        Expect(window.DockStyle == enumUIDockStyle.Bottom && window.Height == 240 && window.Width == 1280 &&
                   window.Size == enumWeighingWindowSize.SMALL_SIZE,
               "initial weight window");
        window.Top = 17;
        api.SetWeightWindowStatus(id, window);
        Expect(((WeightWindow)recorder.Take("DoWeightWindowChanged")[1]).Top == 17, "DoWeightWindowChanged Top");
        Expect(api.GetWeightWindowStatus(id).Top == 17, "weight window after the change");
      });
      Run("InsertNewAlibi and ReadAlibi", () => {
        api.InsertNewAlibi(id, "alibi text");
        Expect(sim.Command("last InsertNewAlibi") == id + " alibi text", "InsertNewAlibi arguments");
        Expect(api.ReadAlibi(id, 7).ID == 7, "ReadAlibi ID");
      });
      Run("GetScaleSetting", () => {
        var setting = api.GetScaleSetting(1, id);
        Expect(setting.ScaleNO == 1 && setting.PrimaryUnit == enumWeightUnit.kilograms && setting.SecondUnitList.Count == 3 &&
                   setting.Range3 != null && setting.Range3.UpValveWeight == 60,
               "scale setting");
      });
      Run("GetScaleWeight", () => {
        sim.Command("set weight 1 12.5");
        var data = api.GetScaleWeight(id, 1);
        Expect(data.GrossWeight.WeightValue == 12.5 && data.GrossWeight.Unit == enumWeightUnit.kilograms,
               "gross " + data.GrossWeight.WeightValue);
      });
      Run("ButtonTareScale", () => {
        Expect(api.ButtonTareScale(id, 1) == enumTareResult.TARE_SUCCESS, "tare result");
        var args = recorder.Take("DoScaleWeighingModeChanged");
        Expect((enumScaleWeighingMode)args[2] == enumScaleWeighingMode.NET_MODE && ((Weight)args[3]).WeightValue == 12.5,
               "DoScaleWeighingModeChanged after a tare");
      });
      Run("GetScaleWeighingMode", () => {
        Expect(api.GetScaleWeighingMode(id, 1) == enumScaleWeighingMode.NET_MODE, "mode after tare");
      });
      Run("ClearTare", () => {
        Expect(api.ClearTare(id, 1) == enumTareResult.TARE_SUCCESS, "clear tare result");
        Expect((enumScaleWeighingMode)recorder.Take("DoScaleWeighingModeChanged")[2] == enumScaleWeighingMode.GROSS_MODE,
               "mode after clear tare");
      });
      Run("KeyPadTareScale", () => {
        var tare = new Weight { WeightValue = 2.0, Unit = enumWeightUnit.kilograms, Digitals = 3 };
        Expect(api.KeyPadTareScale(id, 1, tare) == enumTareResult.TARE_SUCCESS, "keypad tare result");
        Expect(((Weight)recorder.Take("DoScaleWeighingModeChanged")[3]).WeightValue == 2.0, "keypad tare weight");
        api.ClearTare(id, 1);
        recorder.Take("DoScaleWeighingModeChanged");
      });
      Run("ZeroScale and IsAtZero", () => {
        Expect(api.ZeroScale(id, 1) == enumZeroResult.ZERO_SUCCESS, "zero result");
        Expect((int)recorder.Take("DoScaleZeroed")[1] == 1, "DoScaleZeroed scale");
        Expect(api.IsAtZero(id, 1) == enumZeroStatus.ZERO_STATUS, "IsAtZero after zeroing");
      });
      Run("SwitchUnit", () => {
        Expect(api.SwitchUnit(id, 1, enumWeightUnit.pounds) == enumSwitchUnitResult.SWITCHUNIT_SUCCESS, "switch unit");
        Expect((enumWeightUnit)recorder.Take("DoScaleUnitChanged")[2] == enumWeightUnit.pounds, "DoScaleUnitChanged unit");
        Expect(api.SwitchUnit(id, 1, enumWeightUnit.pounds) == enumSwitchUnitResult.SWITCHUNIT_NOTPERFORMED, "same unit");
        api.SwitchUnit(id, 1, enumWeightUnit.kilograms);
        recorder.Take("DoScaleUnitChanged");
      });
      Run("SwitchSecondaryUnit", () => {
        Expect(api.SwitchSecondaryUnit(id, 1, enumWeightUnit.grams) == enumSwitchUnitResult.SWITCHUNIT_SUCCESS,
               "switch secondary unit");
        Expect((enumWeightUnit)recorder.Take("DoScaleSecondaryUnitChanged")[2] == enumWeightUnit.grams,
               "DoScaleSecondaryUnitChanged unit");
      });
      Run("ShutdownTerminal", () => {
        api.ShutdownTerminal(id, false);
        Expect((bool)recorder.Take("DoOperatorCancelShutDown")[1], "DoOperatorCancelShutDown(false)");
      });
    }

    static void IOOperations(Simulator sim, IAPIService api, IAPIServiceIO io, Recorder recorder, string id)
    {
      Run("GetIOSetting", () => {
        var setting = io.GetIOSetting(id);
        Expect(setting.IODevices[enumIOBoardType.LocalIO].SequenceEqual(new byte[] { 1 }) &&
                   setting.IODevices[enumIOBoardType.RemoteIO].SequenceEqual(new byte[] { 3 }),
               "IO devices");
      });
      Run("GetIOBoardIOStatus", () => {
        var status = io.GetIOBoardIOStatus(id, enumIOBoardType.LocalIO, 1);
        Expect(status.IsAvailable && status.InputStatuses.Count == 8 && status.OutputStatuses.Count == 8, "board status");
      });
      Run("GetInputStatus", () => {
        sim.Command("set input LocalIO 1 3 High");
        var input = io.GetInputStatus(id, enumIOBoardType.LocalIO, 1, 3);
        Expect(input.IsValid && input.ElectricalLevel == enumElectricalLevel.High && input.HaveRisingEdgeEvent,
               "input status");
      });
      Run("ResetRisingEdgeEvent and ResetFallingEdgeEvent", () => {
        Expect(io.ResetRisingEdgeEvent(id, enumIOBoardType.LocalIO, 1, 3), "ResetRisingEdgeEvent");
        Expect(io.ResetFallingEdgeEvent(id, enumIOBoardType.LocalIO, 1, 3), "ResetFallingEdgeEvent");
        Expect(!io.GetInputStatus(id, enumIOBoardType.LocalIO, 1, 3).HaveRisingEdgeEvent, "edge flag after reset");
      });
      Run("SetAutoResetEdgeEventBehavior", () => {
        Expect(io.SetAutoResetEdgeEventBehavior(id, true, false), "SetAutoResetEdgeEventBehavior");
        Expect(io.GetIOSetting(id).AutoResetRisingEdgeEvents, "AutoResetRisingEdgeEvents");
        io.SetAutoResetEdgeEventBehavior(id, false, false);
      });
      Run("SetNeedIOStatus, SetOutputStatus and GetOutputStatus", () => {
        Expect(io.SetNeedIOStatus(id, true), "SetNeedIOStatus");
        Expect(io.SetOutputStatus(id, enumIOBoardType.RemoteIO, 3, 2, enumElectricalLevel.High), "SetOutputStatus");
        var map = (Dictionary<enumIOBoardType, Dictionary<byte, IOBoardIOStatus>>)recorder.Take("DoNewIOStatusReached")[1];
        Expect(map[enumIOBoardType.RemoteIO][3].OutputStatuses[2] == enumElectricalLevel.High, "pushed output level");
        Expect(io.GetOutputStatus(id, enumIOBoardType.RemoteIO, 3, 2) == enumElectricalLevel.High, "output level");
        io.SetNeedIOStatus(id, false);
      });
      Run("GetPLCCardSettingFromServer and SetPlcAppIoSDKUsage", () => {
        var plc = io.GetPLCCardSettingFromServer(id);
        Expect(plc.IsEnabled && plc.PLCType == enumPLCType.ProfiBusDP && plc.InputCyclicLength == 8, "PLC setting");
        io.SetPlcAppIoSDKUsage(id, true, 6, 4);
        var pushed = (PLCSetting)recorder.Take("DoPLCSettingChanged")[0];
        Expect(pushed.IsAppModeEnabled && pushed.InputCyclicLength == 6 && pushed.OutputCyclicLength == 4, "pushed PLC setting");
      });
      Run("CyclicOutputData and CyclicInputData", () => {
        Expect(io.CyclicOutputData(id, new byte[] { 1, 2, 3 }) == enumPLCOperationResult.PLC_SUCCESSFULLY, "output block");
        var input = io.CyclicInputData(id);
        Expect(input.SequenceEqual(new byte[] { 1, 2, 3, 0, 0, 0 }), "input block " + BitConverter.ToString(input));
      });
      Run("GetAnalogOutputSetting, CalibrateAnalogOutput and SetAnalogOutputValue", () => {
        var ao = io.GetAnalogOutputSetting(id);
        Expect(ao.IsEnabled && ao.ZeroValue == 4.0 && ao.SpanValue == 20.0 && ao.OutputType == enumAnalogOutputType.Current,
               "analog output setting");
        io.CalibrateAnalogOutput(id, true, 2.0, 10.0);
        var pushed = (AnalogOutputSetting)recorder.Take("DoAnalogOutputSettingChanged")[0];
        Expect(pushed.IsAppModeEnabled && pushed.ZeroValue == 2.0 && pushed.SpanValue == 10.0, "pushed analog output setting");
        io.SetAnalogOutputValue(id, 42.5);
        Expect(sim.Command("last SetAnalogOutputValue") == id + " 42.5", "SetAnalogOutputValue arguments");
      });
    }

    static readonly string[] AllCallbacks = {
      "DoServerStopping", "DoOperatorCancelShutDown", "DoWeighingDataReceived", "DoCurrentScaleSwitched",
      "DoScaleWeighingModeChanged", "DoScaleZeroed", "DoScaleUnitChanged", "DoScaleSecondaryUnitChanged",
      "DoSetupUIStatusChanged", "DoWeightWindowChanged", "DoNewIOStatusReached", "DoAnalogOutputSettingChanged",
      "DoPLCSettingChanged",
    };

    static void Callbacks(Simulator sim, Recorder recorder)
    {
      recorder.Clear();
      foreach (var name in AllCallbacks) {
        Run("callback " + name, () => {
          Expect(sim.Command("push " + name) == "1", "clients reached");
          var args = recorder.Take(name);
          Expect(args.Length > 0 && args.All(a => a != null), "an argument arrived absent");
        });
      }
    }

    static void Faults(Simulator sim, IAPIService api, IAPIServiceIO io, string id)
    {
      Run("declared fault on the duplex channel", () => {
        sim.Command("fault GetTerminalSetting SDServerNotConnected");
        var fault = Fault<FaultException<SDServerNotConnectedExceptionFault>>(() => api.GetTerminalSetting(id));
        Expect(fault.Detail.Port == 1701 && fault.Detail.IPAddress == "127.0.0.1", "fault detail");
        Expect(fault.Code.IsSenderFault, "fault code " + fault.Code.Name);
        Expect(fault.Action == "http://tempuri.org/IAPIService/GetTerminalSettingSDServerNotConnectedExceptionFaultFault",
               "fault action " + fault.Action);
        Expect(api.GetTerminalSetting(id).CurrentScaleNo == 1, "call after the fault");
      });
      Run("scale fault of a real call", () => {
        var fault = Fault<FaultException<ScaleNotExistExceptionFault>>(() => api.GetScaleWeight(id, 9));
        Expect(fault.Detail.ScaleNo == 9, "ScaleNo " + fault.Detail.ScaleNo);
      });
      Run("argument fault declared as ArgumentOutOfRangeException", () => {
        var longText = new string('d', 65);
        var fault = Fault<FaultException<ArgumentOutOfRangeException>>(
            () => api.RegisterClient(id, "127.0.0.1", longText, Credential(id, "127.0.0.1", longText)));
        Expect(fault.Detail.ParamName == "description", "ParamName " + fault.Detail.ParamName);
      });
      Run("undeclared typed fault on the duplex channel", () => {
        sim.Command("fault UnRegisterClient ConnectIsIllegal");
        ExpectUndeclared(Fault<FaultException>(() => api.UnRegisterClient(id)));
      });
      Run("untyped fault on the duplex channel", () => {
        sim.Command("fault SetNeedWeightData Untyped");
        var fault = Fault<FaultException>(() => api.SetNeedWeightData(id, true));
        Expect(fault.Reason.ToString() == "Simulated untyped fault." && fault.Code.IsSenderFault, "reason " + fault.Reason);
        Expect(((IClientChannel)api).State == CommunicationState.Opened, "duplex channel " + ((IClientChannel)api).State);
      });
      Run("declared fault on the IO channel", () => {
        var fault = Fault<FaultException<DiscreteIOPortOutOfRangeExceptionFault>>(
            () => io.GetInputStatus(id, enumIOBoardType.LocalIO, 1, 9));
        Expect(fault.Detail.PortNo == 9 && fault.Detail.MaxPortNo == 8 && fault.Detail.Direction == enumIODirection.IO_Input,
               "fault detail");
        sim.Command("fault GetIOSetting ConnectIsIllegal");
        var illegal = Fault<FaultException<ConnectIsIllegalExceptionFault>>(() => io.GetIOSetting(id));
        Expect(illegal.Detail.ClientID == id, "ClientID " + illegal.Detail.ClientID);
      });
      Run("argument fault on the IO channel", () => {
        Fault<FaultException<ArgumentOutOfRangeException>>(() => io.SetAnalogOutputValue(id, 150));
      });
      Run("undeclared typed fault on the IO channel", () => {
        sim.Command("fault GetIOSetting ScaleNotExist");
        ExpectUndeclared(Fault<FaultException>(() => io.GetIOSetting(id)));
      });
      Run("untyped fault on the IO channel", () => {
        sim.Command("fault SetNeedIOStatus Untyped");
        Expect(Fault<FaultException>(() => io.SetNeedIOStatus(id, true)).Reason.ToString() == "Simulated untyped fault.",
               "untyped reason");
        Expect(((IClientChannel)io).State == CommunicationState.Opened, "IO channel " + ((IClientChannel)io).State);
        Expect(io.GetIOSetting(id) != null, "call after the faults");
      });
    }

    /// <summary>The dispatcher's internal-error fault (an exception that is no fault): Microsoft's
    /// client throws a FaultException and then faults a session channel, as the server's side of
    /// the session is gone too. Each check uses a channel of its own.</summary>
    static void InternalFaults(Simulator sim, DuplexChannelFactory<IAPIService> duplexFactory,
                               ChannelFactory<IAPIServiceIO> ioFactory, string id)
    {
      Run("internal fault on the duplex channel", () => {
        var api = duplexFactory.CreateChannel();
        sim.Command("fault SwitchSecondaryUnit Internal");
        var fault = Fault<FaultException>(() => api.SwitchSecondaryUnit(id, 1, enumWeightUnit.grams));
        Expect(fault.Code.IsReceiverFault && fault.Code.SubCode != null && fault.Code.SubCode.Name == "InternalServiceFault",
               "code " + fault.Code.Name + "/" + fault.Code.SubCode?.Name);
        Expect(((IClientChannel)api).State == CommunicationState.Faulted, "duplex channel " + ((IClientChannel)api).State);
        ((IClientChannel)api).Abort();
      });
      Run("internal fault on the IO channel", () => {
        var io = ioFactory.CreateChannel();
        sim.Command("fault GetIOSetting Internal");
        var fault = Fault<FaultException>(() => io.GetIOSetting(id));
        Expect(fault.Code.IsReceiverFault && fault.Code.SubCode?.Name == "InternalServiceFault", "internal fault code");
        Expect(((IClientChannel)io).State == CommunicationState.Faulted, "IO channel " + ((IClientChannel)io).State);
        ((IClientChannel)io).Abort();
      });
    }

    /// <summary>The first client ID "idN" whose credential with this address holds a character
    /// of the given kind.</summary>
    static string ClientIDWhoseCredentialHas(Func<char, bool> kind, string ip)
    {
      for (int n = 0; ; n++) {
        var candidate = "id" + n;
        if (Credential(candidate, ip, "").Any(kind))
          return candidate;
      }
    }

    /// <summary>Credentials with characters below U+0020 and U+FFFE or U+FFFF: Microsoft's binary
    /// reader takes them as they are; Mono's buffered copy re-encodes the body as text XML and
    /// refuses them, which is only reported.</summary>
    static void Credentials(string runtime, Simulator sim, DuplexChannelFactory<IAPIService> factory)
    {
      const string ip = "127.0.0.1";
      var cases = new[] {
        new KeyValuePair<string, Func<char, bool>>("below U+0020", c => c < ' '),
        new KeyValuePair<string, Func<char, bool>>("U+FFFE or U+FFFF", c => c == '\uFFFE' || c == '\uFFFF'),
      };
      foreach (var kind in cases) {
        var clientID = ClientIDWhoseCredentialHas(kind.Value, ip);
        Exception refused = null;
        var channel = factory.CreateChannel();
        try {
          channel.RegisterClient(clientID, ip, "", Credential(clientID, ip, ""));
          channel.UnRegisterClient(clientID);
          ((IClientChannel)channel).Close();
        } catch (Exception e) {
          refused = e;
          ((IClientChannel)channel).Abort();
        }
        var name = "credential with a character " + kind.Key + " (client ID " + clientID + ")";
        if (runtime == "dotnet")
          Run(name, () => Expect(refused == null, "refused: " + refused?.Message));
        else
          Console.WriteLine("INFO " + name + " on Mono: " +
                            (refused == null ? "accepted" : "refused (" + refused.GetType().Name + ")"));
      }
    }
  }
}
