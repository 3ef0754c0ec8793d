// The net.tcp server: one TCP listener for both services, one thread per connection. It reads
// the MC-NMF preamble, checks the via against the two endpoint paths, then reads sized
// envelopes, dispatches each request by its action to the service and writes the reply or
// fault; it answers the end record with an end record.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Net;
using System.Net.Sockets;
using System.Reflection;
using System.ServiceModel;
using System.ServiceModel.Channels;
using System.Threading;
using System.Xml;
using Korvax.Tessel.APIServer;

namespace Tessel.TerminalSim
{
  /// <summary>One service at one path: its operations by request action.</summary>
  sealed class Endpoint
  {
    public readonly string Path;
    public readonly object Service;
    public readonly Dictionary<string, Operation> ByAction;

    public Endpoint(string path, Type contract, object service)
    {
      Path = path;
      Service = service;
      ByAction = Operation.Of(contract, contract.Name).ToDictionary(o => o.Action);
    }
  }

  /// <summary>One accepted TCP connection. Writes are serialized, so that a push and a reply
  /// never interleave; the writer's session strings are kept in the same order as the bytes.</summary>
  sealed class Connection
  {
    readonly Socket socket;
    readonly object writeLock = new object();
    readonly SessionCodec codec = new SessionCodec();
    volatile bool closed;

    public readonly NetworkStream Stream;
    public readonly Uri RemoteUri;
    public Endpoint Endpoint;

    public Connection(Socket socket)
    {
      this.socket = socket;
      socket.NoDelay = true;
      socket.SendTimeout = 10000;
      Stream = new NetworkStream(socket, false);
      var remote = (IPEndPoint)socket.RemoteEndPoint;
      var host = remote.Address.AddressFamily == AddressFamily.InterNetworkV6 ? "[" + remote.Address + "]"
                                                                              : remote.Address.ToString();
      RemoteUri = new Uri("net.tcp://" + host + ":" + remote.Port + "/");
    }

    public bool Send(Message message)
    {
      lock (writeLock) {
        if (closed)
          return false;
        try {
          return WriteLocked(Nmf.SizedEnvelopeRecord(codec.Encode(message)));
        } catch (Exception e) {
          Log.Info("could not encode a message: " + e.Message);
          return false;
        }
      }
    }

    /// <summary>Decodes a received envelope (on the connection's own thread).</summary>
    public Message Decode(byte[] payload)
    {
      return codec.Decode(payload);
    }

    public bool SendRaw(byte[] bytes)
    {
      lock (writeLock)
        return !closed && WriteLocked(bytes);
    }

    bool WriteLocked(byte[] bytes)
    {
      try {
        Stream.Write(bytes, 0, bytes.Length);
        return true;
      } catch (Exception e) {
        Log.Verbose("write to " + RemoteUri + " failed: " + e.Message);
        Abort();
        return false;
      }
    }

    /// <summary>Closes at once with a reset, as a broken network would.</summary>
    public void Abort()
    {
      closed = true;
      try {
        socket.LingerState = new LingerOption(true, 0);
      } catch (Exception) {
      }
      socket.Close();
    }

    public void Close()
    {
      closed = true;
      try {
        socket.Shutdown(SocketShutdown.Both);
      } catch (Exception) {
      }
      socket.Close();
    }
  }

  sealed class Server
  {
    static readonly byte[] NotBinaryXml = { 0x00, 0x00, 0xFF, 0xFE, 0x00 };

    readonly TcpListener listener;
    readonly List<Endpoint> endpoints;
    readonly Behaviour behaviour;
    readonly Clients clients;

    public Server(IPAddress host, int port, TerminalServices services, Behaviour behaviour, Clients clients)
    {
      listener = new TcpListener(host, port);
      endpoints = new List<Endpoint> {
        new Endpoint("/APIService", typeof(IAPIService), services),
        new Endpoint("/APIServiceIO", typeof(IAPIServiceIO), services),
      };
      this.behaviour = behaviour;
      this.clients = clients;
    }

    public static Dictionary<string, Operation> AllOperations()
    {
      return Operation.Of(typeof(IAPIService), "IAPIService")
          .Concat(Operation.Of(typeof(IAPIServiceIO), "IAPIServiceIO"))
          .ToDictionary(o => o.Name);
    }

    public int Port { get { return ((IPEndPoint)listener.LocalEndpoint).Port; } }

    public void Start()
    {
      // A restarted simulator takes its port back although connections of the last run linger.
      listener.Server.SetSocketOption(SocketOptionLevel.Socket, SocketOptionName.ReuseAddress, true);
      listener.Start(64);
      new Thread(AcceptLoop) { IsBackground = true, Name = "accept" }.Start();
    }

    readonly HashSet<Connection> live = new HashSet<Connection>();

    /// <summary>Stops listening and closes every connection, so that no thread stays blocked
    /// in a read when the process exits.</summary>
    public void Stop()
    {
      listener.Stop();
      List<Connection> open;
      lock (live)
        open = live.ToList();
      foreach (var c in open)
        c.Close();
    }

    void AcceptLoop()
    {
      while (true) {
        Socket socket;
        try {
          socket = listener.AcceptSocket();
        } catch (ObjectDisposedException) {
          return;
        } catch (Exception e) {
          if (!listener.Server.IsBound)
            return;
          Log.Info("accept failed: " + e.Message);
          Thread.Sleep(100);
          continue;
        }
        if (behaviour.Refuse) {
          socket.Close();
          continue;
        }
        new Thread(() => Serve(socket)) { IsBackground = true, Name = "connection" }.Start();
      }
    }

    void Serve(Socket socket)
    {
      Connection connection = null;
      try {
        connection = new Connection(socket);
        lock (live)
          live.Add(connection);
        if (ReadPreamble(connection))
          ReadMessages(connection);
      } catch (Exception e) {
        Log.Verbose("connection ended: " + e.Message);
      } finally {
        if (connection != null) {
          lock (live)
            live.Remove(connection);
          clients.DropConnection(connection);
          connection.Close();
        } else {
          socket.Close();
        }
      }
    }

    /// <summary>Reads the preamble up to its end record and answers it: the ack, or a framing
    /// fault record when the peer asks for what this server does not offer.</summary>
    bool ReadPreamble(Connection c)
    {
      var s = c.Stream;
      string via = null;
      int mode = -1, encoding = -1, major = -1, minor = -1;
      while (true) {
        int type = s.ReadByte();
        switch (type) {
          case -1:
            return false;
          case Nmf.Version:
            major = s.ReadByte();
            minor = s.ReadByte();
            break;
          case Nmf.Mode:
            mode = s.ReadByte();
            break;
          case Nmf.Via:
            try {
              via = Nmf.ReadPreambleString(s);
            } catch (InvalidDataException) {
              return Refuse(c, "ViaTooLong");
            }
            break;
          case Nmf.KnownEncoding:
            encoding = s.ReadByte();
            break;
          case Nmf.ExtensibleEncoding:
            return Refuse(c, "ContentTypeInvalid");
          case Nmf.UpgradeRequest:
            return Refuse(c, "UpgradeInvalid");
          case Nmf.PreambleEnd:
            if (major != 1 || minor != 0)
              return Refuse(c, "UnsupportedVersion");
            if (mode != Nmf.DuplexMode)
              return Refuse(c, "UnsupportedMode");
            c.Endpoint = FindEndpoint(via);
            if (c.Endpoint == null)
              return Refuse(c, "EndpointNotFound");
            if (encoding != Nmf.BinarySessionEncoding)
              return Refuse(c, "ContentTypeInvalid");
            return c.SendRaw(new[] { Nmf.PreambleAck });
          default:
            return Refuse(c, "InvalidRecordSequence");
        }
      }
    }

    bool Refuse(Connection c, string fault)
    {
      Log.Verbose("preamble refused: " + fault);
      c.SendRaw(Nmf.FaultRecord(fault));
      return false;
    }

    /// <summary>The endpoint of a via: any host and port, one of the two paths.</summary>
    Endpoint FindEndpoint(string via)
    {
      Uri uri;
      if (via == null || !Uri.TryCreate(via, UriKind.Absolute, out uri) || uri.Scheme != "net.tcp")
        return null;
      var path = uri.AbsolutePath.TrimEnd('/');
      return endpoints.FirstOrDefault(e => string.Equals(e.Path, path, StringComparison.OrdinalIgnoreCase));
    }

    void ReadMessages(Connection c)
    {
      var s = c.Stream;
      while (true) {
        int type = s.ReadByte();
        if (type < 0)
          return;
        if (type == Nmf.End) {
          c.SendRaw(new[] { Nmf.End });
          return;
        }
        if (type != Nmf.SizedEnvelope) {
          Log.Verbose(string.Format("unexpected framing record 0x{0:X2}", type));
          c.SendRaw(Nmf.FaultRecord("InvalidRecordSequence"));
          return;
        }
        int size = Nmf.ReadMultiByteInt31(s);
        if (size < 0)
          return;
        if (!Handle(c, Nmf.ReadExactly(s, size)))
          return;
      }
    }

    /// <summary>Serves one request; false when the connection is to end.</summary>
    bool Handle(Connection c, byte[] payload)
    {
      Message request;
      try {
        request = c.Decode(payload);
      } catch (Exception e) {
        // The session dictionary can no longer be trusted: end the session, as WCF does.
        Log.Info("malformed envelope: " + e.Message);
        return false;
      }
      var action = request.Headers.Action;
      var id = request.Headers.MessageId;
      Operation op;
      if (action == null || !c.Endpoint.ByAction.TryGetValue(action, out op)) {
        Log.Info("no operation for action " + action + " at " + c.Endpoint.Path);
        return c.Send(Messages.ActionNotSupported(action, id));
      }
      object[] args;
      try {
        args = op.ReadArguments(request);
      } catch (Exception e) {
        Log.Info(op.Name + ": request body does not read: " + e.Message);
        return c.Send(Messages.DeserializationFault(op, e.Message, id));
      }
      behaviour.Arrived(op, args);
      Log.Verbose(op.Name + " " + Behaviour.FormatArguments(args));
      if (behaviour.Paused)
        return true;

      Exception failure = null;
      var injection = behaviour.Take(op.Name);
      if (injection != null) {
        switch (injection.Kind) {
          case InjectionKind.Drop:
            c.Close();
            return false;
          case InjectionKind.Malformed:
            return c.SendRaw(Nmf.SizedEnvelopeRecord(NotBinaryXml));
          case InjectionKind.Delay:
            Thread.Sleep(injection.DelayMs);
            break;
          case InjectionKind.Fault:
            failure = Faults.Make(injection.FaultKind, op, args);
            break;
        }
      }
      if (failure == null && op.Parameters.Any(p => p.Name == "clientID") &&
          Faults.FaultClientID.Equals(args[op.Parameters.ToList().FindIndex(p => p.Name == "clientID")]))
        failure = Faults.ForFaultClient(op, args);

      object result = null;
      if (failure == null) {
        TerminalServices.Current = c;
        try {
          result = op.Method.Invoke(c.Endpoint.Service, args);
        } catch (TargetInvocationException e) {
          failure = e.InnerException;
        } finally {
          TerminalServices.Current = null;
        }
      }
      return c.Send(failure == null ? Messages.Reply(op, result, id) : FaultMessage(op, failure, id));
    }

    /// <summary>The message WCF sends for an exception thrown by an operation.</summary>
    static Message FaultMessage(Operation op, Exception failure, UniqueId relatesTo)
    {
      var fault = failure as FaultException;
      if (fault == null) {
        Log.Verbose(op.Name + " failed: " + failure.Message);
        return Messages.InternalFault(relatesTo);
      }
      var reason = fault.Reason.GetMatchingTranslation().Text;
      var type = fault.GetType();
      if (!type.IsGenericType)
        return Messages.UntypedFault(reason, relatesTo);
      var detailType = type.GetGenericArguments()[0];
      if (!op.DeclaredFaults.Contains(detailType))
        Log.Verbose(op.Name + " sends " + detailType.Name + ", which it does not declare: default fault action");
      var detail = type.GetProperty("Detail").GetValue(fault, null);
      return Messages.TypedFault(op, detailType, detail, reason, relatesTo);
    }
  }
}
