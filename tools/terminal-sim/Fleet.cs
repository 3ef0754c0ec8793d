// Several simulated terminals in one process (--terminals N): each with its own state, clients,
// server and weight pushes, on its own port. One control channel serves them all: a line
// "@K command" goes to terminal K (1 to N), a line without the prefix to terminal 1, and quit
// ends them all.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Net;
using System.Text;
using System.Threading;

namespace Tessel.TerminalSim
{
  /// <summary>One simulated terminal: the objects that serve and control it.</summary>
  sealed class SimulatedTerminal
  {
    public readonly Server Server;
    public readonly ControlChannel Control;
    readonly TerminalState state;
    readonly Clients clients;
    readonly Callbacks callbacks;

    public SimulatedTerminal(IPAddress host, int port, int scales, byte[] localSlots, byte[] remoteSlots)
    {
      state = new TerminalState(scales, localSlots, remoteSlots);
      clients = new Clients();
      callbacks = new Callbacks(clients);
      var behaviour = new Behaviour();
      var services = new TerminalServices(state, clients, callbacks);
      Server = new Server(host, port, services, behaviour, clients);
      Control = new ControlChannel(state, clients, callbacks, behaviour, services);
    }

    public void StartWeights(int intervalMs)
    {
      if (intervalMs > 0)
        new Thread(() => Program.PushWeights(state, clients, callbacks, intervalMs)) { IsBackground = true, Name = "weights" }.Start();
    }
  }

  static class Fleet
  {
    /// <summary>Starts count terminals (on consecutive ports from port, or on free ports for port
    /// 0), prints "READY port1 port2 ...", serves the control channel until end of input or quit.
    /// 1 when a port cannot be listened on.</summary>
    public static int Serve(IPAddress host, int port, int count, int weightInterval, int scales,
                            byte[] localSlots, byte[] remoteSlots, TextWriter stdout)
    {
      var terminals = new List<SimulatedTerminal>();
      for (int i = 0; i < count; i++) {
        int p = port == 0 ? 0 : port + i;
        var terminal = new SimulatedTerminal(host, p, scales, localSlots, remoteSlots);
        try {
          terminal.Server.Start();
        } catch (Exception e) {
          Log.Error("cannot listen on " + host + ":" + p + ": " + e.Message);
          foreach (var t in terminals)
            t.Server.Stop();
          return 1;
        }
        terminals.Add(terminal);
      }
      var ports = new StringBuilder("READY");
      foreach (var t in terminals) {
        t.StartWeights(weightInterval);
        ports.Append(' ').Append(t.Server.Port.ToString(CultureInfo.InvariantCulture));
      }
      stdout.WriteLine(ports.ToString());
      var stdin = new StreamReader(Console.OpenStandardInput(), new UTF8Encoding(false));
      string line;
      while ((line = stdin.ReadLine()) != null) {
        string answer;
        try {
          answer = Route(terminals, line.Trim());
        } catch (Exception e) {
          answer = "ERR " + e.GetType().Name + ": " + e.Message;
        }
        if (answer == null) {
          stdout.WriteLine("OK");
          break;
        }
        stdout.WriteLine(answer.Replace('\n', ' ').Replace('\r', ' '));
      }
      // End of stdin: whoever started the simulator has gone away.
      foreach (var t in terminals)
        t.Server.Stop();
      Environment.Exit(0);
      return 0;
    }

    static string Route(List<SimulatedTerminal> terminals, string line)
    {
      int index = 1;
      if (line.StartsWith("@", StringComparison.Ordinal)) {
        int space = line.IndexOf(' ');
        if (space < 0 || !int.TryParse(line.Substring(1, space - 1), NumberStyles.None, CultureInfo.InvariantCulture, out index) ||
            index < 1 || index > terminals.Count)
          return "ERR @K needs a terminal number from 1 to " + terminals.Count + " and a command";
        line = line.Substring(space + 1).Trim();
      }
      return terminals[index - 1].Control.Execute(line);
    }
  }
}
