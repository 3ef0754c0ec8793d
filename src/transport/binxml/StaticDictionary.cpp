// The static dictionary of MC-NBFS section 2.1: the string of even id 2*i is kStrings[i].
// Extracted once from the published document; a unit test checks it against the platform's
// table (tests/data/vectors/DICTIONARY-CHECK.txt).
#include "transport/binxml/StaticDictionary.hpp"

#include <array>
#include <cstring>

namespace tessel::transport::binxml {

// Position alone decides an id; the hex notes do not. Adding or dropping an entry shifts the id of
// every string after it by 2. Entry 0x1C is kStrings[14], since 0x1C is 28, and the last, 0x3CC or
// 972, is kStrings[486]. Entries 0x158 and 0x15E are each written as two adjacent literals that
// the language joins into one string; a comma between the halves would split the entry and move
// all later ids. Case counts too: "mustUnderstand" is 0x0 while "MustUnderstand" is 0x88, and
// "role" is 0x8A while "Role" is 0x96.
const std::string_view StaticDictionary::kStrings[kSize] = {
    "mustUnderstand",                                                                      // 0x0
    "Envelope",                                                                            // 0x2
    "http://www.w3.org/2003/05/soap-envelope",                                             // 0x4
    "http://www.w3.org/2005/08/addressing",                                                // 0x6
    "Header",                                                                              // 0x8
    "Action",                                                                              // 0xA
    "To",                                                                                  // 0xC
    "Body",                                                                                // 0xE
    "Algorithm",                                                                           // 0x10
    "RelatesTo",                                                                           // 0x12
    "http://www.w3.org/2005/08/addressing/anonymous",                                      // 0x14
    "URI",                                                                                 // 0x16
    "Reference",                                                                           // 0x18
    "MessageID",                                                                           // 0x1A
    "Id",                                                                                  // 0x1C
    "Identifier",                                                                          // 0x1E
    "http://schemas.xmlsoap.org/ws/2005/02/rm",                                            // 0x20
    "Transforms",                                                                          // 0x22
    "Transform",                                                                           // 0x24
    "DigestMethod",                                                                        // 0x26
    "DigestValue",                                                                         // 0x28
    "Address",                                                                             // 0x2A
    "ReplyTo",                                                                             // 0x2C
    "SequenceAcknowledgement",                                                             // 0x2E
    "AcknowledgementRange",                                                                // 0x30
    "Upper",                                                                               // 0x32
    "Lower",                                                                               // 0x34
    "BufferRemaining",                                                                     // 0x36
    "http://schemas.microsoft.com/ws/2006/05/rm",                                          // 0x38
    "http://schemas.xmlsoap.org/ws/2005/02/rm/SequenceAcknowledgement",                    // 0x3A
    "SecurityTokenReference",                                                              // 0x3C
    "Sequence",                                                                            // 0x3E
    "MessageNumber",                                                                       // 0x40
    "http://www.w3.org/2000/09/xmldsig#",                                                  // 0x42
    "http://www.w3.org/2000/09/xmldsig#enveloped-signature",                               // 0x44
    "KeyInfo",                                                                             // 0x46
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd",   // 0x48
    "http://www.w3.org/2001/04/xmlenc#",                                                   // 0x4A
    "http://schemas.xmlsoap.org/ws/2005/02/sc",                                            // 0x4C
    "DerivedKeyToken",                                                                     // 0x4E
    "Nonce",                                                                               // 0x50
    "Signature",                                                                           // 0x52
    "SignedInfo",                                                                          // 0x54
    "CanonicalizationMethod",                                                              // 0x56
    "SignatureMethod",                                                                     // 0x58
    "SignatureValue",                                                                      // 0x5A
    "DataReference",                                                                       // 0x5C
    "EncryptedData",                                                                       // 0x5E
    "EncryptionMethod",                                                                    // 0x60
    "CipherData",                                                                          // 0x62
    "CipherValue",                                                                         // 0x64
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd",  // 0x66
    "Security",                                                                            // 0x68
    "Timestamp",                                                                           // 0x6A
    "Created",                                                                             // 0x6C
    "Expires",                                                                             // 0x6E
    "Length",                                                                              // 0x70
    "ReferenceList",                                                                       // 0x72
    "ValueType",                                                                           // 0x74
    "Type",                                                                                // 0x76
    "EncryptedHeader",                                                                     // 0x78
    "http://docs.oasis-open.org/wss/oasis-wss-wssecurity-secext-1.1.xsd",                  // 0x7A
    "RequestSecurityTokenResponseCollection",                                              // 0x7C
    "http://schemas.xmlsoap.org/ws/2005/02/trust",                                         // 0x7E
    "http://schemas.xmlsoap.org/ws/2005/02/trust#BinarySecret",                            // 0x80
    "http://schemas.microsoft.com/ws/2006/02/transactions",                                // 0x82
    "s",                                                                                   // 0x84
    "Fault",                                                                               // 0x86
    "MustUnderstand",                                                                      // 0x88
    "role",                                                                                // 0x8A
    "relay",                                                                               // 0x8C
    "Code",                                                                                // 0x8E
    "Reason",                                                                              // 0x90
    "Text",                                                                                // 0x92
    "Node",                                                                                // 0x94
    "Role",                                                                                // 0x96
    "Detail",                                                                              // 0x98
    "Value",                                                                               // 0x9A
    "Subcode",                                                                             // 0x9C
    "NotUnderstood",                                                                       // 0x9E
    "qname",                                                                               // 0xA0
    "-",                                                                                   // 0xA2
    "From",                                                                                // 0xA4
    "FaultTo",                                                                             // 0xA6
    "EndpointReference",                                                                   // 0xA8
    "PortType",                                                                            // 0xAA
    "ServiceName",                                                                         // 0xAC
    "PortName",                                                                            // 0xAE
    "ReferenceProperties",                                                                 // 0xB0
    "RelationshipType",                                                                    // 0xB2
    "Reply",                                                                               // 0xB4
    "a",                                                                                   // 0xB6
    "http://schemas.xmlsoap.org/ws/2006/02/addressingidentity",                            // 0xB8
    "Identity",                                                                            // 0xBA
    "Spn",                                                                                 // 0xBC
    "Upn",                                                                                 // 0xBE
    "Rsa",                                                                                 // 0xC0
    "Dns",                                                                                 // 0xC2
    "X509v3Certificate",                                                                   // 0xC4
    "http://www.w3.org/2005/08/addressing/fault",                                          // 0xC6
    "ReferenceParameters",                                                                 // 0xC8
    "IsReferenceParameter",                                                                // 0xCA
    "http://www.w3.org/2005/08/addressing/reply",                                          // 0xCC
    "http://www.w3.org/2005/08/addressing/none",                                           // 0xCE
    "Metadata",                                                                            // 0xD0
    "http://schemas.xmlsoap.org/ws/2004/08/addressing",                                    // 0xD2
    "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous",                     // 0xD4
    "http://schemas.xmlsoap.org/ws/2004/08/addressing/fault",                              // 0xD6
    "http://schemas.xmlsoap.org/ws/2004/06/addressingex",                                  // 0xD8
    "RedirectTo",                                                                          // 0xDA
    "Via",                                                                                 // 0xDC
    "http://www.w3.org/2001/10/xml-exc-c14n#",                                             // 0xDE
    "PrefixList",                                                                          // 0xE0
    "InclusiveNamespaces",                                                                 // 0xE2
    "ec",                                                                                  // 0xE4
    "SecurityContextToken",                                                                // 0xE6
    "Generation",                                                                          // 0xE8
    "Label",                                                                               // 0xEA
    "Offset",                                                                              // 0xEC
    "Properties",                                                                          // 0xEE
    "Cookie",                                                                              // 0xF0
    "wsc",                                                                                 // 0xF2
    "http://schemas.xmlsoap.org/ws/2004/04/sc",                                            // 0xF4
    "http://schemas.xmlsoap.org/ws/2004/04/security/sc/dk",                                // 0xF6
    "http://schemas.xmlsoap.org/ws/2004/04/security/sc/sct",                               // 0xF8
    "http://schemas.xmlsoap.org/ws/2004/04/security/trust/RST/SCT",                        // 0xFA
    "http://schemas.xmlsoap.org/ws/2004/04/security/trust/RSTR/SCT",                       // 0xFC
    "RenewNeeded",                                                                         // 0xFE
    "BadContextToken",                                                                     // 0x100
    "c",                                                                                   // 0x102
    "http://schemas.xmlsoap.org/ws/2005/02/sc/dk",                                         // 0x104
    "http://schemas.xmlsoap.org/ws/2005/02/sc/sct",                                        // 0x106
    "http://schemas.xmlsoap.org/ws/2005/02/trust/RST/SCT",                                 // 0x108
    "http://schemas.xmlsoap.org/ws/2005/02/trust/RSTR/SCT",                                // 0x10A
    "http://schemas.xmlsoap.org/ws/2005/02/trust/RST/SCT/Renew",                           // 0x10C
    "http://schemas.xmlsoap.org/ws/2005/02/trust/RSTR/SCT/Renew",                          // 0x10E
    "http://schemas.xmlsoap.org/ws/2005/02/trust/RST/SCT/Cancel",                          // 0x110
    "http://schemas.xmlsoap.org/ws/2005/02/trust/RSTR/SCT/Cancel",                         // 0x112
    "http://www.w3.org/2001/04/xmlenc#aes128-cbc",                                         // 0x114
    "http://www.w3.org/2001/04/xmlenc#kw-aes128",                                          // 0x116
    "http://www.w3.org/2001/04/xmlenc#aes192-cbc",                                         // 0x118
    "http://www.w3.org/2001/04/xmlenc#kw-aes192",                                          // 0x11A
    "http://www.w3.org/2001/04/xmlenc#aes256-cbc",                                         // 0x11C
    "http://www.w3.org/2001/04/xmlenc#kw-aes256",                                          // 0x11E
    "http://www.w3.org/2001/04/xmlenc#des-cbc",                                            // 0x120
    "http://www.w3.org/2000/09/xmldsig#dsa-sha1",                                          // 0x122
    "http://www.w3.org/2001/10/xml-exc-c14n#WithComments",                                 // 0x124
    "http://www.w3.org/2000/09/xmldsig#hmac-sha1",                                         // 0x126
    "http://www.w3.org/2001/04/xmldsig-more#hmac-sha256",                                  // 0x128
    "http://schemas.xmlsoap.org/ws/2005/02/sc/dk/p_sha1",                                  // 0x12A
    "http://www.w3.org/2001/04/xmlenc#ripemd160",                                          // 0x12C
    "http://www.w3.org/2001/04/xmlenc#rsa-oaep-mgf1p",                                     // 0x12E
    "http://www.w3.org/2000/09/xmldsig#rsa-sha1",                                          // 0x130
    "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256",                                   // 0x132
    "http://www.w3.org/2001/04/xmlenc#rsa-1_5",                                            // 0x134
    "http://www.w3.org/2000/09/xmldsig#sha1",                                              // 0x136
    "http://www.w3.org/2001/04/xmlenc#sha256",                                             // 0x138
    "http://www.w3.org/2001/04/xmlenc#sha512",                                             // 0x13A
    "http://www.w3.org/2001/04/xmlenc#tripledes-cbc",                                      // 0x13C
    "http://www.w3.org/2001/04/xmlenc#kw-tripledes",                                       // 0x13E
    "http://schemas.xmlsoap.org/2005/02/trust/tlsnego#TLS_Wrap",                           // 0x140
    "http://schemas.xmlsoap.org/2005/02/trust/spnego#GSS_Wrap",                            // 0x142
    "http://schemas.microsoft.com/ws/2006/05/security",                                    // 0x144
    "dnse",                                                                                // 0x146
    "o",                                                                                   // 0x148
    "Password",                                                                            // 0x14A
    "PasswordText",                                                                        // 0x14C
    "Username",                                                                            // 0x14E
    "UsernameToken",                                                                       // 0x150
    "BinarySecurityToken",                                                                 // 0x152
    "EncodingType",                                                                        // 0x154
    "KeyIdentifier",                                                                       // 0x156
    "http://docs.oasis-open.org/wss/2004/01/"
    "oasis-200401-wss-soap-message-security-1.0#Base64Binary",  // 0x158
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#HexBinary",  // 0x15A
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Text",  // 0x15C
    "http://docs.oasis-open.org/wss/2004/01/"
    "oasis-200401-wss-x509-token-profile-1.0#X509SubjectKeyIdentifier",  // 0x15E
    "http://docs.oasis-open.org/wss/oasis-wss-kerberos-token-profile-1.1#GSS_Kerberosv5_AP_REQ",  // 0x160
    "http://docs.oasis-open.org/wss/oasis-wss-kerberos-token-profile-1.1#GSS_Kerberosv5_AP_REQ1510",  // 0x162
    "http://docs.oasis-open.org/wss/oasis-wss-saml-token-profile-1.0#SAMLAssertionID",      // 0x164
    "Assertion",                                                                            // 0x166
    "urn:oasis:names:tc:SAML:1.0:assertion",                                                // 0x168
    "http://docs.oasis-open.org/wss/oasis-wss-rel-token-profile-1.0.pdf#license",           // 0x16A
    "FailedAuthentication",                                                                 // 0x16C
    "InvalidSecurityToken",                                                                 // 0x16E
    "InvalidSecurity",                                                                      // 0x170
    "k",                                                                                    // 0x172
    "SignatureConfirmation",                                                                // 0x174
    "TokenType",                                                                            // 0x176
    "http://docs.oasis-open.org/wss/oasis-wss-soap-message-security-1.1#ThumbprintSHA1",    // 0x178
    "http://docs.oasis-open.org/wss/oasis-wss-soap-message-security-1.1#EncryptedKey",      // 0x17A
    "http://docs.oasis-open.org/wss/oasis-wss-soap-message-security-1.1#EncryptedKeySHA1",  // 0x17C
    "http://docs.oasis-open.org/wss/oasis-wss-saml-token-profile-1.1#SAMLV1.1",             // 0x17E
    "http://docs.oasis-open.org/wss/oasis-wss-saml-token-profile-1.1#SAMLV2.0",             // 0x180
    "http://docs.oasis-open.org/wss/oasis-wss-saml-token-profile-1.1#SAMLID",               // 0x182
    "AUTH-HASH",                                                                            // 0x184
    "RequestSecurityTokenResponse",                                                         // 0x186
    "KeySize",                                                                              // 0x188
    "RequestedTokenReference",                                                              // 0x18A
    "AppliesTo",                                                                            // 0x18C
    "Authenticator",                                                                        // 0x18E
    "CombinedHash",                                                                         // 0x190
    "BinaryExchange",                                                                       // 0x192
    "Lifetime",                                                                             // 0x194
    "RequestedSecurityToken",                                                               // 0x196
    "Entropy",                                                                              // 0x198
    "RequestedProofToken",                                                                  // 0x19A
    "ComputedKey",                                                                          // 0x19C
    "RequestSecurityToken",                                                                 // 0x19E
    "RequestType",                                                                          // 0x1A0
    "Context",                                                                              // 0x1A2
    "BinarySecret",                                                                         // 0x1A4
    "http://schemas.xmlsoap.org/ws/2005/02/trust/spnego",                                   // 0x1A6
    "http://schemas.xmlsoap.org/ws/2005/02/trust/tlsnego",                                  // 0x1A8
    "wst",                                                                                  // 0x1AA
    "http://schemas.xmlsoap.org/ws/2004/04/trust",                                          // 0x1AC
    "http://schemas.xmlsoap.org/ws/2004/04/security/trust/RST/Issue",                       // 0x1AE
    "http://schemas.xmlsoap.org/ws/2004/04/security/trust/RSTR/Issue",                      // 0x1B0
    "http://schemas.xmlsoap.org/ws/2004/04/security/trust/Issue",                           // 0x1B2
    "http://schemas.xmlsoap.org/ws/2004/04/security/trust/CK/PSHA1",                        // 0x1B4
    "http://schemas.xmlsoap.org/ws/2004/04/security/trust/SymmetricKey",                    // 0x1B6
    "http://schemas.xmlsoap.org/ws/2004/04/security/trust/Nonce",                           // 0x1B8
    "KeyType",                                                                              // 0x1BA
    "http://schemas.xmlsoap.org/ws/2004/04/trust/SymmetricKey",                             // 0x1BC
    "http://schemas.xmlsoap.org/ws/2004/04/trust/PublicKey",                                // 0x1BE
    "Claims",                                                                               // 0x1C0
    "InvalidRequest",                                                                       // 0x1C2
    "RequestFailed",                                                                        // 0x1C4
    "SignWith",                                                                             // 0x1C6
    "EncryptWith",                                                                          // 0x1C8
    "EncryptionAlgorithm",                                                                  // 0x1CA
    "CanonicalizationAlgorithm",                                                            // 0x1CC
    "ComputedKeyAlgorithm",                                                                 // 0x1CE
    "UseKey",                                                                               // 0x1D0
    "http://schemas.microsoft.com/net/2004/07/secext/WS-SPNego",                            // 0x1D2
    "http://schemas.microsoft.com/net/2004/07/secext/TLSNego",                              // 0x1D4
    "t",                                                                                    // 0x1D6
    "http://schemas.xmlsoap.org/ws/2005/02/trust/RST/Issue",                                // 0x1D8
    "http://schemas.xmlsoap.org/ws/2005/02/trust/RSTR/Issue",                               // 0x1DA
    "http://schemas.xmlsoap.org/ws/2005/02/trust/Issue",                                    // 0x1DC
    "http://schemas.xmlsoap.org/ws/2005/02/trust/SymmetricKey",                             // 0x1DE
    "http://schemas.xmlsoap.org/ws/2005/02/trust/CK/PSHA1",                                 // 0x1E0
    "http://schemas.xmlsoap.org/ws/2005/02/trust/Nonce",                                    // 0x1E2
    "RenewTarget",                                                                          // 0x1E4
    "CancelTarget",                                                                         // 0x1E6
    "RequestedTokenCancelled",                                                              // 0x1E8
    "RequestedAttachedReference",                                                           // 0x1EA
    "RequestedUnattachedReference",                                                         // 0x1EC
    "IssuedTokens",                                                                         // 0x1EE
    "http://schemas.xmlsoap.org/ws/2005/02/trust/Renew",                                    // 0x1F0
    "http://schemas.xmlsoap.org/ws/2005/02/trust/Cancel",                                   // 0x1F2
    "http://schemas.xmlsoap.org/ws/2005/02/trust/PublicKey",                                // 0x1F4
    "Access",                                                                               // 0x1F6
    "AccessDecision",                                                                       // 0x1F8
    "Advice",                                                                               // 0x1FA
    "AssertionID",                                                                          // 0x1FC
    "AssertionIDReference",                                                                 // 0x1FE
    "Attribute",                                                                            // 0x200
    "AttributeName",                                                                        // 0x202
    "AttributeNamespace",                                                                   // 0x204
    "AttributeStatement",                                                                   // 0x206
    "AttributeValue",                                                                       // 0x208
    "Audience",                                                                             // 0x20A
    "AudienceRestrictionCondition",                                                         // 0x20C
    "AuthenticationInstant",                                                                // 0x20E
    "AuthenticationMethod",                                                                 // 0x210
    "AuthenticationStatement",                                                              // 0x212
    "AuthorityBinding",                                                                     // 0x214
    "AuthorityKind",                                                                        // 0x216
    "AuthorizationDecisionStatement",                                                       // 0x218
    "Binding",                                                                              // 0x21A
    "Condition",                                                                            // 0x21C
    "Conditions",                                                                           // 0x21E
    "Decision",                                                                             // 0x220
    "DoNotCacheCondition",                                                                  // 0x222
    "Evidence",                                                                             // 0x224
    "IssueInstant",                                                                         // 0x226
    "Issuer",                                                                               // 0x228
    "Location",                                                                             // 0x22A
    "MajorVersion",                                                                         // 0x22C
    "MinorVersion",                                                                         // 0x22E
    "NameIdentifier",                                                                       // 0x230
    "Format",                                                                               // 0x232
    "NameQualifier",                                                                        // 0x234
    "Namespace",                                                                            // 0x236
    "NotBefore",                                                                            // 0x238
    "NotOnOrAfter",                                                                         // 0x23A
    "saml",                                                                                 // 0x23C
    "Statement",                                                                            // 0x23E
    "Subject",                                                                              // 0x240
    "SubjectConfirmation",                                                                  // 0x242
    "SubjectConfirmationData",                                                              // 0x244
    "ConfirmationMethod",                                                                   // 0x246
    "urn:oasis:names:tc:SAML:1.0:cm:holder-of-key",                                         // 0x248
    "urn:oasis:names:tc:SAML:1.0:cm:sender-vouches",                                        // 0x24A
    "SubjectLocality",                                                                      // 0x24C
    "DNSAddress",                                                                           // 0x24E
    "IPAddress",                                                                            // 0x250
    "SubjectStatement",                                                                     // 0x252
    "urn:oasis:names:tc:SAML:1.0:am:unspecified",                                           // 0x254
    "xmlns",                                                                                // 0x256
    "Resource",                                                                             // 0x258
    "UserName",                                                                             // 0x25A
    "urn:oasis:names:tc:SAML:1.1:nameid-format:WindowsDomainQualifiedName",                 // 0x25C
    "EmailName",                                                                            // 0x25E
    "urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress",                               // 0x260
    "u",                                                                                    // 0x262
    "ChannelInstance",                                                                      // 0x264
    "http://schemas.microsoft.com/ws/2005/02/duplex",                                       // 0x266
    "Encoding",                                                                             // 0x268
    "MimeType",                                                                             // 0x26A
    "CarriedKeyName",                                                                       // 0x26C
    "Recipient",                                                                            // 0x26E
    "EncryptedKey",                                                                         // 0x270
    "KeyReference",                                                                         // 0x272
    "e",                                                                                    // 0x274
    "http://www.w3.org/2001/04/xmlenc#Element",                                             // 0x276
    "http://www.w3.org/2001/04/xmlenc#Content",                                             // 0x278
    "KeyName",                                                                              // 0x27A
    "MgmtData",                                                                             // 0x27C
    "KeyValue",                                                                             // 0x27E
    "RSAKeyValue",                                                                          // 0x280
    "Modulus",                                                                              // 0x282
    "Exponent",                                                                             // 0x284
    "X509Data",                                                                             // 0x286
    "X509IssuerSerial",                                                                     // 0x288
    "X509IssuerName",                                                                       // 0x28A
    "X509SerialNumber",                                                                     // 0x28C
    "X509Certificate",                                                                      // 0x28E
    "AckRequested",                                                                         // 0x290
    "http://schemas.xmlsoap.org/ws/2005/02/rm/AckRequested",                                // 0x292
    "AcksTo",                                                                               // 0x294
    "Accept",                                                                               // 0x296
    "CreateSequence",                                                                       // 0x298
    "http://schemas.xmlsoap.org/ws/2005/02/rm/CreateSequence",                              // 0x29A
    "CreateSequenceRefused",                                                                // 0x29C
    "CreateSequenceResponse",                                                               // 0x29E
    "http://schemas.xmlsoap.org/ws/2005/02/rm/CreateSequenceResponse",                      // 0x2A0
    "FaultCode",                                                                            // 0x2A2
    "InvalidAcknowledgement",                                                               // 0x2A4
    "LastMessage",                                                                          // 0x2A6
    "http://schemas.xmlsoap.org/ws/2005/02/rm/LastMessage",                                 // 0x2A8
    "LastMessageNumberExceeded",                                                            // 0x2AA
    "MessageNumberRollover",                                                                // 0x2AC
    "Nack",                                                                                 // 0x2AE
    "netrm",                                                                                // 0x2B0
    "Offer",                                                                                // 0x2B2
    "r",                                                                                    // 0x2B4
    "SequenceFault",                                                                        // 0x2B6
    "SequenceTerminated",                                                                   // 0x2B8
    "TerminateSequence",                                                                    // 0x2BA
    "http://schemas.xmlsoap.org/ws/2005/02/rm/TerminateSequence",                           // 0x2BC
    "UnknownSequence",                                                                      // 0x2BE
    "http://schemas.microsoft.com/ws/2006/02/tx/oletx",                                     // 0x2C0
    "oletx",                                                                                // 0x2C2
    "OleTxTransaction",                                                                     // 0x2C4
    "PropagationToken",                                                                     // 0x2C6
    "http://schemas.xmlsoap.org/ws/2004/10/wscoor",                                         // 0x2C8
    "wscoor",                                                                               // 0x2CA
    "CreateCoordinationContext",                                                            // 0x2CC
    "CreateCoordinationContextResponse",                                                    // 0x2CE
    "CoordinationContext",                                                                  // 0x2D0
    "CurrentContext",                                                                       // 0x2D2
    "CoordinationType",                                                                     // 0x2D4
    "RegistrationService",                                                                  // 0x2D6
    "Register",                                                                             // 0x2D8
    "RegisterResponse",                                                                     // 0x2DA
    "ProtocolIdentifier",                                                                   // 0x2DC
    "CoordinatorProtocolService",                                                           // 0x2DE
    "ParticipantProtocolService",                                                           // 0x2E0
    "http://schemas.xmlsoap.org/ws/2004/10/wscoor/CreateCoordinationContext",               // 0x2E2
    "http://schemas.xmlsoap.org/ws/2004/10/wscoor/CreateCoordinationContextResponse",       // 0x2E4
    "http://schemas.xmlsoap.org/ws/2004/10/wscoor/Register",                                // 0x2E6
    "http://schemas.xmlsoap.org/ws/2004/10/wscoor/RegisterResponse",                        // 0x2E8
    "http://schemas.xmlsoap.org/ws/2004/10/wscoor/fault",                                   // 0x2EA
    "ActivationCoordinatorPortType",                                                        // 0x2EC
    "RegistrationCoordinatorPortType",                                                      // 0x2EE
    "InvalidState",                                                                         // 0x2F0
    "InvalidProtocol",                                                                      // 0x2F2
    "InvalidParameters",                                                                    // 0x2F4
    "NoActivity",                                                                           // 0x2F6
    "ContextRefused",                                                                       // 0x2F8
    "AlreadyRegistered",                                                                    // 0x2FA
    "http://schemas.xmlsoap.org/ws/2004/10/wsat",                                           // 0x2FC
    "wsat",                                                                                 // 0x2FE
    "http://schemas.xmlsoap.org/ws/2004/10/wsat/Completion",                                // 0x300
    "http://schemas.xmlsoap.org/ws/2004/10/wsat/Durable2PC",                                // 0x302
    "http://schemas.xmlsoap.org/ws/2004/10/wsat/Volatile2PC",                               // 0x304
    "Prepare",                                                                              // 0x306
    "Prepared",                                                                             // 0x308
    "ReadOnly",                                                                             // 0x30A
    "Commit",                                                                               // 0x30C
    "Rollback",                                                                             // 0x30E
    "Committed",                                                                            // 0x310
    "Aborted",                                                                              // 0x312
    "Replay",                                                                               // 0x314
    "http://schemas.xmlsoap.org/ws/2004/10/wsat/Commit",                                    // 0x316
    "http://schemas.xmlsoap.org/ws/2004/10/wsat/Rollback",                                  // 0x318
    "http://schemas.xmlsoap.org/ws/2004/10/wsat/Committed",                                 // 0x31A
    "http://schemas.xmlsoap.org/ws/2004/10/wsat/Aborted",                                   // 0x31C
    "http://schemas.xmlsoap.org/ws/2004/10/wsat/Prepare",                                   // 0x31E
    "http://schemas.xmlsoap.org/ws/2004/10/wsat/Prepared",                                  // 0x320
    "http://schemas.xmlsoap.org/ws/2004/10/wsat/ReadOnly",                                  // 0x322
    "http://schemas.xmlsoap.org/ws/2004/10/wsat/Replay",                                    // 0x324
    "http://schemas.xmlsoap.org/ws/2004/10/wsat/fault",                                     // 0x326
    "CompletionCoordinatorPortType",                                                        // 0x328
    "CompletionParticipantPortType",                                                        // 0x32A
    "CoordinatorPortType",                                                                  // 0x32C
    "ParticipantPortType",                                                                  // 0x32E
    "InconsistentInternalState",                                                            // 0x330
    "mstx",                                                                                 // 0x332
    "Enlistment",                                                                           // 0x334
    "protocol",                                                                             // 0x336
    "LocalTransactionId",                                                                   // 0x338
    "IsolationLevel",                                                                       // 0x33A
    "IsolationFlags",                                                                       // 0x33C
    "Description",                                                                          // 0x33E
    "Loopback",                                                                             // 0x340
    "RegisterInfo",                                                                         // 0x342
    "ContextId",                                                                            // 0x344
    "TokenId",                                                                              // 0x346
    "AccessDenied",                                                                         // 0x348
    "InvalidPolicy",                                                                        // 0x34A
    "CoordinatorRegistrationFailed",                                                        // 0x34C
    "TooManyEnlistments",                                                                   // 0x34E
    "Disabled",                                                                             // 0x350
    "ActivityId",                                                                           // 0x352
    "http://schemas.microsoft.com/2004/09/ServiceModel/Diagnostics",                        // 0x354
    "http://docs.oasis-open.org/wss/oasis-wss-kerberos-token-profile-1.1#Kerberosv5APREQSHA1",  // 0x356
    "http://schemas.xmlsoap.org/ws/2002/12/policy",             // 0x358
    "FloodMessage",                                             // 0x35A
    "LinkUtility",                                              // 0x35C
    "Hops",                                                     // 0x35E
    "http://schemas.microsoft.com/net/2006/05/peer/HopCount",   // 0x360
    "PeerVia",                                                  // 0x362
    "http://schemas.microsoft.com/net/2006/05/peer",            // 0x364
    "PeerFlooder",                                              // 0x366
    "PeerTo",                                                   // 0x368
    "http://schemas.microsoft.com/ws/2005/05/routing",          // 0x36A
    "PacketRoutable",                                           // 0x36C
    "http://schemas.microsoft.com/ws/2005/05/addressing/none",  // 0x36E
    "http://schemas.microsoft.com/ws/2005/05/envelope/none",    // 0x370
    "http://www.w3.org/2001/XMLSchema-instance",                // 0x372
    "http://www.w3.org/2001/XMLSchema",                         // 0x374
    "nil",                                                      // 0x376
    "type",                                                     // 0x378
    "char",                                                     // 0x37A
    "boolean",                                                  // 0x37C
    "byte",                                                     // 0x37E
    "unsignedByte",                                             // 0x380
    "short",                                                    // 0x382
    "unsignedShort",                                            // 0x384
    "int",                                                      // 0x386
    "unsignedInt",                                              // 0x388
    "long",                                                     // 0x38A
    "unsignedLong",                                             // 0x38C
    "float",                                                    // 0x38E
    "double",                                                   // 0x390
    "decimal",                                                  // 0x392
    "dateTime",                                                 // 0x394
    "string",                                                   // 0x396
    "base64Binary",                                             // 0x398
    "anyType",                                                  // 0x39A
    "duration",                                                 // 0x39C
    "guid",                                                     // 0x39E
    "anyURI",                                                   // 0x3A0
    "QName",                                                    // 0x3A2
    "time",                                                     // 0x3A4
    "date",                                                     // 0x3A6
    "hexBinary",                                                // 0x3A8
    "gYearMonth",                                               // 0x3AA
    "gYear",                                                    // 0x3AC
    "gMonthDay",                                                // 0x3AE
    "gDay",                                                     // 0x3B0
    "gMonth",                                                   // 0x3B2
    "integer",                                                  // 0x3B4
    "positiveInteger",                                          // 0x3B6
    "negativeInteger",                                          // 0x3B8
    "nonPositiveInteger",                                       // 0x3BA
    "nonNegativeInteger",                                       // 0x3BC
    "normalizedString",                                         // 0x3BE
    "ConnectionLimitReached",                                   // 0x3C0
    "http://schemas.xmlsoap.org/soap/envelope/",                // 0x3C2
    "actor",                                                    // 0x3C4
    "faultcode",                                                // 0x3C6
    "faultstring",                                              // 0x3C8
    "faultactor",                                               // 0x3CA
    "detail",                                                   // 0x3CC
};

// Turns an id into its string by plain indexing, without the hash table that Find needs, so it
// costs the same for every id and builds nothing on first use. It is the inverse of Find: an id
// that Find returned for a string leads back to an equal string. An id outside the dictionary is
// an ordinary outcome, reported as nullopt, so a caller can pass a number straight from a document
// and test the result.
std::optional<std::string_view> StaticDictionary::Lookup(std::uint32_t id) noexcept {
  // The parity test is needed because the division drops the lowest bit: 0x1D / 2 is 14, so
  // without it the odd id 0x1D would answer "Id", the string of 0x1C. Odd ids belong to the
  // session tables, not to this one. The range test works on the index, not on the id: 972 / 2 is
  // 486, the last string listed, and 974 / 2 is 487, one past it. The id is unsigned, so no lower
  // bound is needed.
  if ((id & 1) != 0 || id / 2 >= kSize)
    return std::nullopt;
  // The view points at a string literal, which lives as long as the program, so the caller may
  // keep it without copying and has nothing to release. This differs from views into a session
  // table, which last only while something holds that table.
  return kStrings[id / 2];
}

namespace {

// Find looks strings up in an open-addressing table of indexes into kStrings, made once. The hash
// reads the length and the first and last eight bytes: writers look names up for every element
// they write, and most of the table's strings differ there (the probe compares whole strings).
constexpr std::size_t kSlots = 2048;  // a power of two, more than four times kSize
// Two things rest on this bound. At least three quarters of the slots stay empty, so probe runs
// are short, and there is always an empty slot for the probe loops to stop at; in a full table a
// search for an unknown string would go round forever. For 2048 slots the bound allows at most 511
// strings, and the 487 listed take 4 * 487 = 1948. If the dictionary outgrows it, double kSlots:
// the masks below need a power of two, since a mask of 1999, for example, has zero bits and could
// never reach some of the slots.
static_assert(kSlots > 4 * StaticDictionary::kSize);

// Packs up to eight bytes into one integer so that Hash can mix them in a few operations instead
// of looping over characters. The caller must keep n at 8 or less, the size of v, and must own at
// least n readable bytes at p; neither is checked here. No terminating zero is looked for or
// needed, which matters because a string_view may end in the middle of a larger buffer.
std::uint64_t Load(const char* p, std::size_t n) noexcept {
  // The zero start is part of the result when n is below 8: the copy fills only n bytes and the
  // others keep this value. Without it, the same short string could hash differently from one call
  // to the next, and Find would miss strings that the table holds.
  std::uint64_t v = 0;
  // A byte copy rather than a read through a cast pointer: p may have any alignment, as the tail
  // of a string usually does, and reading chars through a 64-bit pointer would break the
  // language's aliasing rules. With a constant n of 8, as for the tail, compilers commonly turn
  // this into a single load.
  std::memcpy(&v, p, n);
  // The number depends on the machine's byte order: "To" loads as 0x6F54 on a little-endian
  // machine and as 0x546F000000000000 on a big-endian one. That does no harm here, because the
  // table is filled and searched with the same function in the same process. It does mean that
  // slot numbers must not be stored, sent or written into the source as constants.
  return v;
}

// Gives the slot at which the probe for s starts, for both the constructor of FindTable and Find;
// the two must use the same function, or strings would be looked for where they were not put. The
// cost does not grow with the length, since at most sixteen bytes are read. The price is that long
// strings differing only in the middle share a slot: the SymmetricKey URIs 0x1BC and 0x1DE have
// equal length, equal first eight bytes and the same ending "etricKey", so they always collide and
// the probe has to separate them.
std::size_t Hash(std::string_view s) noexcept {
  const std::size_t n = s.size();
  // The smaller of n and 8, so that a short string is never read past its end. For strings of up
  // to eight bytes, such as "Code" or "Envelope", the head already holds the whole string.
  const std::uint64_t head = Load(s.data(), n < 8 ? n : 8);
  // Only taken for n above 8, which keeps s.data() + n - 8 inside the string; for a length of 3 it
  // would point five bytes before it. From 9 to 15 bytes the two loads overlap, which is harmless:
  // "Algorithm" gives "Algorith" and "lgorithm". At 16 they meet exactly, and from 17 on the
  // middle goes unread: in "X509v3Certificate" that is the single "r" between "X509v3Ce" and
  // "tificate".
  const std::uint64_t tail = n > 8 ? Load(s.data() + n - 8, 8) : 0;
  // The tail is multiplied before it is combined with the head. With a bare XOR, a sixteen-byte
  // string made of two equal halves would cancel to zero, and swapping the halves would change
  // nothing. Both multipliers are odd, so multiplying by them modulo 2^64 maps different inputs to
  // different products; information is lost only by the XOR and by the cut to a slot number. The
  // arithmetic is unsigned, so overflow simply wraps, as the language defines.
  std::uint64_t h = (head ^ (tail * 0x9E3779B97F4A7C15ull) ^ n) * 0xFF51AFD7ED558CCDull;
  // Takes bits 40 to 50 of the product. A bit of a product depends only on input bits at or below
  // its own position, so the lowest eleven bits would reflect just the lowest eleven bits of the
  // input, hardly more than one character, while these have many more bits feeding into them. The
  // mask keeps the result between 0 and 2047, so it can index the slots without a further check.
  return static_cast<std::size_t>(h >> 40) & (kSlots - 1);
}

// The index behind Find: linear probing over a fixed array, filled by the constructor and not
// changed afterwards. The invariant that both sides rely on is that no empty slot lies between a
// string's hash position and the slot that holds it. It holds because a string goes into the first
// empty slot of its run and nothing is ever removed; code that cleared a slot would cut off the
// strings stored further along the same run.
struct FindTable {
  // The shift by one leaves 0 free as the empty mark; without it, "mustUnderstand" at index 0
  // would look like an unused slot. The braces zero the array, so each slot starts out empty.
  // Storing indexes rather than views keeps the table at 2048 * 2 = 4096 bytes, and the bound of
  // 511 strings asserted above leaves the 16-bit type ample room.
  std::array<std::uint16_t, kSlots> slots{};  // index into kStrings + 1; 0 is empty

  // Inserts the dictionary string by string, using the same probe as Find. It allocates nothing,
  // since the slots are part of the object and the strings stay in kStrings, so there is no
  // failure to report and noexcept holds. Equal strings share one slot, which leaves at least 2048
  // - 487 = 1561 slots empty for the strings listed.
  FindTable() noexcept {
    // In id order, so that a string that occurs twice keeps its lowest id.
    for (std::size_t i = 0; i < StaticDictionary::kSize; ++i) {
      // Copies a pointer and a length, not the characters. kStrings is built from literals by
      // constexpr constructors, so it is set up before any dynamic initialisation runs; the table
      // can therefore be built even when the first call to Find comes from the initialiser of some
      // global object.
      const std::string_view s = StaticDictionary::kStrings[i];
      // The start of the run for s. From here the loop can only move forward, one slot at a time,
      // so a string that finds its place taken lands shortly after it.
      std::size_t at = Hash(s);
      // Tells the two ways out of the loop apart: still false means that the loop stopped at an
      // empty slot, true means that an equal string was already there.
      bool present = false;
      // The emptiness test has to come first, because the body subtracts 1 from the slot to get an
      // index and an empty slot has none. The loop ends because the table is never more than a
      // quarter full. For the URI 0x1DE it finds the slot of 0x1BC, inserted earlier with the same
      // hash, taken by a different string, and moves on.
      while (slots[at] != 0 && !present) {
        // Compares the full strings, since an occupied slot says only that some string was placed
        // there, perhaps one that hashed to an earlier slot and was pushed along. A stored 15
        // stands for index 14, "Id".
        present = StaticDictionary::kStrings[slots[at] - 1u] == s;
        // The mask wraps the probe from slot 2047 to slot 0, so a run may cross the end of the
        // array. The step is also taken after a match, which leaves at one past the matching slot;
        // that does not matter, because at is used afterwards only when no match was found.
        at = (at + 1) & (kSlots - 1);
      }
      // Without a match, at is the first empty slot of the run, so nothing is overwritten. With
      // one, the string is skipped: storing it again under a higher index would only waste a slot,
      // as Find stops at the first match. The cast loses nothing, because i + 1 is at most 511.
      if (!present)
        slots[at] = static_cast<std::uint16_t>(i + 1);
    }
  }
};

}  // namespace

// Gives the even id of s, or nullopt when the dictionary lacks it. The match is exact, byte for
// byte: case differences or surrounding blanks make another string. For "Id" the probe ends at a
// slot holding 15, and 2 * (15 - 1) gives 28, the id 0x1C that Lookup maps back to "Id". The table
// is built during the first call; C++ runs that initialisation once even when several threads
// arrive together, and afterwards calls only read it, so they need no lock of their own.
std::optional<std::uint32_t> StaticDictionary::Find(std::string_view s) noexcept {
  static const FindTable table;
  // The loop has no end condition of its own: it leaves through one of the two returns, and the
  // empty slots guaranteed by the assertion on kSlots make sure that one is reached. The start and
  // the step must stay the same as in the constructor of FindTable; another step here would visit
  // other slots and miss strings that had been pushed along.
  for (std::size_t at = Hash(s);; at = (at + 1) & (kSlots - 1)) {
    // No bounds check is needed, as at comes from Hash or from the masked step and so lies between
    // 0 and 2047.
    const std::uint16_t slot = table.slots[at];
    // An empty slot proves that s is absent: had it been inserted, it would have taken this slot
    // or an earlier one in the run. This test must precede the comparison, because for a slot of 0
    // the unsigned slot - 1u wraps to 4294967295, far outside kStrings. Most unknown names end
    // here after very few steps, as at least three slots in four are empty.
    if (slot == 0)
      return std::nullopt;
    // Only whole equality counts, not an equal hash. Looking up the URI 0x1DE first meets 0x1BC,
    // which shares its hash; the comparison fails and the probe goes on until it reaches the slot
    // holding 240, which gives 2 * 239 = 478, or 0x1DE. The result is even by construction, so it
    // cannot be mistaken for a session id, and with at most 511 strings it is no larger than 1020,
    // well within 32 bits.
    if (kStrings[slot - 1u] == s)
      return static_cast<std::uint32_t>(2 * (slot - 1u));
  }
}

// Counts strings, not ids: ids run in steps of 2, so the highest valid one is 2 * Size() - 2. A
// loop over the dictionary should count indexes up to Size() and pass twice the index to Lookup;
// passing the index itself would get nullopt for the odd ones and cover only the first half of the
// strings.
std::size_t StaticDictionary::Size() noexcept {
  return kSize;
}

}  // namespace tessel::transport::binxml
