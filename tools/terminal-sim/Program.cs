// tessel-terminal-sim: a simulated weighing terminal serving the weighing service and the IO
// service over net.tcp on one port, driven by tests through stdin (see README.md).
//
//   mono tessel-terminal-sim.exe [--host 127.0.0.1] [--port N] [--weight-interval-ms 200]
//                                [--scales 3] [--local-io 1] [--remote-io 3] [--verbose]
//   mono tessel-terminal-sim.exe --decode <capture.bin>
//   mono tessel-terminal-sim.exe --compare <capture.bin> <listing.xml>
using System;
using System.Globalization;
using System.IO;
using System.Net;
using System.Text;
using System.Threading;

namespace Tessel.TerminalSim
{
  static class Program
  {
    const string Version = "0.1.0";
    const string Usage =
        "usage: tessel-terminal-sim [--host ADDRESS] [--port N] [--weight-interval-ms MS] [--scales N]\n" +
        "                           [--local-io SLOT,...] [--remote-io SLOT,...] [--terminals N] [--verbose]\n" +
        "       tessel-terminal-sim --decode CAPTURE.bin\n" +
        "       tessel-terminal-sim --compare CAPTURE.bin LISTING.xml\n" +
        "       tessel-terminal-sim --help | --version";

    static int Main(string[] args)
    {
      // Only the control answers go to stdout; anything else written to Console goes to stderr.
      var stdout = new StreamWriter(Console.OpenStandardOutput(), new UTF8Encoding(false)) { AutoFlush = true, NewLine = "\n" };
      Console.SetOut(Console.Error);
      try {
        if (args.Length == 1 && (args[0] == "--help" || args[0] == "-h" || args[0] == "--version")) {
          stdout.WriteLine(args[0] == "--version" ? "tessel-terminal-sim " + Version : Usage);
          return 0;
        }
        if (args.Length >= 2 && args[0] == "--decode")
          return Offline(stdout, () => VectorCheck.Decode(args[1]));
        if (args.Length >= 3 && args[0] == "--compare")
          return Offline(stdout, () => VectorCheck.Compare(args[1], args[2]));
        return Run(args, stdout);
      } catch (UsageError e) {
        Log.Error(e.Message);
        Console.Error.WriteLine(Usage);
        return 2;
      }
    }

    /// <summary>Runs an offline mode; a capture that does not decode is reported, not thrown.</summary>
    static int Offline(TextWriter stdout, Func<int> mode)
    {
      Console.SetOut(stdout);
      try {
        return mode();
      } catch (Exception e) {
        stdout.WriteLine("ERROR " + e.GetType().Name + ": " + e.Message);
        return 1;
      }
    }

    sealed class UsageError : Exception
    {
      public UsageError(string message) : base(message) { }
    }

    static int IntOption(string[] args, ref int i, int min, int max)
    {
      if (i + 1 >= args.Length)
        throw new UsageError(args[i] + " needs a value");
      int value;
      if (!int.TryParse(args[++i], NumberStyles.Integer, CultureInfo.InvariantCulture, out value) || value < min ||
          value > max)
        throw new UsageError(args[i - 1] + " must be a number from " + min + " to " + max);
      return value;
    }

    /// <summary>A comma-separated list of distinct slot numbers; "none" for no board.</summary>
    static byte[] Slots(string[] args, ref int i)
    {
      if (i + 1 >= args.Length)
        throw new UsageError(args[i] + " needs a value");
      var text = args[++i];
      if (text == "none")
        return new byte[0];
      var slots = new System.Collections.Generic.List<byte>();
      foreach (var part in text.Split(',')) {
        byte slot;
        if (!byte.TryParse(part, NumberStyles.None, CultureInfo.InvariantCulture, out slot) || slots.Contains(slot))
          throw new UsageError(args[i - 1] + " takes distinct slot numbers from 0 to 255, comma-separated");
        slots.Add(slot);
      }
      return slots.ToArray();
    }

    static IPAddress HostAddress(string host)
    {
      IPAddress address;
      if (IPAddress.TryParse(host, out address))
        return address;
      try {
        return Dns.GetHostAddresses(host)[0];
      } catch (Exception) {
        throw new UsageError("cannot resolve host " + host);
      }
    }

    static int Run(string[] args, TextWriter stdout)
    {
      var host = IPAddress.Loopback;
      int port = 0, weightInterval = 200, scales = 3, terminals = 1;
      byte[] localSlots = { 1 }, remoteSlots = { 3 };
      for (int i = 0; i < args.Length; i++) {
        switch (args[i]) {
          case "--host":
            if (i + 1 >= args.Length)
              throw new UsageError("--host needs a value");
            host = HostAddress(args[++i]);
            break;
          case "--port": port = IntOption(args, ref i, 0, 65535); break;
          case "--weight-interval-ms": weightInterval = IntOption(args, ref i, 0, 3600000); break;
          case "--scales": scales = IntOption(args, ref i, 1, 99); break;
          case "--local-io": localSlots = Slots(args, ref i); break;
          case "--remote-io": remoteSlots = Slots(args, ref i); break;
          case "--terminals": terminals = IntOption(args, ref i, 1, 1000); break;
          case "--verbose": Log.IsVerbose = true; break;
          default: throw new UsageError("unknown argument " + args[i]);
        }
      }

      return Fleet.Serve(host, port, terminals, weightInterval, scales, localSlots, remoteSlots, stdout);
    }

    /// <summary>Moves the weights and sends them to the clients that asked for weight data.</summary>
    internal static void PushWeights(TerminalState state, Clients clients, Callbacks callbacks, int intervalMs)
    {
      while (true) {
        Thread.Sleep(intervalMs);
        try {
          System.Collections.Generic.Dictionary<int, Korvax.Tessel.APIServer.Model.ScaleWeightData> map;
          lock (state.Lock) {
            foreach (var s in state.Scales)
              s.Tick();
            map = state.WeightMap();
          }
          callbacks.Push("DoWeighingDataReceived", new object[] { map }, clients.WantsWeights);
        } catch (Exception e) {
          Log.Error("weight push failed: " + e.Message);
        }
      }
    }
  }
}
