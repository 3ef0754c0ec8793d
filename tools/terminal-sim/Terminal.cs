// The simulated terminal: scales with settings and weights, the weight window, the IO boards,
// the PLC card and the analog output card. All state lives under one lock; the services read
// and change it and hand out copies.
//
// Initial state (tests rely on it):
//
//   terminal     ScaleNos "1-2-3" (one number per --scales), CurrentScaleNo 1, TerminalID3 absent
//   scales       primary unit kilograms, second unit pounds, SecondUnitList pounds/grams/ounces,
//                capacity 60 kg, ranges 15/30/60 kg, every list filled; gross weight near zero,
//                moving by up to 2 g (below the 5 g resolution), tare 0, GROSS_MODE
//   window       Bottom / 240 / false / 0 / SMALL_SIZE / 840 / 1280
//   setup screen not shown
//   IO           LocalIO slot 1, RemoteIO slot 3 (--local-io, --remote-io); each board 8 inputs and 8 outputs, ports 1..8,
//                every level Low, inputs valid, no edge flags, no auto reset
//   PLC          enabled, ProfiBusDP, app mode false, input and output length 8
//   analog out   enabled, Current, app mode false, zero 4.0, span 20.0, output value 0
using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Linq;
using System.Runtime.Serialization;
using Korvax.Tessel.APIServer.Model;
using Korvax.Tessel.APIServer.Model.Enumeration;

namespace Tessel.TerminalSim
{
  static class Units
  {
    /// <summary>How many of the unit make one kilogram.</summary>
    public static double PerKilogram(enumWeightUnit unit)
    {
      switch (unit) {
        case enumWeightUnit.pounds: return 2.2046226218;
        case enumWeightUnit.grams: return 1000.0;
        case enumWeightUnit.metric_tons: return 0.001;
        case enumWeightUnit.tons: return 0.0011023113;
        case enumWeightUnit.troy_ounce: return 32.1507466;
        case enumWeightUnit.penny_weights: return 643.01493;
        case enumWeightUnit.ounces: return 35.273962;
        default: return 1.0;
      }
    }

    public static byte Digits(enumWeightUnit unit)
    {
      switch (unit) {
        case enumWeightUnit.grams: return 0;
        case enumWeightUnit.pounds: return 2;
        case enumWeightUnit.ounces: return 1;
        default: return 3;
      }
    }
  }

  sealed class ScaleState
  {
    static readonly double[] Drift = { 0.0, 0.001, 0.002, 0.001 };

    public readonly int Number;
    public ScaleSetting Setting;
    public double BaseKg;   // the load on the scale
    public bool Fixed;      // set from the control channel: no drift
    public double TareKg;
    public enumScaleWeighingMode Mode = enumScaleWeighingMode.GROSS_MODE;
    int tick;

    public ScaleState(int number)
    {
      Number = number;
      Setting = NewSetting(number);
      tick = number;  // scales drift out of step
    }

    public void Tick() { tick++; }

    public double GrossKg { get { return Fixed ? BaseKg : BaseKg + Drift[tick % Drift.Length]; } }
    public bool Stable { get { return Fixed || Drift[tick % Drift.Length] == Drift[(tick + Drift.Length - 1) % Drift.Length]; } }

    public Weight WeightOf(double kg, int extraDigits = 0)
    {
      var unit = Setting.CurrentUnit;
      byte digits = (byte)(Units.Digits(unit) + extraDigits);
      var value = Math.Round(kg * Units.PerKilogram(unit), digits, MidpointRounding.AwayFromZero);
      var status = enumWeightStatus.VALID_WEIGHT;
      if (GrossKg > Setting.MaxCapacity)
        status = enumWeightStatus.OVERLOADED;
      else if (GrossKg < 0)
        status = enumWeightStatus.UNDERLOADED;
      return new Weight { Digitals = digits, Status = status, Unit = unit, WeightValue = value };
    }

    public ScaleWeightData Data()
    {
      var gross = GrossKg;
      var status = enumScaleStaus.STATUS_WEIGHTOK;
      if (gross > Setting.MaxCapacity)
        status = enumScaleStaus.STATUS_OVERLOAD;
      else if (gross < 0)
        status = enumScaleStaus.STATUS_UNDERLOAD;
      var tare = WeightOf(TareKg);
      tare.Status = enumWeightStatus.VALID_WEIGHT;
      return new ScaleWeightData {
        GrossWeight = WeightOf(gross),
        HighSolutionWeight = WeightOf(gross, 1),
        NetWeight = WeightOf(gross - TareKg),
        ScaleStatus = status,
        ScaleWeighingMode = Mode,
        TareWeight = tare,
        WeightStable = Stable,
      };
    }

    static WeightRange Range(double resolution, double upTo)
    {
      return new WeightRange {
        RangeUnit = enumWeightUnit.kilograms,
        Resolution = resolution,
        ResolutionUnit = enumWeightUnit.kilograms,
        UpValveWeight = upTo,
      };
    }

    static ScaleSetting NewSetting(int number)
    {
      return new ScaleSetting {
        Approval = true,
        AutoStableLevel = "2",
        AutoStableLevelList = new List<string> { "1", "2", "3" },
        AutoTareEnabled = false,
        AutoTarePossible = true,
        AutoZeroEnabled = true,
        AutoZeroPossible = true,
        ConversionAllowed = true,
        CurrentLanguage = enumLanguage.ENG,
        CurrentUnit = enumWeightUnit.kilograms,
        IsRestarting = false,
        MaxCapacity = 60,
        MaxCapacityUnit = enumWeightUnit.kilograms,
        MaxPresetTare = 30,
        MaxPresetTareUnit = enumWeightUnit.kilograms,
        MinCapacity = 0.1,
        MinCapacityUnit = enumWeightUnit.kilograms,
        PrimaryUnit = enumWeightUnit.kilograms,
        Range1 = Range(0.005, 15),
        Range2 = Range(0.01, 30),
        Range3 = Range(0.02, 60),
        RestartPossible = true,
        ScaleNO = number,
        ScaleType = enumScaleType.Analog_Scale,
        SecondUnit = enumWeightUnit.pounds,
        SecondUnitList = new List<enumWeightUnit> { enumWeightUnit.pounds, enumWeightUnit.grams, enumWeightUnit.ounces },
        SerialNumber = "S-000" + number.ToString(CultureInfo.InvariantCulture) + "-A",
        SupportLanguageList = new List<enumLanguage> { enumLanguage.ENG, enumLanguage.CHN },
        UpdateRate = 50,
        UpdateRateList = new List<int> { 10, 20, 50, 100, 300 },
        VerificationInterval = enumVerificationInterval.E_TO_D,
        VibrationAdapter = "Average",
        VibrationAdapterList = new List<string> { "Ideal", "Average", "Unstable" },
        WeightProcessAdapter = "Universal",
        WeightProcessAdapterList = new List<string> { "Universal", "Dosing", "Static" },
      };
    }
  }

  sealed class Board
  {
    public const byte MinPort = 1;
    public const byte MaxPort = 8;

    public readonly enumIOBoardType Type;
    public readonly byte Slot;
    public readonly SortedDictionary<byte, InputStatus> Inputs = new SortedDictionary<byte, InputStatus>();
    public readonly SortedDictionary<byte, enumElectricalLevel> Outputs = new SortedDictionary<byte, enumElectricalLevel>();

    public Board(enumIOBoardType type, byte slot)
    {
      Type = type;
      Slot = slot;
      for (byte p = MinPort; p <= MaxPort; p++) {
        Inputs[p] = new InputStatus { ElectricalLevel = enumElectricalLevel.Low, IsValid = true };
        Outputs[p] = enumElectricalLevel.Low;
      }
    }

    public static InputStatus Copy(InputStatus s)
    {
      return new InputStatus {
        ElectricalLevel = s.ElectricalLevel,
        HaveFallingEdgeEvent = s.HaveFallingEdgeEvent,
        HaveRisingEdgeEvent = s.HaveRisingEdgeEvent,
        IsValid = s.IsValid,
      };
    }

    public IOBoardIOStatus Status()
    {
      var inputs = new Dictionary<byte, InputStatus>();
      foreach (var kv in Inputs)
        inputs[kv.Key] = Copy(kv.Value);
      return new IOBoardIOStatus {
        InputStatuses = inputs,
        IsAvailable = true,
        OutputStatuses = new Dictionary<byte, enumElectricalLevel>(Outputs),
      };
    }
  }

  /// <summary>The whole state of the simulated terminal.</summary>
  sealed class TerminalState
  {
    public readonly object Lock = new object();
    public readonly int ScaleCount;
    public readonly byte[] LocalSlots;
    public readonly byte[] RemoteSlots;

    public TerminalSetting Setting;
    public WeightWindow Window;
    public bool SetupShown;
    public List<ScaleState> Scales;
    public List<Board> Boards;
    public bool AutoResetRising;
    public bool AutoResetFalling;
    public PLCSetting Plc;
    public byte[] LastOutputBlock;
    public AnalogOutputSetting AnalogOutput;
    public double AnalogOutputValue;
    public List<string> Alibi;

    public TerminalState(int scaleCount, byte[] localSlots, byte[] remoteSlots)
    {
      ScaleCount = scaleCount;
      LocalSlots = localSlots;
      RemoteSlots = remoteSlots;
      Reset();
    }

    public void Reset()
    {
      lock (Lock) {
        Scales = Enumerable.Range(1, ScaleCount).Select(n => new ScaleState(n)).ToList();
        Setting = new TerminalSetting {
          APIClientVersion = "2.1.0.0",
          APIServerCodePage = "1252",
          APIServerVersion = "2.1.4.17",
          ApplicatonVerison = "1.6.2",
          BIOSVersion = "B1.08",
          CurrentScaleNo = 1,
          ScaleNos = string.Join("-", Scales.Select(s => s.Number.ToString(CultureInfo.InvariantCulture))),
          SerialNumber = "T123456789",
          TerminalID1 = "Simulator",
          TerminalID2 = "Line 1",
          TerminalID3 = null,
          WMApprovalMode = true,
        };
        Window = new WeightWindow {
          DockStyle = enumUIDockStyle.Bottom,
          Height = 240,
          IsHidden = false,
          Left = 0,
          Size = enumWeighingWindowSize.SMALL_SIZE,
          Top = 840,
          Width = 1280,
        };
        SetupShown = false;
        Boards = LocalSlots.Select(slot => new Board(enumIOBoardType.LocalIO, slot))
                     .Concat(RemoteSlots.Select(slot => new Board(enumIOBoardType.RemoteIO, slot)))
                     .ToList();
        AutoResetRising = false;
        AutoResetFalling = false;
        Plc = new PLCSetting {
          InputCyclicLength = 8,
          IsAppModeEnabled = false,
          IsEnabled = true,
          OutputCyclicLength = 8,
          PLCType = enumPLCType.ProfiBusDP,
        };
        LastOutputBlock = new byte[0];
        AnalogOutput = new AnalogOutputSetting {
          IsAppModeEnabled = false,
          IsEnabled = true,
          OutputType = enumAnalogOutputType.Current,
          SpanValue = 20.0,
          ZeroValue = 4.0,
        };
        AnalogOutputValue = 0;
        Alibi = new List<string>();
      }
    }

    public ScaleState Scale(int number)
    {
      return Scales.FirstOrDefault(s => s.Number == number);
    }

    public Board FindBoard(enumIOBoardType type, byte slot)
    {
      return Boards.FirstOrDefault(b => b.Type == type && b.Slot == slot);
    }

    public Dictionary<int, ScaleWeightData> WeightMap()
    {
      var map = new Dictionary<int, ScaleWeightData>();
      foreach (var s in Scales)
        map[s.Number] = s.Data();
      return map;
    }

    /// <summary>The status map of every board, by type and slot.</summary>
    public Dictionary<enumIOBoardType, Dictionary<byte, IOBoardIOStatus>> IOStatusMap()
    {
      var map = new Dictionary<enumIOBoardType, Dictionary<byte, IOBoardIOStatus>>();
      foreach (var b in Boards) {
        Dictionary<byte, IOBoardIOStatus> slots;
        if (!map.TryGetValue(b.Type, out slots))
          map[b.Type] = slots = new Dictionary<byte, IOBoardIOStatus>();
        slots[b.Slot] = b.Status();
      }
      return map;
    }

    /// <summary>Clears the edge flags that the auto-reset behaviour says were now reported.</summary>
    public void AutoReset(IEnumerable<InputStatus> reported)
    {
      foreach (var s in reported) {
        if (AutoResetRising)
          s.HaveRisingEdgeEvent = false;
        if (AutoResetFalling)
          s.HaveFallingEdgeEvent = false;
      }
    }

    public IEnumerable<InputStatus> AllInputs()
    {
      return Boards.SelectMany(b => b.Inputs.Values);
    }

    /// <summary>A deep copy through the serializer, so that a reply is written from a snapshot
    /// taken under the lock.</summary>
    public static T Clone<T>(T value) where T : class
    {
      if (value == null)
        return null;
      var serializer = new DataContractSerializer(typeof(T));
      var ms = new MemoryStream();
      serializer.WriteObject(ms, value);
      ms.Position = 0;
      return (T)serializer.ReadObject(ms);
    }

    public IOSetting IOSetting()
    {
      var devices = new Dictionary<enumIOBoardType, List<byte>>();
      foreach (var b in Boards) {
        List<byte> slots;
        if (!devices.TryGetValue(b.Type, out slots))
          devices[b.Type] = slots = new List<byte>();
        slots.Add(b.Slot);
      }
      return new IOSetting {
        AutoResetFallingEdgeEvents = AutoResetFalling,
        AutoResetRisingEdgeEvents = AutoResetRising,
        IODevices = devices,
      };
    }
  }
}
