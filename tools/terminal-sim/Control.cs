// The control channel for tests: one text command per line on stdin, one answer line on
// stdout ("OK", "OK <value>" or "ERR <message>"). Also the behaviour that the commands set
// for the next calls (faults, delays, dropped connections, malformed replies, pause, refuse)
// and the record of the calls that arrived.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.Linq;
using System.Text;
using Korvax.Tessel.APIServer.Model;
using Korvax.Tessel.APIServer.Model.Enumeration;

namespace Tessel.TerminalSim
{
  static class Log
  {
    public static bool IsVerbose;

    public static void Verbose(string message)
    {
      if (IsVerbose)
        Console.Error.WriteLine("terminal-sim: " + message);
    }

    public static void Info(string message)
    {
      Verbose(message);
    }

    public static void Error(string message)
    {
      Console.Error.WriteLine("terminal-sim: " + message);
    }
  }

  enum InjectionKind { Fault, Delay, Drop, Malformed }

  sealed class Injection
  {
    public InjectionKind Kind;
    public string FaultKind;
    public int DelayMs;
    public int Remaining;
  }

  /// <summary>What the next calls of each operation get, and what arrived so far.</summary>
  sealed class Behaviour
  {
    readonly object gate = new object();
    readonly Dictionary<string, List<Injection>> pending = new Dictionary<string, List<Injection>>();
    readonly Dictionary<string, int> calls = new Dictionary<string, int>();
    readonly Dictionary<string, string> last = new Dictionary<string, string>();

    public volatile bool Refuse;
    public volatile bool Paused;

    public void Add(string operation, Injection injection)
    {
      lock (gate) {
        List<Injection> list;
        if (!pending.TryGetValue(operation, out list))
          pending[operation] = list = new List<Injection>();
        list.Add(injection);
      }
    }

    /// <summary>The injection for this call of the operation, if any is pending.</summary>
    public Injection Take(string operation)
    {
      lock (gate) {
        List<Injection> list;
        if (!pending.TryGetValue(operation, out list) || list.Count == 0)
          return null;
        var head = list[0];
        if (--head.Remaining <= 0)
          list.RemoveAt(0);
        return head;
      }
    }

    public void Arrived(Operation op, object[] args)
    {
      var text = FormatArguments(args);
      lock (gate) {
        int n;
        calls.TryGetValue(op.Name, out n);
        calls[op.Name] = n + 1;
        last[op.Name] = text;
      }
    }

    public int Calls(string operation)
    {
      lock (gate) {
        int n;
        calls.TryGetValue(operation, out n);
        return n;
      }
    }

    public string Last(string operation)
    {
      lock (gate) {
        string text;
        return last.TryGetValue(operation, out text) ? text : null;
      }
    }

    public void Reset()
    {
      lock (gate) {
        pending.Clear();
        calls.Clear();
        last.Clear();
      }
      Refuse = false;
      Paused = false;
    }

    public static string FormatArguments(object[] args)
    {
      return string.Join(" ", args.Select(Format));
    }

    /// <summary>An argument as text: strings as given, absent values as &lt;nil&gt;, byte arrays as
    /// hex (&lt;empty&gt; when empty), records as Member=value pairs joined by commas.</summary>
    public static string Format(object value)
    {
      if (value == null)
        return "<nil>";
      if (value is string)
        return (string)value;
      if (value is bool)
        return (bool)value ? "true" : "false";
      if (value is double)
        return ((double)value).ToString("R", CultureInfo.InvariantCulture);
      if (value is byte[]) {
        var bytes = (byte[])value;
        return bytes.Length == 0 ? "<empty>" : BitConverter.ToString(bytes).Replace("-", "");
      }
      if (value is Record) {
        var props = value.GetType().GetProperties()
                        .Where(p => p.IsDefined(typeof(System.Runtime.Serialization.DataMemberAttribute), false))
                        .OrderBy(p => p.Name, StringComparer.Ordinal);
        return string.Join(",", props.Select(p => p.Name + "=" + Format(p.GetValue(value, null))));
      }
      var formattable = value as IFormattable;
      return formattable != null ? formattable.ToString(null, CultureInfo.InvariantCulture) : value.ToString();
    }
  }

  /// <summary>Reads control commands and answers each with one line.</summary>
  sealed class ControlChannel
  {
    public const string SimulatorID = "00000000-0000-0000-0000-000000000000";

    readonly TerminalState state;
    readonly Clients clients;
    readonly Callbacks callbacks;
    readonly Behaviour behaviour;
    readonly TerminalServices services;
    readonly Dictionary<string, Operation> operations = Server.AllOperations();

    public ControlChannel(TerminalState state, Clients clients, Callbacks callbacks, Behaviour behaviour,
                          TerminalServices services)
    {
      this.services = services;
      this.state = state;
      this.clients = clients;
      this.callbacks = callbacks;
      this.behaviour = behaviour;
    }

    sealed class UsageException : Exception
    {
      public UsageException(string message) : base(message) { }
    }

    /// <summary>Executes one command line; returns its answer line, or null for quit.</summary>
    public string Execute(string line)
    {
      var words = line.Split(new[] { ' ', '\t' }, StringSplitOptions.RemoveEmptyEntries);
      if (words.Length == 0)
        return "ERR empty command";
      try {
        switch (words[0]) {
          case "fault": return Fault(words);
          case "delay": return Delay(words);
          case "drop": return Simple(words, InjectionKind.Drop);
          case "malformed": return Simple(words, InjectionKind.Malformed);
          case "push": return Push(words);
          case "stop-notice":
            return "OK " + callbacks.Push("DoServerStopping", new object[] { SimulatorID });
          case "close-registrations":
            clients.CloseAll();
            return "OK";
          case "refuse":
            behaviour.Refuse = OnOff(words);
            return "OK";
          case "pause":
            behaviour.Paused = OnOff(words);
            return "OK";
          case "set": return Set(words);
          case "calls":
            return "OK " + behaviour.Calls(OperationName(words, 1));
          case "last": {
            var name = OperationName(words, 1);
            var text = behaviour.Last(name);
            return text == null ? "ERR no call of " + name + " yet" : "OK " + text;
          }
          case "clients": {
            var ids = clients.Snapshot().Select(kv => kv.Key).ToList();
            return ("OK " + ids.Count + " " + string.Join(" ", ids)).TrimEnd();
          }
          case "reset":
            behaviour.Reset();
            state.Reset();
            return "OK";
          case "quit":
            return null;
          default:
            return "ERR unknown command " + words[0];
        }
      } catch (UsageException e) {
        return "ERR " + e.Message;
      } catch (FormatException e) {
        return "ERR " + e.Message;
      } catch (OverflowException e) {
        return "ERR " + e.Message;
      }
    }

    static string Word(string[] words, int index, string what)
    {
      if (index >= words.Length)
        throw new UsageException("missing " + what);
      return words[index];
    }

    string OperationName(string[] words, int index)
    {
      var name = Word(words, index, "operation");
      if (!operations.ContainsKey(name))
        throw new UsageException("unknown operation " + name);
      return name;
    }

    static int Count(string[] words, int index)
    {
      if (index >= words.Length)
        return 1;
      int n = ParseInt(words[index]);
      if (n < 1)
        throw new UsageException("count must be at least 1");
      return n;
    }

    static int ParseInt(string text)
    {
      return int.Parse(text, NumberStyles.Integer, CultureInfo.InvariantCulture);
    }

    static double ParseDouble(string text)
    {
      return double.Parse(text, NumberStyles.Float, CultureInfo.InvariantCulture);
    }

    static bool ParseBool(string text)
    {
      switch (text.ToLowerInvariant()) {
        case "true": return true;
        case "false": return false;
        default: throw new UsageException("not a boolean: " + text);
      }
    }

    static T ParseEnum<T>(string text)
    {
      if (!Enum.GetNames(typeof(T)).Contains(text))
        throw new UsageException("not a member of " + typeof(T).Name + ": " + text);
      return (T)Enum.Parse(typeof(T), text);
    }

    static bool OnOff(string[] words)
    {
      switch (Word(words, 1, "on or off")) {
        case "on": return true;
        case "off": return false;
        default: throw new UsageException("expected on or off");
      }
    }

    string Fault(string[] words)
    {
      var name = OperationName(words, 1);
      var kind = Word(words, 2, "fault kind");
      if (!Faults.Kinds.Contains(kind))
        throw new UsageException("unknown fault kind " + kind + "; one of " + string.Join(" ", Faults.Kinds));
      behaviour.Add(name, new Injection { Kind = InjectionKind.Fault, FaultKind = kind, Remaining = Count(words, 3) });
      return "OK";
    }

    string Delay(string[] words)
    {
      var name = OperationName(words, 1);
      int ms = ParseInt(Word(words, 2, "milliseconds"));
      if (ms < 0)
        throw new UsageException("negative delay");
      behaviour.Add(name, new Injection { Kind = InjectionKind.Delay, DelayMs = ms, Remaining = Count(words, 3) });
      return "OK";
    }

    string Simple(string[] words, InjectionKind kind)
    {
      var name = OperationName(words, 1);
      behaviour.Add(name, new Injection { Kind = kind, Remaining = Count(words, 2) });
      return "OK";
    }

    /// <summary>The arguments of a callback from the current state, with the positional values
    /// given on the command line in place of the leading ones.</summary>
    string Push(string[] words)
    {
      var name = Word(words, 1, "callback");
      Operation op;
      if (!Callbacks.ByName.TryGetValue(name, out op))
        throw new UsageException("unknown callback " + name);
      var parameters = op.Parameters;
      var args = new object[parameters.Length];
      int first = parameters.Length > 0 && parameters[0].Name == "sourceClientID" ? 1 : 0;
      if (first == 1)
        args[0] = SimulatorID;
      var given = words.Skip(2).ToArray();
      if (given.Length > parameters.Length - first)
        throw new UsageException(name + " takes " + (parameters.Length - first) + " arguments");
      lock (state.Lock) {
        var scale = state.Scale(state.Setting.CurrentScaleNo) ?? state.Scales[0];
        for (int i = first; i < parameters.Length; i++) {
          var p = parameters[i];
          int g = i - first;
          if (g < given.Length && p.Name == "scaleNo")
            scale = state.Scale(ParseInt(given[g])) ?? scale;
          args[i] = g < given.Length ? ParseArgument(p.ParameterType, p.Name, given[g], scale)
                                     : DefaultArgument(p.Name, p.ParameterType, scale);
        }
      }
      return "OK " + callbacks.Push(name, args);
    }

    static object ParseArgument(Type type, string name, string text, ScaleState scale)
    {
      if (type == typeof(int))
        return ParseInt(text);
      if (type == typeof(bool))
        return ParseBool(text);
      if (type == typeof(string))
        return text;
      if (type.IsEnum) {
        if (!Enum.GetNames(type).Contains(text))
          throw new UsageException("not a member of " + type.Name + ": " + text);
        return Enum.Parse(type, text);
      }
      if (type == typeof(Weight)) {
        var w = scale.WeightOf(0);
        w.Status = enumWeightStatus.VALID_WEIGHT;
        w.WeightValue = ParseDouble(text);
        return w;
      }
      throw new UsageException(name + " is taken from the simulator's state and cannot be given");
    }

    object DefaultArgument(string name, Type type, ScaleState scale)
    {
      switch (name) {
        case "cancelShutDown": return true;
        case "weightDatas": return state.WeightMap();
        case "oldScaleNo":
        case "newScaleNo": return state.Setting.CurrentScaleNo;
        case "scaleNo": return scale.Number;
        case "scaleWeighingMode": return scale.Mode;
        case "tareWeight": {
          var w = scale.WeightOf(scale.TareKg);
          w.Status = enumWeightStatus.VALID_WEIGHT;
          return w;
        }
        case "unit": return scale.Setting.CurrentUnit;
        case "status": return state.SetupShown;
        case "weightWindowStatus": return TerminalState.Clone(state.Window);
        case "ioStatuses": return state.IOStatusMap();
        case "setting":
          if (type == typeof(PLCSetting))
            return TerminalState.Clone(state.Plc);
          return TerminalState.Clone(state.AnalogOutput);
        default: throw new UsageException("no default for " + name);
      }
    }

    string Set(string[] words)
    {
      var what = Word(words, 1, "what to set");
      switch (what) {
        case "weight": {
          int scaleNo = ParseInt(Word(words, 2, "scale number"));
          double gross = ParseDouble(Word(words, 3, "gross weight"));
          lock (state.Lock) {
            var scale = state.Scale(scaleNo);
            if (scale == null)
              throw new UsageException("no scale " + scaleNo);
            scale.BaseKg = gross / Units.PerKilogram(scale.Setting.CurrentUnit);
            scale.Fixed = true;
          }
          return "OK";
        }
        case "input": {
          var type = ParseEnum<enumIOBoardType>(Word(words, 2, "board type"));
          int slot = ParseInt(Word(words, 3, "slot"));
          int port = ParseInt(Word(words, 4, "port"));
          var level = ParseEnum<enumElectricalLevel>(Word(words, 5, "level"));
          lock (state.Lock) {
            var board = slot >= 0 && slot <= 255 ? state.FindBoard(type, (byte)slot) : null;
            if (board == null)
              throw new UsageException("no board " + type + " " + slot);
            if (port < Board.MinPort || port > Board.MaxPort)
              throw new UsageException("no port " + port);
            var input = board.Inputs[(byte)port];
            if (input.ElectricalLevel == enumElectricalLevel.Low && level == enumElectricalLevel.High)
              input.HaveRisingEdgeEvent = true;
            if (input.ElectricalLevel == enumElectricalLevel.High && level == enumElectricalLevel.Low)
              input.HaveFallingEdgeEvent = true;
            input.ElectricalLevel = level;
          }
          return "OK " + services.PushIOStatus(SimulatorID);
        }
        case "plc-setting":
          return "OK " + services.ChangePlcSetting(ParseBool(Word(words, 2, "app mode")),
                                                   ParseInt(Word(words, 3, "input length")),
                                                   ParseInt(Word(words, 4, "output length")));
        case "ao-setting":
          return "OK " + services.ChangeAnalogOutputSetting(ParseBool(Word(words, 2, "app mode")),
                                                            ParseDouble(Word(words, 3, "zero")),
                                                            ParseDouble(Word(words, 4, "span")));
        default:
          throw new UsageException("cannot set " + what);
      }
    }
  }
}
