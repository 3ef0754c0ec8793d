// Offline tools over captured bytes: decode a capture of one direction of one connection into
// its envelopes as XML (--decode), and compare such a capture structurally with an XML listing
// of the envelopes expected (--compare). The structure is element names, namespaces, order
// and attributes; values, message ids and namespace prefixes are not compared.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Text;
using System.Xml;

namespace Tessel.TerminalSim
{
  static class VectorCheck
  {
    const string XsiNs = "http://www.w3.org/2001/XMLSchema-instance";
    const string ArraysNs = "http://schemas.microsoft.com/2003/10/Serialization/Arrays";

    /// <summary>The envelopes in a capture of one direction, each as an XML document, plus the
    /// framing records seen (for the listing).</summary>
    public static List<XmlDocument> DecodeCapture(byte[] capture, List<string> records)
    {
      var envelopes = new List<XmlDocument>();
      var s = new MemoryStream(capture, false);
      var reader = new EnvelopeReader();
      while (true) {
        int type = s.ReadByte();
        if (type < 0)
          break;
        switch (type) {
          case Nmf.Version:
            s.ReadByte();
            s.ReadByte();
            records.Add("version");
            break;
          case Nmf.Mode:
            records.Add("mode " + s.ReadByte());
            break;
          case Nmf.Via:
            records.Add("via " + Nmf.ReadPreambleString(s));
            break;
          case Nmf.KnownEncoding:
            records.Add("encoding " + s.ReadByte());
            break;
          case Nmf.PreambleEnd:
            records.Add("preamble-end");
            break;
          case Nmf.PreambleAck:
            records.Add("preamble-ack");
            break;
          case Nmf.End:
            records.Add("end");
            break;
          case Nmf.Fault:
            records.Add("fault " + Nmf.ReadPreambleString(s));
            break;
          case Nmf.SizedEnvelope: {
            int size = Nmf.ReadMultiByteInt31(s);
            if (size < 0 || size > s.Length - s.Position)
              throw new InvalidDataException("sized envelope runs past the capture");
            var payload = Nmf.ReadExactly(s, size);
            var doc = new XmlDocument();
            doc.PreserveWhitespace = true;
            doc.Load(reader.Open(payload));
            envelopes.Add(doc);
            records.Add("envelope " + envelopes.Count);
            break;
          }
          default:
            throw new InvalidDataException(string.Format("unknown framing record 0x{0:X2} at {1}", type,
                                                         s.Position - 1));
        }
      }
      return envelopes;
    }

    /// <summary>The envelopes of an XML listing: documents separated by comments.</summary>
    public static List<XmlDocument> ReadListing(string path)
    {
      var text = File.ReadAllText(path, Encoding.UTF8);
      var docs = new List<XmlDocument>();
      var parts = text.Split(new[] { "<!-- envelope" }, StringSplitOptions.RemoveEmptyEntries);
      foreach (var part in parts) {
        int end = part.IndexOf("-->", StringComparison.Ordinal);
        var xml = end >= 0 ? part.Substring(end + 3) : part;
        if (xml.Trim().Length == 0)
          continue;
        var doc = new XmlDocument();
        doc.PreserveWhitespace = true;
        doc.LoadXml(xml.Trim());
        docs.Add(doc);
      }
      return docs;
    }

    public static int Decode(string path)
    {
      var records = new List<string>();
      var docs = DecodeCapture(File.ReadAllBytes(path), records);
      var settings = new XmlWriterSettings { Indent = true, OmitXmlDeclaration = true };
      int n = 0;
      foreach (var r in records) {
        if (!r.StartsWith("envelope ", StringComparison.Ordinal)) {
          Console.Out.WriteLine("<!-- " + r + " -->");
          continue;
        }
        Console.Out.WriteLine("<!-- envelope " + (n + 1) + " -->");
        var sb = new StringBuilder();
        using (var w = XmlWriter.Create(sb, settings))
          Strip(docs[n]).WriteTo(w);
        Console.Out.WriteLine(sb.ToString());
        n++;
      }
      Console.Out.Flush();
      return 0;
    }

    /// <summary>Compares a capture with a listing; prints OK or the differences.</summary>
    public static int Compare(string capturePath, string listingPath)
    {
      var records = new List<string>();
      List<XmlDocument> actual;
      try {
        actual = DecodeCapture(File.ReadAllBytes(capturePath), records);
      } catch (Exception e) {
        Console.Out.WriteLine("DIFF capture does not decode: " + e.Message);
        return 1;
      }
      var expected = ReadListing(listingPath);
      var diffs = new List<string>();
      if (actual.Count != expected.Count)
        diffs.Add(string.Format("{0} envelopes, expected {1}", actual.Count, expected.Count));
      for (int i = 0; i < Math.Min(actual.Count, expected.Count); i++)
        CompareElement(Strip(actual[i]).DocumentElement, Strip(expected[i]).DocumentElement,
                       "envelope " + (i + 1) + ": /", diffs);
      if (diffs.Count == 0) {
        Console.Out.WriteLine("OK " + actual.Count + " envelopes");
        return 0;
      }
      foreach (var d in diffs.Take(20))
        Console.Out.WriteLine("DIFF " + d);
      return 1;
    }

    static XmlDocument Strip(XmlDocument doc)
    {
      var copy = (XmlDocument)doc.Clone();
      var blanks = copy.SelectNodes("//text()[normalize-space(.)='']");
      foreach (XmlNode n in blanks)
        if (n.ParentNode != null && n.ParentNode.ChildNodes.OfType<XmlElement>().Any())
          n.ParentNode.RemoveChild(n);
      return copy;
    }

    static string Name(XmlNode e)
    {
      return "{" + e.NamespaceURI + "}" + e.LocalName;
    }

    static bool IsNil(XmlElement e)
    {
      return e.GetAttribute("nil", XsiNs) == "true";
    }

    static List<string> Attributes(XmlElement e)
    {
      return e.Attributes.Cast<XmlAttribute>()
          .Where(a => a.Prefix != "xmlns" && a.Name != "xmlns" && !(a.NamespaceURI == XsiNs && a.LocalName == "nil"))
          .Select(a => Name(a) + (a.NamespaceURI == XsiNs && a.LocalName == "type" ? "=" + a.Value : ""))
          .OrderBy(x => x, StringComparer.Ordinal)
          .ToList();
    }

    /// <summary>Items of a list or map: children that all share one name and are list items,
    /// whose number is a value, not structure.</summary>
    static bool IsItemRun(List<XmlElement> children)
    {
      if (children.Count == 0)
        return false;
      var first = children[0];
      if (children.Any(c => Name(c) != Name(first)))
        return false;
      return first.NamespaceURI == ArraysNs || first.NamespaceURI.EndsWith(".Enumeration", StringComparison.Ordinal);
    }

    static void CompareElement(XmlElement a, XmlElement e, string path, List<string> diffs)
    {
      var here = path + e.LocalName;
      if (Name(a) != Name(e)) {
        diffs.Add(here + ": element " + Name(a) + ", expected " + Name(e));
        return;
      }
      var aa = Attributes(a);
      var ea = Attributes(e);
      if (!aa.SequenceEqual(ea))
        diffs.Add(here + ": attributes [" + string.Join(" ", aa) + "], expected [" + string.Join(" ", ea) + "]");
      // An absent value on either side is a value difference, not a structural one.
      if (IsNil(a) || IsNil(e))
        return;
      var ac = a.ChildNodes.OfType<XmlElement>().ToList();
      var ec = e.ChildNodes.OfType<XmlElement>().ToList();
      if (ac.Count == 0 && IsItemRun(ec) || ec.Count == 0 && IsItemRun(ac))
        return;
      // Repeated items (list and map entries) are compared by their first one.
      var ar = Runs(ac);
      var er = Runs(ec);
      if (ar.Count != er.Count) {
        diffs.Add(here + ": children [" + string.Join(" ", ar.Select(x => x.LocalName)) + "], expected [" +
                  string.Join(" ", er.Select(x => x.LocalName)) + "]");
        return;
      }
      for (int i = 0; i < ar.Count; i++)
        CompareElement(ar[i], er[i], here + "/", diffs);
    }

    static List<XmlElement> Runs(List<XmlElement> children)
    {
      var runs = new List<XmlElement>();
      foreach (var c in children)
        if (runs.Count == 0 || Name(runs[runs.Count - 1]) != Name(c))
          runs.Add(c);
      return runs;
    }
  }
}
