// The terminal simulator as a child process: started on its runtime (mono or dotnet) with a
// free port, driven through its control lines on stdin and stdout.
using System;
using System.Diagnostics;
using System.Threading.Tasks;

namespace Tessel.WcfClient
{
  sealed class Simulator : IDisposable
  {
    readonly Process process;

    public int Port { get; }

    public Simulator(string runtime, string path, params string[] extra)
    {
      var info = new ProcessStartInfo(runtime) {
        RedirectStandardInput = true, RedirectStandardOutput = true, RedirectStandardError = true,
        UseShellExecute = false,
      };
      info.ArgumentList.Add(path);
      foreach (var a in new[] { "--port", "0" })
        info.ArgumentList.Add(a);
      foreach (var a in extra)
        info.ArgumentList.Add(a);
      process = Process.Start(info) ?? throw new InvalidOperationException("cannot start " + runtime);
      process.ErrorDataReceived += (_, e) => {
        if (e.Data != null)
          Console.Error.WriteLine(e.Data);
      };
      process.BeginErrorReadLine();
      var ready = ReadLine(TimeSpan.FromSeconds(30));
      if (ready == null || !ready.StartsWith("READY ", StringComparison.Ordinal))
        throw new InvalidOperationException("the simulator did not start: " + ready);
      Port = int.Parse(ready.Substring(6), System.Globalization.CultureInfo.InvariantCulture);
    }

    string ReadLine(TimeSpan timeout)
    {
      var line = process.StandardOutput.ReadLineAsync();
      return line.Wait(timeout) ? line.Result : null;
    }

    /// <summary>Sends one control line; the answer after "OK" (empty for a bare OK). Throws on ERR.</summary>
    public string Command(string line)
    {
      lock (process) {
        process.StandardInput.WriteLine(line);
        process.StandardInput.Flush();
        var answer = ReadLine(TimeSpan.FromSeconds(30));
        if (answer == null || !answer.StartsWith("OK", StringComparison.Ordinal))
          throw new InvalidOperationException("simulator: " + line + " -> " + (answer ?? "no answer"));
        return answer.Length > 3 ? answer.Substring(3) : "";
      }
    }

    public void Dispose()
    {
      try {
        process.StandardInput.Close();
        if (!process.WaitForExit(3000))
          process.Kill();
      } catch (Exception) {
      }
      process.Dispose();
    }
  }
}
