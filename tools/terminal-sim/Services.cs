// The two services of the simulated terminal, the registry of registered clients and the
// pushes of the callback contract to them.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.Linq;
using System.Security.Cryptography;
using System.Text;
using Korvax.Tessel.APIServer;
using Korvax.Tessel.APIServer.Model;
using Korvax.Tessel.APIServer.Model.Enumeration;

namespace Tessel.TerminalSim
{
  /// <summary>The registered clients: client ID to the duplex connection it registered on, and
  /// the pushes each client asked for (kept by ID, also for callers that never registered).</summary>
  sealed class Clients
  {
    readonly object gate = new object();
    readonly Dictionary<string, Connection> registered = new Dictionary<string, Connection>();
    readonly List<string> order = new List<string>();
    readonly HashSet<string> wantWeights = new HashSet<string>();
    readonly HashSet<string> wantIO = new HashSet<string>();

    public void Register(string id, Connection connection)
    {
      lock (gate) {
        if (!registered.ContainsKey(id))
          order.Add(id);
        registered[id] = connection;
      }
    }

    public bool Unregister(string id)
    {
      lock (gate) {
        order.Remove(id);
        return registered.Remove(id);
      }
    }

    /// <summary>Forgets the client if it is still registered on that connection.</summary>
    public void Drop(string id, Connection connection)
    {
      lock (gate) {
        Connection current;
        if (registered.TryGetValue(id, out current) && current == connection) {
          registered.Remove(id);
          order.Remove(id);
        }
      }
    }

    /// <summary>Forgets every client registered on a connection that has ended.</summary>
    public void DropConnection(Connection connection)
    {
      lock (gate) {
        foreach (var id in registered.Where(kv => kv.Value == connection).Select(kv => kv.Key).ToList()) {
          registered.Remove(id);
          order.Remove(id);
        }
      }
    }

    public List<KeyValuePair<string, Connection>> Snapshot()
    {
      lock (gate)
        return order.Select(id => new KeyValuePair<string, Connection>(id, registered[id])).ToList();
    }

    public void SetWantsWeights(string id, bool need)
    {
      lock (gate) {
        if (need)
          wantWeights.Add(id ?? "");
        else
          wantWeights.Remove(id ?? "");
      }
    }

    public void SetWantsIO(string id, bool need)
    {
      lock (gate) {
        if (need)
          wantIO.Add(id ?? "");
        else
          wantIO.Remove(id ?? "");
      }
    }

    public bool WantsWeights(string id)
    {
      lock (gate)
        return wantWeights.Contains(id);
    }

    public bool WantsIO(string id)
    {
      lock (gate)
        return wantIO.Contains(id);
    }

    /// <summary>Closes every registration connection abruptly and forgets the registrations.</summary>
    public int CloseAll()
    {
      List<Connection> connections;
      lock (gate) {
        connections = registered.Values.Distinct().ToList();
        registered.Clear();
        order.Clear();
      }
      foreach (var c in connections)
        c.Abort();
      return connections.Count;
    }
  }

  /// <summary>Sends the callbacks of the weighing service to registered clients.</summary>
  sealed class Callbacks
  {
    public static readonly Dictionary<string, Operation> ByName =
        Operation.Of(typeof(IAPIServiceCallback), "IAPIService").ToDictionary(o => o.Name);

    readonly Clients clients;

    public Callbacks(Clients clients)
    {
      this.clients = clients;
    }

    /// <summary>Sends one callback to every registered client that the filter accepts; a client
    /// whose connection broke loses its registration. Returns the number of clients reached.</summary>
    public int Push(string name, object[] args, Func<string, bool> filter = null)
    {
      var op = ByName[name];
      int sent = 0;
      foreach (var kv in clients.Snapshot()) {
        if (filter != null && !filter(kv.Key))
          continue;
        if (kv.Value.Send(Messages.Callback(op, args, kv.Value.RemoteUri)))
          sent++;
        else
          clients.Drop(kv.Key, kv.Value);
      }
      return sent;
    }
  }

  /// <summary>The weighing service and the IO service over the terminal state.</summary>
  sealed class TerminalServices : IAPIService, IAPIServiceIO
  {
    /// <summary>The connection whose request is being served on this thread.</summary>
    [ThreadStatic] public static Connection Current;

    public const int MaxDescriptionLength = 64;

    readonly TerminalState state;
    readonly Clients clients;
    readonly Callbacks callbacks;

    public TerminalServices(TerminalState state, Clients clients, Callbacks callbacks)
    {
      this.state = state;
      this.clients = clients;
      this.callbacks = callbacks;
    }

    /// <summary>The credential a client derives from its ID, host address and description: the
    /// MD5 digest of their UTF-16LE text read as eight UTF-16 units, lone surrogates replaced.</summary>
    public static string Credential(string clientID, string ipAddress, string description)
    {
      byte[] digest;
      using (var md5 = MD5.Create())
        digest = md5.ComputeHash(Encoding.Unicode.GetBytes(clientID + ipAddress + (description ?? "")));
      var units = new char[8];
      for (int i = 0; i < 8; i++)
        units[i] = (char)(digest[2 * i] | digest[2 * i + 1] << 8);
      for (int i = 0; i < 8; i++) {
        bool high = char.IsHighSurrogate(units[i]);
        bool low = char.IsLowSurrogate(units[i]);
        if (high && i + 1 < 8 && char.IsLowSurrogate(units[i + 1])) {
          i++;
          continue;
        }
        if (high || low)
          units[i] = '\uFFFD';
      }
      return new string(units);
    }

    ScaleState ScaleOrFault(int scaleNo)
    {
      var scale = state.Scale(scaleNo);
      if (scale == null)
        throw Faults.ScaleNotExist(scaleNo);
      return scale;
    }

    Board BoardOrFault(enumIOBoardType type, byte slot)
    {
      var board = state.FindBoard(type, slot);
      if (board == null)
        throw Faults.DeviceNotExist(type, slot);
      return board;
    }

    static void CheckPort(Board board, enumIODirection direction, byte port)
    {
      if (port < Board.MinPort || port > Board.MaxPort)
        throw Faults.PortOutOfRange(board.Type, direction, port);
    }

    /// <summary>Sends the status of every board to the clients that asked for IO status.</summary>
    public int PushIOStatus(string source)
    {
      Dictionary<enumIOBoardType, Dictionary<byte, IOBoardIOStatus>> map;
      lock (state.Lock) {
        map = state.IOStatusMap();
        state.AutoReset(state.AllInputs());
      }
      return callbacks.Push("DoNewIOStatusReached", new object[] { source, map }, clients.WantsIO);
    }

    /// <summary>Changes the PLC setting and pushes it; returns the clients reached.</summary>
    public int ChangePlcSetting(bool appMode, int inputLength, int outputLength)
    {
      PLCSetting pushed;
      lock (state.Lock) {
        state.Plc.IsAppModeEnabled = appMode;
        state.Plc.InputCyclicLength = inputLength;
        state.Plc.OutputCyclicLength = outputLength;
        pushed = TerminalState.Clone(state.Plc);
      }
      return callbacks.Push("DoPLCSettingChanged", new object[] { pushed });
    }

    /// <summary>Changes the analog output setting and pushes it; returns the clients reached.</summary>
    public int ChangeAnalogOutputSetting(bool appMode, double zero, double span)
    {
      AnalogOutputSetting pushed;
      lock (state.Lock) {
        state.AnalogOutput.IsAppModeEnabled = appMode;
        state.AnalogOutput.ZeroValue = zero;
        state.AnalogOutput.SpanValue = span;
        pushed = TerminalState.Clone(state.AnalogOutput);
      }
      return callbacks.Push("DoAnalogOutputSettingChanged", new object[] { pushed });
    }

    // ---- weighing service ----

    public void ShutdownTerminal(string clientID, bool force)
    {
      // The terminal asks its operator; the simulated operator cancels a shutdown that is not forced.
      if (!force)
        callbacks.Push("DoOperatorCancelShutDown", new object[] { clientID, true });
    }

    public void RegisterClient(string clientID, string ipAddress, string description, string ciphertext)
    {
      if (string.IsNullOrEmpty(clientID))
        throw Faults.ArgumentNull("clientID");
      if (ipAddress == null)
        throw Faults.ArgumentNull("ipAddress");
      if (description != null && description.Length > MaxDescriptionLength)
        throw Faults.ArgumentOutOfRange("description", description.Length,
                                        "The description must not be longer than 64 characters.");
      if (ciphertext != Credential(clientID, ipAddress, description))
        throw Faults.ConnectIsIllegal(clientID);
      if (Current == null)
        throw Faults.ConnectIsIllegal(clientID);
      clients.Register(clientID, Current);
    }

    public bool UnRegisterClient(string clientID)
    {
      return clientID != null && clients.Unregister(clientID);
    }

    public void SetNeedWeightData(string clientID, bool need)
    {
      clients.SetWantsWeights(clientID, need);
    }

    public enumSwitchScaleResult SwitchScale(string clientID, int ScaleNo)
    {
      int old;
      lock (state.Lock) {
        ScaleOrFault(ScaleNo);
        old = state.Setting.CurrentScaleNo;
        state.Setting.CurrentScaleNo = ScaleNo;
      }
      if (old != ScaleNo)
        callbacks.Push("DoCurrentScaleSwitched", new object[] { clientID, old, ScaleNo });
      return enumSwitchScaleResult.SWITCHSCALE_SUCCESS;
    }

    public void ShowSetupUI(string clientID)
    {
      bool changed;
      lock (state.Lock) {
        changed = !state.SetupShown;
        state.SetupShown = true;
      }
      if (changed)
        callbacks.Push("DoSetupUIStatusChanged", new object[] { clientID, true });
    }

    public TerminalSetting GetTerminalSetting(string clientID)
    {
      lock (state.Lock)
        return TerminalState.Clone(state.Setting);
    }

    public void SetWeightWindowStatus(string clientID, WeightWindow weightWindowStatus)
    {
      if (weightWindowStatus == null)
        return;
      WeightWindow pushed;
      lock (state.Lock) {
        state.Window = TerminalState.Clone(weightWindowStatus);
        pushed = TerminalState.Clone(state.Window);
      }
      callbacks.Push("DoWeightWindowChanged", new object[] { clientID, pushed });
    }

    public WeightWindow GetWeightWindowStatus(string clientID)
    {
      lock (state.Lock)
        return TerminalState.Clone(state.Window);
    }

    public void InsertNewAlibi(string clientID, string userData)
    {
      lock (state.Lock)
        state.Alibi.Add(userData ?? "");
    }

    public AlibiRecord ReadAlibi(string clientID, int alibiID)
    {
      return new AlibiRecord { ID = alibiID };
    }

    public ScaleSetting GetScaleSetting(int scaleNo, string clientID)
    {
      lock (state.Lock)
        return TerminalState.Clone(ScaleOrFault(scaleNo).Setting);
    }

    public ScaleWeightData GetScaleWeight(string clientID, int scaleNo)
    {
      lock (state.Lock)
        return ScaleOrFault(scaleNo).Data();
    }

    /// <summary>Tares a scale with the weight that tareKg picks, refusing a tare below zero or
    /// above the limit; a tare puts the scale in NET_MODE and pushes the mode change.</summary>
    enumTareResult Tare(string clientID, int scaleNo, Func<ScaleState, double> tareKg, Func<ScaleState, double> limitKg)
    {
      Weight tare;
      lock (state.Lock) {
        var scale = ScaleOrFault(scaleNo);
        double kg = tareKg(scale);
        if (kg < 0)
          return enumTareResult.TARE_UNDERLOAD;
        if (kg > limitKg(scale))
          return enumTareResult.TARE_OVERLOAD;
        scale.TareKg = kg;
        scale.Mode = enumScaleWeighingMode.NET_MODE;
        tare = scale.WeightOf(kg);
        tare.Status = enumWeightStatus.VALID_WEIGHT;
      }
      callbacks.Push("DoScaleWeighingModeChanged",
                     new object[] { clientID, scaleNo, enumScaleWeighingMode.NET_MODE, tare });
      return enumTareResult.TARE_SUCCESS;
    }

    public enumTareResult ButtonTareScale(string clientID, int scaleNo)
    {
      return Tare(clientID, scaleNo, s => s.GrossKg, s => s.Setting.MaxCapacity);
    }

    public enumTareResult KeyPadTareScale(string clientID, int scaleNo, Weight tareWeight)
    {
      lock (state.Lock)
        ScaleOrFault(scaleNo);
      if (tareWeight == null)
        throw Faults.ArgumentNull("tareWeight");
      if (double.IsNaN(tareWeight.WeightValue) || tareWeight.WeightValue < 0)
        throw Faults.Argument("tareWeight", "The tare weight must not be negative.");
      return Tare(clientID, scaleNo, s => {
        var unit = tareWeight.Unit == enumWeightUnit.None ? s.Setting.CurrentUnit : tareWeight.Unit;
        return tareWeight.WeightValue / Units.PerKilogram(unit);
      }, s => s.Setting.MaxPresetTare);
    }

    public enumTareResult ClearTare(string clientID, int scaleNo)
    {
      Weight tare;
      lock (state.Lock) {
        var scale = ScaleOrFault(scaleNo);
        scale.TareKg = 0;
        scale.Mode = enumScaleWeighingMode.GROSS_MODE;
        tare = scale.WeightOf(0);
        tare.Status = enumWeightStatus.VALID_WEIGHT;
      }
      callbacks.Push("DoScaleWeighingModeChanged",
                     new object[] { clientID, scaleNo, enumScaleWeighingMode.GROSS_MODE, tare });
      return enumTareResult.TARE_SUCCESS;
    }

    public enumZeroResult ZeroScale(string clientID, int scaleNo)
    {
      lock (state.Lock) {
        var scale = ScaleOrFault(scaleNo);
        scale.BaseKg = 0;
      }
      callbacks.Push("DoScaleZeroed", new object[] { clientID, scaleNo });
      return enumZeroResult.ZERO_SUCCESS;
    }

    static bool Supported(ScaleSetting s, enumWeightUnit unit)
    {
      return unit == s.PrimaryUnit || (s.SecondUnitList != null && s.SecondUnitList.Contains(unit));
    }

    public enumSwitchUnitResult SwitchUnit(string clientID, int scaleNo, enumWeightUnit unit)
    {
      lock (state.Lock) {
        var scale = ScaleOrFault(scaleNo);
        if (!Supported(scale.Setting, unit))
          throw Faults.UnitIsNotSupport();
        if (scale.Setting.CurrentUnit == unit)
          return enumSwitchUnitResult.SWITCHUNIT_NOTPERFORMED;
        scale.Setting.CurrentUnit = unit;
      }
      callbacks.Push("DoScaleUnitChanged", new object[] { clientID, scaleNo, unit });
      return enumSwitchUnitResult.SWITCHUNIT_SUCCESS;
    }

    public enumSwitchUnitResult SwitchSecondaryUnit(string clientID, int scaleNo, enumWeightUnit unit)
    {
      lock (state.Lock) {
        var scale = ScaleOrFault(scaleNo);
        if (scale.Setting.SecondUnitList == null || !scale.Setting.SecondUnitList.Contains(unit))
          throw Faults.UnitIsNotSupport();
        if (scale.Setting.SecondUnit == unit)
          return enumSwitchUnitResult.SWITCHUNIT_NOTPERFORMED;
        scale.Setting.SecondUnit = unit;
      }
      callbacks.Push("DoScaleSecondaryUnitChanged", new object[] { clientID, scaleNo, unit });
      return enumSwitchUnitResult.SWITCHUNIT_SUCCESS;
    }

    public enumScaleWeighingMode GetScaleWeighingMode(string clientID, int scaleNo)
    {
      lock (state.Lock)
        return ScaleOrFault(scaleNo).Mode;
    }

    public enumZeroStatus IsAtZero(string clientID, int scaleNo)
    {
      lock (state.Lock) {
        var scale = ScaleOrFault(scaleNo);
        var halfStep = scale.Setting.Range1.Resolution / 2;
        return Math.Abs(scale.GrossKg) < halfStep ? enumZeroStatus.ZERO_STATUS : enumZeroStatus.NOT_ZERO_STATUS;
      }
    }

    // ---- IO service ----

    public IOBoardIOStatus GetIOBoardIOStatus(string clientID, enumIOBoardType boardType, byte slotNo)
    {
      lock (state.Lock) {
        var board = BoardOrFault(boardType, slotNo);
        var status = board.Status();
        state.AutoReset(board.Inputs.Values);
        return status;
      }
    }

    public InputStatus GetInputStatus(string clientID, enumIOBoardType boardType, byte slotNo, byte portNo)
    {
      lock (state.Lock) {
        var board = BoardOrFault(boardType, slotNo);
        CheckPort(board, enumIODirection.IO_Input, portNo);
        var status = Board.Copy(board.Inputs[portNo]);
        state.AutoReset(new[] { board.Inputs[portNo] });
        return status;
      }
    }

    public enumElectricalLevel GetOutputStatus(string clientID, enumIOBoardType boardType, byte slotNo, byte portNo)
    {
      lock (state.Lock) {
        var board = BoardOrFault(boardType, slotNo);
        CheckPort(board, enumIODirection.IO_Output, portNo);
        return board.Outputs[portNo];
      }
    }

    public bool SetOutputStatus(string clientID, enumIOBoardType boardType, byte slotNo, byte portNo,
                                enumElectricalLevel level)
    {
      lock (state.Lock) {
        var board = BoardOrFault(boardType, slotNo);
        CheckPort(board, enumIODirection.IO_Output, portNo);
        if (level == enumElectricalLevel.Invalid)
          return false;
        board.Outputs[portNo] = level;
      }
      PushIOStatus(clientID);
      return true;
    }

    public bool SetNeedIOStatus(string clientID, bool need)
    {
      clients.SetWantsIO(clientID, need);
      return true;
    }

    public bool SetAutoResetEdgeEventBehavior(string clientID, bool autoResetRisingEdge, bool autoResetFallingEdge)
    {
      lock (state.Lock) {
        state.AutoResetRising = autoResetRisingEdge;
        state.AutoResetFalling = autoResetFallingEdge;
      }
      return true;
    }

    bool ResetEdge(enumIOBoardType boardType, byte slotNo, byte portNo, bool rising)
    {
      lock (state.Lock) {
        var board = BoardOrFault(boardType, slotNo);
        CheckPort(board, enumIODirection.IO_Input, portNo);
        if (rising)
          board.Inputs[portNo].HaveRisingEdgeEvent = false;
        else
          board.Inputs[portNo].HaveFallingEdgeEvent = false;
        return true;
      }
    }

    public bool ResetRisingEdgeEvent(string clientID, enumIOBoardType boardType, byte slotNo, byte portNo)
    {
      return ResetEdge(boardType, slotNo, portNo, true);
    }

    public bool ResetFallingEdgeEvent(string clientID, enumIOBoardType boardType, byte slotNo, byte portNo)
    {
      return ResetEdge(boardType, slotNo, portNo, false);
    }

    public IOSetting GetIOSetting(string clientID)
    {
      lock (state.Lock)
        return state.IOSetting();
    }

    public PLCSetting GetPLCCardSettingFromServer(string clientID)
    {
      lock (state.Lock)
        return TerminalState.Clone(state.Plc);
    }

    public const int MaxCyclicLength = 1024;

    public void SetPlcAppIoSDKUsage(string clientID, bool appModeEnable, int inputCyclicLength, int outputCyclicLength)
    {
      if (inputCyclicLength < 0 || inputCyclicLength > MaxCyclicLength)
        throw Faults.Argument("inputCyclicLength", "The cyclic input length must lie between 0 and 1024.");
      if (outputCyclicLength < 0 || outputCyclicLength > MaxCyclicLength)
        throw Faults.Argument("outputCyclicLength", "The cyclic output length must lie between 0 and 1024.");
      ChangePlcSetting(appModeEnable, inputCyclicLength, outputCyclicLength);
    }

    public byte[] CyclicInputData(string clientID)
    {
      lock (state.Lock) {
        var block = new byte[state.Plc.InputCyclicLength];
        Array.Copy(state.LastOutputBlock, block, Math.Min(block.Length, state.LastOutputBlock.Length));
        return block;
      }
    }

    public enumPLCOperationResult CyclicOutputData(string clientID, byte[] data)
    {
      if (data == null)
        throw Faults.Argument("data", "The output data is absent.");
      lock (state.Lock) {
        if (data.Length > state.Plc.OutputCyclicLength)
          throw Faults.Argument("data", "The output data is longer than the cyclic output length.");
        state.LastOutputBlock = (byte[])data.Clone();
      }
      return enumPLCOperationResult.PLC_SUCCESSFULLY;
    }

    public AnalogOutputSetting GetAnalogOutputSetting(string clientID)
    {
      lock (state.Lock)
        return TerminalState.Clone(state.AnalogOutput);
    }

    public void CalibrateAnalogOutput(string clientID, bool isAppModeEnabled, double zero, double span)
    {
      if (double.IsNaN(zero) || double.IsNaN(span) || span <= zero)
        throw Faults.Argument("span", "The span must be greater than the zero.");
      ChangeAnalogOutputSetting(isAppModeEnabled, zero, span);
    }

    public void SetAnalogOutputValue(string clientID, double outputValue)
    {
      if (double.IsNaN(outputValue) || outputValue < 0 || outputValue > 100)
        throw Faults.ArgumentOutOfRange("outputValue", outputValue, "The output value must lie between 0 and 100.");
      lock (state.Lock) {
        if (!state.AnalogOutput.IsAppModeEnabled)
          throw Faults.AnalogOutputNotInAppMode();
        state.AnalogOutputValue = outputValue;
      }
    }
  }
}
