// The client side of the performance anchor: Microsoft's WCF client against a server at
// HOST:PORT (the library's canned-reply benchmark server): a call on a kept channel, a call on
// a fresh channel (open, call, close), and callback delivery (ShowSetupUI, which that server
// answers after a burst of DoScaleZeroed pushes). Each runs for about SECONDS; one line each:
//   kept_channel_call_us <mean microseconds>
//   fresh_channel_call_us <mean microseconds>
//   callbacks_per_s <callbacks per second>
using System;
using System.Diagnostics;
using System.Globalization;
using System.ServiceModel;
using System.Threading;
using Korvax.Tessel.APIServer;
using Korvax.Tessel.APIServer.Model;
using Korvax.Tessel.APIServer.Model.Enumeration;

namespace Tessel.WcfClient
{
  static class Bench
  {
    const string ClientID = "6c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e";

    [CallbackBehavior(ConcurrencyMode = ConcurrencyMode.Multiple, UseSynchronizationContext = false)]
    sealed class Counter : IAPIServiceCallback
    {
      public long Zeroed;
      public void DoScaleZeroed(string sourceClientID, int scaleNo) => Interlocked.Increment(ref Zeroed);
      public void DoServerStopping(string sourceClientID) { }
      public void DoOperatorCancelShutDown(string sourceClientID, bool cancelShutDown) { }
      public void DoWeighingDataReceived(System.Collections.Generic.Dictionary<int, ScaleWeightData> weightDatas) { }
      public void DoCurrentScaleSwitched(string sourceClientID, int oldScaleNo, int newScaleNo) { }
      public void DoScaleWeighingModeChanged(string sourceClientID, int scaleNo, enumScaleWeighingMode mode, Weight tare) { }
      public void DoScaleUnitChanged(string sourceClientID, int scaleNo, enumWeightUnit unit) { }
      public void DoScaleSecondaryUnitChanged(string sourceClientID, int scaleNo, enumWeightUnit unit) { }
      public void DoSetupUIStatusChanged(string sourceClientID, bool status) { }
      public void DoWeightWindowChanged(string sourceClientID, WeightWindow weightWindowStatus) { }
      public void DoNewIOStatusReached(
          string sourceClientID,
          System.Collections.Generic.Dictionary<enumIOBoardType,
                                                System.Collections.Generic.Dictionary<byte, IOBoardIOStatus>> s) { }
      public void DoAnalogOutputSettingChanged(AnalogOutputSetting setting) { }
      public void DoPLCSettingChanged(PLCSetting setting) { }
    }

    /// <summary>Runs body until seconds have passed (after one untimed warm-up call); the mean
    /// time of one run in microseconds.</summary>
    static double Measure(double seconds, Action body)
    {
      body();
      var watch = Stopwatch.StartNew();
      long n = 0;
      while (watch.Elapsed.TotalSeconds < seconds) {
        body();
        n++;
      }
      return watch.Elapsed.TotalMilliseconds * 1000.0 / n;
    }

    public static int Run(string host, int port, double seconds)
    {
      var address = new EndpointAddress("net.tcp://" + host + ":" + port + "/APIService");
      var counter = new Counter();
      var factory = new DuplexChannelFactory<IAPIService>(new InstanceContext(counter), Program.Binding(), address);
      factory.Open();

      var kept = factory.CreateChannel();
      ((IClientChannel)kept).Open();
      var keptUs = Measure(seconds, () => kept.GetScaleWeighingMode(ClientID, 1));

      var freshUs = Measure(seconds, () => {
        var channel = factory.CreateChannel();
        ((IClientChannel)channel).Open();
        channel.GetScaleWeighingMode(ClientID, 1);
        ((IClientChannel)channel).Close();
      });

      // Each ShowSetupUI brings a burst of pushes before its reply. The first call tells how
      // many; the rate is the pushes of the calls that follow over the time until the last of
      // them has been delivered to the callback object.
      kept.ShowSetupUI(ClientID);
      long burst = 0;
      for (int i = 0; i < 200 && (burst == 0 || burst != Interlocked.Read(ref counter.Zeroed)); i++) {
        burst = Interlocked.Read(ref counter.Zeroed);
        Thread.Sleep(20);
      }
      long before = Interlocked.Read(ref counter.Zeroed);
      long calls = 0;
      var watch = Stopwatch.StartNew();
      while (watch.Elapsed.TotalSeconds < seconds) {
        kept.ShowSetupUI(ClientID);
        calls++;
      }
      long expected = before + calls * burst;
      while (Interlocked.Read(ref counter.Zeroed) < expected && watch.Elapsed.TotalSeconds < seconds + 30)
        Thread.Yield();
      var pushed = Interlocked.Read(ref counter.Zeroed) - before;
      var perSecond = pushed / watch.Elapsed.TotalSeconds;
      ((IClientChannel)kept).Close();
      factory.Close();

      var c = CultureInfo.InvariantCulture;
      Console.WriteLine(string.Format(c, "kept_channel_call_us {0:F1}", keptUs));
      Console.WriteLine(string.Format(c, "fresh_channel_call_us {0:F1}", freshUs));
      Console.WriteLine(string.Format(c, "callbacks_per_s {0:F0}", perSecond));
      return pushed > 0 ? 0 : 1;
    }
  }
}
