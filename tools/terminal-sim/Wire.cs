// The bytes under the messages: MC-NMF framing records and the binary SOAP encoding with its
// in-band session dictionary (MC-NBFSE). The XML itself is written and read by the platform's
// binary XML writer and reader. On Mono this file keeps the session string tables of one
// connection itself, one per direction; on .NET the session encoder of Microsoft's binary
// message encoding (the one net.tcp uses) does, with the reader quotas and the session size
// limit of a default net.tcp binding.
using System;
using System.Collections.Generic;
using System.IO;
using System.ServiceModel.Channels;
using System.Text;
using System.Xml;

namespace Tessel.TerminalSim
{
  /// <summary>Record types and helpers of the .NET Message Framing Protocol.</summary>
  static class Nmf
  {
    public const byte Version = 0x00;
    public const byte Mode = 0x01;
    public const byte Via = 0x02;
    public const byte KnownEncoding = 0x03;
    public const byte ExtensibleEncoding = 0x04;
    public const byte UnsizedEnvelope = 0x05;
    public const byte SizedEnvelope = 0x06;
    public const byte End = 0x07;
    public const byte Fault = 0x08;
    public const byte UpgradeRequest = 0x09;
    public const byte PreambleAck = 0x0B;
    public const byte PreambleEnd = 0x0C;

    public const byte DuplexMode = 0x02;
    public const byte BinarySessionEncoding = 0x08;

    public const string FaultPrefix = "http://schemas.microsoft.com/ws/2006/05/framing/faults/";

    /// <summary>Largest string the preamble may carry (via or content type); longer is a lie.</summary>
    public const int MaxPreambleString = 2048;

    public static void WriteMultiByteInt31(Stream s, int value)
    {
      if (value < 0)
        throw new ArgumentOutOfRangeException("value");
      uint v = (uint)value;
      while (v >= 0x80) {
        s.WriteByte((byte)(v | 0x80));
        v >>= 7;
      }
      s.WriteByte((byte)v);
    }

    /// <summary>Reads a MultiByteInt31; -1 at end of stream before its first byte.</summary>
    public static int ReadMultiByteInt31(Stream s)
    {
      int result = 0;
      for (int i = 0; i < 5; i++) {
        int b = s.ReadByte();
        if (b < 0) {
          if (i == 0)
            return -1;
          throw new InvalidDataException("truncated MultiByteInt31");
        }
        if (i == 4 && (b & 0xF8) != 0)
          throw new InvalidDataException("MultiByteInt31 out of range");
        result |= (b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0)
          return result;
      }
      throw new InvalidDataException("MultiByteInt31 too long");
    }

    /// <summary>Reads exactly count bytes, growing the buffer only as bytes actually arrive, so
    /// that a lying length costs no more memory than the data that was sent.</summary>
    public static byte[] ReadExactly(Stream s, int count)
    {
      const int chunk = 64 * 1024;
      if (count <= chunk) {
        var small = new byte[count];
        Fill(s, small, 0, count);
        return small;
      }
      var collected = new MemoryStream();
      var buffer = new byte[chunk];
      int left = count;
      while (left > 0) {
        int n = s.Read(buffer, 0, Math.Min(chunk, left));
        if (n <= 0)
          throw new EndOfStreamException("connection closed inside a record");
        collected.Write(buffer, 0, n);
        left -= n;
      }
      return collected.ToArray();
    }

    static void Fill(Stream s, byte[] buffer, int offset, int count)
    {
      while (count > 0) {
        int n = s.Read(buffer, offset, count);
        if (n <= 0)
          throw new EndOfStreamException("connection closed inside a record");
        offset += n;
        count -= n;
      }
    }

    public static string ReadPreambleString(Stream s)
    {
      int length = ReadMultiByteInt31(s);
      if (length < 0)
        throw new EndOfStreamException("connection closed inside the preamble");
      if (length > MaxPreambleString)
        throw new InvalidDataException("preamble string of " + length + " bytes");
      return Encoding.UTF8.GetString(ReadExactly(s, length));
    }

    public static byte[] FaultRecord(string faultName)
    {
      var ms = new MemoryStream();
      var bytes = Encoding.UTF8.GetBytes(FaultPrefix + faultName);
      ms.WriteByte(Fault);
      WriteMultiByteInt31(ms, bytes.Length);
      ms.Write(bytes, 0, bytes.Length);
      return ms.ToArray();
    }

    public static byte[] SizedEnvelopeRecord(byte[] payload)
    {
      var ms = new MemoryStream(payload.Length + 6);
      ms.WriteByte(SizedEnvelope);
      WriteMultiByteInt31(ms, payload.Length);
      ms.Write(payload, 0, payload.Length);
      return ms.ToArray();
    }
  }

#if !NETCOREAPP
  /// <summary>A writer session that remembers the strings it added since the last envelope, so
  /// that they can be sent as that envelope's string table. Like the .NET encoder it announces
  /// at most 2048 bytes per connection, each string counted with its length prefix, and once a
  /// string does not fit it adds none at all any more: a .NET reader refuses a session that
  /// grows past its limit.</summary>
  sealed class RecordingWriterSession : XmlBinaryWriterSession
  {
    public const int MaxSessionSize = 2048;
    public readonly List<string> Added = new List<string>();
    int bytesLeft = MaxSessionSize;

    public override bool TryAdd(XmlDictionaryString value, out int key)
    {
      key = -1;
      if (bytesLeft == 0)
        return false;
      int length = Encoding.UTF8.GetByteCount(value.Value);
      var prefix = new MemoryStream();
      Nmf.WriteMultiByteInt31(prefix, length);
      int required = length + (int)prefix.Length;
      if (required > bytesLeft) {
        bytesLeft = 0;
        return false;
      }
      if (!base.TryAdd(value, out key))
        return false;
      bytesLeft -= required;
      Added.Add(value.Value);
      return true;
    }
  }

  /// <summary>Encodes the messages of one direction of one connection.</summary>
  sealed class EnvelopeWriter
  {
    static readonly XmlDictionary Dictionary = NbfsDictionary.Create();
    readonly RecordingWriterSession session = new RecordingWriterSession();

    /// <summary>The payload of a sized envelope: the new session strings, then the message.</summary>
    public byte[] Encode(Message message)
    {
      session.Added.Clear();
      var body = new MemoryStream();
      using (var writer = XmlDictionaryWriter.CreateBinaryWriter(body, Dictionary, session, false)) {
        message.WriteMessage(writer);
        writer.Flush();
      }
      var table = new MemoryStream();
      foreach (var s in session.Added) {
        var bytes = Encoding.UTF8.GetBytes(s);
        Nmf.WriteMultiByteInt31(table, bytes.Length);
        table.Write(bytes, 0, bytes.Length);
      }
      var payload = new MemoryStream();
      Nmf.WriteMultiByteInt31(payload, (int)table.Length);
      table.WriteTo(payload);
      body.WriteTo(payload);
      return payload.ToArray();
    }
  }
#endif

  /// <summary>Decodes the messages of one direction of one connection.</summary>
  sealed class EnvelopeReader
  {
    static readonly XmlDictionary Dictionary = NbfsDictionary.Create();
    // No limit on sizes (the binding allows 2 GB messages, and memory is bounded by the bytes
    // received), but a bounded depth, so that deep nesting cannot exhaust the stack.
    static readonly XmlDictionaryReaderQuotas Quotas = new XmlDictionaryReaderQuotas {
      MaxDepth = 64, MaxStringContentLength = int.MaxValue, MaxArrayLength = int.MaxValue,
      MaxBytesPerRead = int.MaxValue, MaxNameTableCharCount = int.MaxValue,
    };
    readonly XmlBinaryReaderSession session = new XmlBinaryReaderSession();
    int nextId;

    /// <summary>Adds the payload's string table to the session and returns a reader over the
    /// envelope that follows it.</summary>
    public XmlDictionaryReader Open(byte[] payload)
    {
      var ms = new MemoryStream(payload, false);
      int tableSize = Nmf.ReadMultiByteInt31(ms);
      if (tableSize < 0 || tableSize > payload.Length - ms.Position)
        throw new InvalidDataException("string table larger than its envelope");
      long tableEnd = ms.Position + tableSize;
      while (ms.Position < tableEnd) {
        int length = Nmf.ReadMultiByteInt31(ms);
        if (length < 0 || length > tableEnd - ms.Position)
          throw new InvalidDataException("string table entry runs past the table");
        var text = Encoding.UTF8.GetString(payload, (int)ms.Position, length);
        ms.Position += length;
        session.Add(nextId++, text);
      }
      int offset = (int)tableEnd;
      return XmlDictionaryReader.CreateBinaryReader(payload, offset, payload.Length - offset, Dictionary,
                                                    Quotas, session);
    }

#if !NETCOREAPP
    public Message Decode(byte[] payload)
    {
      var message = Message.CreateMessage(Open(payload), int.MaxValue, MessageVersion.Soap12WSAddressing10);
      // Buffer at once, so that a malformed body fails here and not half-way through a reply.
      var buffer = message.CreateBufferedCopy(int.MaxValue);
      return buffer.CreateMessage();
    }
#endif
  }

  /// <summary>Encodes and decodes the envelopes of one connection, both directions.</summary>
  sealed class SessionCodec
  {
#if NETCOREAPP
    // Default reader quotas (depth 32, strings 8192, arrays 16384, 4096 bytes per read, name
    // table 16384) and a 2048-byte session dictionary, as a net.tcp binding has them.
    static readonly MessageEncoderFactory Factory =
        new BinaryMessageEncodingBindingElement { MessageVersion = MessageVersion.Soap12WSAddressing10 }
            .CreateMessageEncoderFactory();
    static readonly BufferManager Buffers = BufferManager.CreateBufferManager(0, int.MaxValue);
    readonly MessageEncoder encoder = Factory.CreateSessionEncoder();

    public byte[] Encode(Message message)
    {
      var segment = encoder.WriteMessage(message, int.MaxValue, Buffers);
      var payload = new byte[segment.Count];
      Buffer.BlockCopy(segment.Array, segment.Offset, payload, 0, segment.Count);
      Buffers.ReturnBuffer(segment.Array);
      return payload;
    }

    public Message Decode(byte[] payload)
    {
      var message = encoder.ReadMessage(new ArraySegment<byte>(payload), Buffers);
      // Read the whole body once now, so that a malformed body or one over the quotas fails
      // here and not half-way through a reply.
      var buffer = message.CreateBufferedCopy(int.MaxValue);
      using (var body = buffer.CreateMessage().GetReaderAtBodyContents()) {
        while (body.Read()) {
        }
      }
      return buffer.CreateMessage();
    }
#else
    readonly EnvelopeWriter writer = new EnvelopeWriter();
    readonly EnvelopeReader reader = new EnvelopeReader();

    public byte[] Encode(Message message)
    {
      return writer.Encode(message);
    }

    public Message Decode(byte[] payload)
    {
      return reader.Decode(payload);
    }
#endif
  }
}
