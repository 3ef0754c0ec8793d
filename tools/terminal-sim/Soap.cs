// SOAP messages of the two services as WCF's dispatcher writes them: request bodies read into
// parameters, reply bodies, callback messages and SOAP 1.2 faults. The operation table comes
// from the contract interfaces by reflection, so names and parameter order are the contract's.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.Linq;
using System.Reflection;
using System.Runtime.Serialization;
using System.ServiceModel;
using System.ServiceModel.Channels;
using System.Xml;

namespace Tessel.TerminalSim
{
  /// <summary>One operation of a service or callback contract.</summary>
  sealed class Operation
  {
    public const string ServiceNamespace = "http://tempuri.org/";

    public readonly string Contract;  // the service contract the action is named under
    public readonly MethodInfo Method;
    public readonly ParameterInfo[] Parameters;
    public readonly HashSet<Type> DeclaredFaults;

    public Operation(string contract, MethodInfo method)
    {
      Contract = contract;
      Method = method;
      Parameters = method.GetParameters();
      DeclaredFaults = new HashSet<Type>(method.GetCustomAttributes(typeof(FaultContractAttribute), false)
                                             .Cast<FaultContractAttribute>()
                                             .Select(f => f.DetailType));
    }

    public string Name { get { return Method.Name; } }
    public string Action { get { return ServiceNamespace + Contract + "/" + Name; } }
    public string ReplyAction { get { return Action + "Response"; } }
    public bool HasResult { get { return Method.ReturnType != typeof(void); } }

    public string FaultAction(Type detailType)
    {
      return Action + detailType.Name + "Fault";
    }

    /// <summary>The operations of a contract interface, in declaration order.</summary>
    public static List<Operation> Of(Type contract, string actionContractName)
    {
      return contract.GetMethods()
          .Where(m => m.IsDefined(typeof(OperationContractAttribute), false))
          .OrderBy(m => m.MetadataToken)
          .Select(m => new Operation(actionContractName, m))
          .ToList();
    }

    /// <summary>Reads the request body into one argument per parameter. A parameter element that
    /// is missing leaves the parameter at its default, as the platform's formatter does.</summary>
    public object[] ReadArguments(Message request)
    {
      var args = new object[Parameters.Length];
      using (var reader = request.GetReaderAtBodyContents()) {
        reader.MoveToContent();
        if (!reader.IsStartElement(Name, ServiceNamespace))
          throw new FormatException("body element " + reader.LocalName + ", expected " + Name);
        if (reader.IsEmptyElement) {
          reader.Read();
        } else {
          reader.ReadStartElement();
          reader.MoveToContent();
          for (int i = 0; i < Parameters.Length; i++) {
            var p = Parameters[i];
            if (reader.IsStartElement(p.Name, ServiceNamespace))
              args[i] = Serializer(p.ParameterType, p.Name).ReadObject(reader, true);
            else if (p.ParameterType.IsValueType)
              args[i] = Activator.CreateInstance(p.ParameterType);
            reader.MoveToContent();
          }
        }
      }
      return args;
    }

    public static DataContractSerializer Serializer(Type type, string rootName)
    {
      return new DataContractSerializer(type, rootName, ServiceNamespace);
    }
  }

  /// <summary>A body element named after an operation, holding one element per part.</summary>
  sealed class PartsBodyWriter : BodyWriter
  {
    readonly string wrapper;
    readonly IList<KeyValuePair<string, object>> parts;
    readonly IList<Type> types;

    public PartsBodyWriter(string wrapper, IList<KeyValuePair<string, object>> parts, IList<Type> types)
        : base(true)
    {
      this.wrapper = wrapper;
      this.parts = parts;
      this.types = types;
    }

    protected override void OnWriteBodyContents(XmlDictionaryWriter writer)
    {
      writer.WriteStartElement(wrapper, Operation.ServiceNamespace);
      for (int i = 0; i < parts.Count; i++)
        Operation.Serializer(types[i], parts[i].Key).WriteObject(writer, parts[i].Value);
      writer.WriteEndElement();
    }
  }

#if !NETCOREAPP
  /// <summary>A SOAP 1.2 fault body written element by element: code (with an optional subcode),
  /// reason in en-US, and the detail written by the data-contract serializer.</summary>
  sealed class FaultBodyWriter : BodyWriter
  {
    const string Env = "http://www.w3.org/2003/05/soap-envelope";
    readonly string code;
    readonly string subcodeName;
    readonly string subcodeNamespace;
    readonly string reason;
    readonly object detail;
    readonly Type detailType;

    public FaultBodyWriter(string code, string subcodeName, string subcodeNamespace, string reason, object detail,
                           Type detailType)
        : base(true)
    {
      this.code = code;
      this.subcodeName = subcodeName;
      this.subcodeNamespace = subcodeNamespace;
      this.reason = reason;
      this.detail = detail;
      this.detailType = detailType;
    }

    protected override void OnWriteBodyContents(XmlDictionaryWriter writer)
    {
      writer.WriteStartElement("s", "Fault", Env);
      writer.WriteStartElement("s", "Code", Env);
      WriteQName(writer, "s", code, Env);
      if (subcodeName != null) {
        writer.WriteStartElement("s", "Subcode", Env);
        WriteQName(writer, "a", subcodeName, subcodeNamespace);
        writer.WriteEndElement();
      }
      writer.WriteEndElement();
      writer.WriteStartElement("s", "Reason", Env);
      writer.WriteStartElement("s", "Text", Env);
      writer.WriteAttributeString("xml", "lang", "http://www.w3.org/XML/1998/namespace", "en-US");
      writer.WriteString(reason);
      writer.WriteEndElement();
      writer.WriteEndElement();
      if (detail != null) {
        writer.WriteStartElement("s", "Detail", Env);
        new DataContractSerializer(detailType).WriteObject(writer, detail);
        writer.WriteEndElement();
      }
      writer.WriteEndElement();
    }

    static void WriteQName(XmlDictionaryWriter writer, string prefix, string name, string ns)
    {
      writer.WriteStartElement("s", "Value", Env);
      if (writer.LookupPrefix(ns) == null)
        writer.WriteXmlnsAttribute(prefix, ns);
      writer.WriteString(writer.LookupPrefix(ns) + ":" + name);
      writer.WriteEndElement();
    }
  }
#endif

  /// <summary>Builds the messages that the server sends.</summary>
  static class Messages
  {
    public static readonly MessageVersion Version = MessageVersion.Soap12WSAddressing10;
#if NETCOREAPP
    static readonly CultureInfo EnglishCulture = new CultureInfo("en-US");
#endif
    const string Anonymous = "http://www.w3.org/2005/08/addressing/anonymous";
    const string SoapFaultAction = "http://www.w3.org/2005/08/addressing/soap/fault";
    const string DispatcherNs = "http://schemas.microsoft.com/net/2005/12/windowscommunicationfoundation/dispatcher";

    public const string InternalFaultReason =
        "The server was unable to process the request due to an internal error.  For more information about " +
        "the error, either turn on IncludeExceptionDetailInFaults (either from ServiceBehaviorAttribute or from " +
        "the <serviceDebug> configuration behavior) on the server in order to send the exception information " +
        "back to the client, or turn on tracing as per the Microsoft .NET Framework SDK documentation and " +
        "inspect the server trace logs.";

    public static Message Reply(Operation op, object result, UniqueId relatesTo)
    {
      var parts = new List<KeyValuePair<string, object>>();
      var types = new List<Type>();
      if (op.HasResult) {
        parts.Add(new KeyValuePair<string, object>(op.Name + "Result", result));
        types.Add(op.Method.ReturnType);
      }
      var message = Message.CreateMessage(Version, op.ReplyAction, new PartsBodyWriter(op.Name + "Response", parts, types));
      Relate(message, relatesTo);
      return message;
    }

    /// <summary>A one-way callback to a client; To names the client's end of the connection.</summary>
    public static Message Callback(Operation op, object[] args, Uri to)
    {
      var parts = new List<KeyValuePair<string, object>>();
      for (int i = 0; i < op.Parameters.Length; i++)
        parts.Add(new KeyValuePair<string, object>(op.Parameters[i].Name, args[i]));
      var types = op.Parameters.Select(p => p.ParameterType).ToList();
      var message = Message.CreateMessage(Version, op.Action, new PartsBodyWriter(op.Name, parts, types));
      message.Headers.MessageId = new UniqueId();
      message.Headers.ReplyTo = new EndpointAddress(Anonymous);
      message.Headers.To = to;
      return message;
    }

    /// <summary>A fault with a detail: the fault action of the operation and detail type when the
    /// operation declares it, else the default fault action, as WCF's fault formatter picks it.</summary>
    public static Message TypedFault(Operation op, Type detailType, object detail, string reason, UniqueId relatesTo)
    {
      var action = op.DeclaredFaults.Contains(detailType) ? op.FaultAction(detailType) : SoapFaultAction;
      return Fault(true, null, null, reason, detail, detailType, action, relatesTo);
    }

    /// <summary>A fault without detail, as an untyped FaultException is sent.</summary>
    public static Message UntypedFault(string reason, UniqueId relatesTo)
    {
      return Fault(true, null, null, reason, null, null, SoapFaultAction, relatesTo);
    }

    /// <summary>What the dispatcher sends for an exception that is no fault: a receiver fault
    /// with the InternalServiceFault subcode and no detail.</summary>
    public static Message InternalFault(UniqueId relatesTo)
    {
      return Fault(false, "InternalServiceFault", DispatcherNs, InternalFaultReason, null, null, DispatcherNs + "/fault",
                   relatesTo);
    }

    /// <summary>What the dispatcher sends when a request body does not read into the parameters.</summary>
    public static Message DeserializationFault(Operation op, string error, UniqueId relatesTo)
    {
      var reason = "The formatter threw an exception while trying to deserialize the message: " + op.Name + ": " + error;
      return Fault(true, "DeserializationFailed", DispatcherNs, reason, null, null, DispatcherNs + "/fault", relatesTo);
    }

    /// <summary>The addressing fault for an action that the endpoint does not serve.</summary>
    public static Message ActionNotSupported(string action, UniqueId relatesTo)
    {
      var reason = "The message with Action '" + action + "' cannot be processed at the receiver, due to a " +
                   "ContractFilter mismatch at the EndpointDispatcher.";
      return Fault(true, "ActionNotSupported", "http://www.w3.org/2005/08/addressing", reason, null, null,
                   "http://www.w3.org/2005/08/addressing/fault", relatesTo);
    }

    /// <summary>A SOAP 1.2 fault message: code Sender or Receiver with an optional subcode, the
    /// reason in en-US and an optional detail (written by the data-contract serializer of its
    /// type). On .NET it is Microsoft's MessageFault; Mono's writes no qualified code, so there
    /// the body is written element by element.</summary>
    static Message Fault(bool sender, string subcodeName, string subcodeNamespace, string reason, object detail,
                         Type detailType, string action, UniqueId relatesTo)
    {
#if NETCOREAPP
      var subcode = subcodeName == null ? null : new FaultCode(subcodeName, subcodeNamespace);
      var code = new FaultCode(sender ? "Sender" : "Receiver", subcode);
      // The reason text takes the language of the current culture: en-US, as a server on an
      // English system writes it.
      var culture = CultureInfo.CurrentCulture;
      CultureInfo.CurrentCulture = EnglishCulture;
      Message message;
      try {
        message = detail == null ? Message.CreateMessage(Version, code, reason, action)
                                 : Message.CreateMessage(Version, code, reason, detail, action);
      } finally {
        CultureInfo.CurrentCulture = culture;
      }
#else
      var body = new FaultBodyWriter(sender ? "Sender" : "Receiver", subcodeName, subcodeNamespace, reason, detail,
                                     detailType);
      var message = Message.CreateMessage(Version, action, body);
#endif
      Relate(message, relatesTo);
      return message;
    }

    static void Relate(Message message, UniqueId relatesTo)
    {
      if (relatesTo != null)
        message.Headers.RelatesTo = relatesTo;
    }
  }

}
