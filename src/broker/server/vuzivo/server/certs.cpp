/*
 * Turns the identities in a TLS client certificate into candidate names for a lookup supplied by
 * the caller, and reads and compares distinguished names. ParseDN walks configured text with a
 * small state machine while FromCertSubject converts an encoded subject back to front, so both
 * yield the same type in the same order and can be compared with DN::Equal. The subject readers
 * share entries(), which flattens an X509_NAME into plain values in encoded order.
 * checkClientTLSCertSubject draws its candidates from those readers and from the alternative
 * names, and stops at the first one the lookup accepts.
 */
#include "broker/server/vuzivo/server/certs.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "base/text.h"

namespace torvan::broker::server::vuzivo::server {

namespace {

// OpenSSL allocates the UTF-8 copy, so it is freed here once the bytes are in the string. A null
// input and a failed conversion (negative length) both give an empty string, which callers cannot
// tell from an empty value.
std::string asn1Text(const ASN1_STRING* s) {
  if (!s) return {};
  unsigned char* out = nullptr;
  int n = ASN1_STRING_to_UTF8(&out, s);
  if (n < 0) return {};
  std::string r(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return r;
}

// Tells character strings from other ASN.1 types. FromCertSubject refuses a subject with an
// attribute outside this list, while getTLSAuthDCs passes over such an attribute.
bool isTextType(int t) {
  switch (t) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_T61STRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_VISIBLESTRING:
      return true;
    default:
      return false;
  }
}

std::string oidText(const ASN1_OBJECT* o) {
  char buf[128];
  // The last argument 1 asks for the dotted number even when OpenSSL knows a name, because
  // attributeTypeTable and getTLSAuthDCs compare dotted text. The result is the full length
  // needed, which may exceed the buffer, hence the clamp to the 127 characters that fit.
  int n = OBJ_obj2txt(buf, sizeof(buf), o, 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(std::min<int>(n, sizeof(buf) - 1))) : std::string();
}

// Escapes a value the way RFC 2253 text writers do.
std::string escapeValue(const std::string& s) {
  std::string out;
  for (size_t k = 0; k < s.size(); k++) {
    char c = s[k];
    bool esc = false;
    switch (c) {
      case ',': case '+': case '"': case '\\': case '<': case '>': case ';':
        esc = true;
        break;
      case ' ':
        esc = k == 0 || k == s.size() - 1;
        break;
      case '#':
        // A leading '#' would announce a hex-encoded value; further in it is an ordinary
        // character.
        esc = k == 0;
        break;
      default:
        break;
    }
    if (esc) out += '\\';
    out += c;
  }
  return out;
}

struct NameEntry {
  int nid;
  std::string oid;
  std::string value;
  bool text;
  int set;  // index of its relative name
};

// Keeps the encoded order, which the callers depend on: certSubjectText takes the last common name
// and FromCertSubject reverses the list. A null name gives an empty list.
std::vector<NameEntry> entries(const X509_NAME* name) {
  std::vector<NameEntry> out;
  if (!name) return out;
  int n = X509_NAME_entry_count(name);
  for (int i = 0; i < n; i++) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(e);
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(e);
    out.push_back({OBJ_obj2nid(obj), oidText(obj), asn1Text(data), isTextType(ASN1_STRING_type(data)),
                   X509_NAME_ENTRY_set(e)});
  }
  return out;
}

// Built on the first call and shared afterwards. An attribute type absent from this table, such as
// an e-mail address in the subject, makes FromCertSubject fail for the whole subject.
const std::vector<std::pair<std::string, std::string>>& attributeTypeTable() {
  static const std::vector<std::pair<std::string, std::string>> t = {
      {"2.5.4.6", "C"},       {"2.5.4.10", "O"},  {"2.5.4.11", "OU"},         {"2.5.4.3", "CN"},
      {"2.5.4.5", "SERIALNUMBER"}, {"2.5.4.7", "L"}, {"2.5.4.8", "ST"},     {"2.5.4.9", "STREET"},
      {"2.5.4.17", "POSTALCODE"}, {"0.9.2342.19200300.100.1.25", "DC"},
  };
  return t;
}

// For 'z' this gives: encoding/hex: invalid byte: U+007A "z". The byte is passed as unsigned so
// that values above 0x7F print as two significant digits and not as a negative number.
std::string hexByteError(unsigned char c) {
  return fmt::format("encoding/hex: invalid byte: U+{:04X} {}", static_cast<unsigned>(c),
                     base::Quote(std::string(1, static_cast<char>(c))));
}

// Gives 0 to 15, or -1 for a byte that is no hex digit, which ParseDN reports as a bad escape.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

namespace ldap {

// A membership test and not a count: one attribute here can satisfy several equal entries of
// attrs. Types are compared without case, values byte for byte.
bool RelativeDN::hasAllAttributes(const std::vector<AttributeTypeAndValue>& attrs) const {
  for (const auto& a : attrs) {
    bool found = false;
    for (const auto& b : Attributes)
      if (base::EqualFold(a.Type, b.Type) && a.Value == b.Value) {
        found = true;
        break;
      }
    if (!found) return false;
  }
  return true;
}

bool RelativeDN::Equal(const RelativeDN& o) const {
  // Both directions are needed. With {a,b} here and {a,a} in the other the sizes agree and the
  // first test passes, but the other side lacks b, so the second test fails.
  return Attributes.size() == o.Attributes.size() && hasAllAttributes(o.Attributes) &&
         o.hasAllAttributes(Attributes);
}

bool DN::Equal(const DN& o) const {
  if (RDNs.size() != o.RDNs.size()) return false;
  for (size_t i = 0; i < RDNs.size(); i++)
    if (!RDNs[i].Equal(o.RDNs[i])) return false;
  return true;
}

// Text collects in buf until a delimiter says what it was: '=' makes it the type, ',' or '+' makes
// it the value and completes an attribute. An error ends the parse without a partial name.
base::Result<DN> ParseDN(std::string_view s) {
  DN dn;
  RelativeDN rdn;
  AttributeTypeAndValue attr;
  std::string buf;
  bool escaping = false;
  size_t trailing = 0;
  auto trimmed = [&] { return buf.substr(0, buf.size() - std::min(trailing, buf.size())); };
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (escaping) {
      escaping = false;
      trailing = 0;
      switch (c) {
        case ' ': case '"': case '#': case '+': case ',': case ';': case '<': case '=': case '>': case '\\':
          buf += c;
          continue;
        default:
          break;
      }
      // Anything but a listed special character must begin two hex digits. In "CN=a\4" the text
      // ends after the first digit, so there is no pair to decode.
      if (i + 1 >= s.size()) return base::Unexpected(base::Error::New("got corrupted escaped character"));
      int hi = hexVal(c), lo = hexVal(s[i + 1]);
      if (hi < 0 || lo < 0) {
        // Reports the first digit that fails: the second one is named if the first was valid.
        unsigned char bad = static_cast<unsigned char>(hi < 0 ? c : s[i + 1]);
        return base::Unexpected(base::Error::New("failed to decode escaped character: " + hexByteError(bad)));
      }
      // For "\41" this is 4 * 16 + 1 = 65, the letter A. The extra step of i passes over the
      // second digit.
      buf += static_cast<char>(hi * 16 + lo);
      i++;
      continue;
    }
    if (c == '\\') {
      escaping = true;
      trailing = 0;
    } else if (c == '=') {
      attr.Type = trimmed();
      buf.clear();
      trailing = 0;
      // A '#' right after '=' starts a hex-encoded BER value, which this parser refuses instead of
      // taking the digits as text.
      if (i + 1 < s.size() && s[i + 1] == '#') return base::Unexpected(base::Error::New("unsupported BER encoding"));
    } else if (c == ',' || c == '+') {
      if (attr.Type.empty()) return base::Unexpected(base::Error::New("incomplete type, value pair"));
      attr.Value = trimmed();
      rdn.Attributes.push_back(std::move(attr));
      attr = {};
      buf.clear();
      trailing = 0;
      // A comma ends the relative name, whereas '+' leaves rdn open for the next attribute:
      // "CN=a+O=b,C=US" gives two relative names, the first with two attributes.
      if (c == ',') {
        dn.RDNs.push_back(std::move(rdn));
        rdn = {};
      }
    } else if (c == ' ' && buf.empty()) {
      // Spaces before a type or value are dropped, so "CN=alice, OU=dev" reads the second type as
      // "OU".
      continue;
    } else {
      buf += c;
      trailing = c == ' ' ? trailing + 1 : 0;
    }
  }
  // The last attribute has no delimiter after it and is completed here. If buf is empty nothing is
  // added, so empty text and "CN=" both succeed with no relative names.
  if (!buf.empty()) {
    if (attr.Type.empty()) return base::Unexpected(base::Error::New("DN ended with incomplete type, value pair"));
    attr.Value = trimmed();
    rdn.Attributes.push_back(std::move(attr));
    dn.RDNs.push_back(std::move(rdn));
  }
  return dn;
}

base::Result<DN> FromCertSubject(const X509_NAME* subject) {
  DN dn;
  auto es = entries(subject);
  // Certificates encode the broadest attribute first, and DN text starts with the most specific.
  // C=US, O=Acme, CN=alice in the certificate therefore becomes CN, O, C, the order ParseDN gets
  // from "CN=alice,O=Acme,C=US".
  for (auto it = es.rbegin(); it != es.rend(); ++it) {
    std::string type;
    for (const auto& [oid, name] : attributeTypeTable())
      if (oid == it->oid) type = name;
    if (type.empty())
      return base::Unexpected(
          base::Error::New(fmt::format("invalid type name: {{Type:{} Value:{}}}", it->oid, it->value)));
    // One value that is not text fails the conversion as a whole, so that no DN with a missing
    // part is ever offered for matching.
    if (!it->text) return base::Unexpected(base::Error::New("invalid type value: " + it->value));
    dn.RDNs.push_back(RelativeDN{{AttributeTypeAndValue{type, it->value}}});
  }
  return dn;
}

}  // namespace ldap

std::string certSubjectText(const X509_NAME* subject) {
  // Values of each standard kind in certificate order; a common name and a
  // serial number keep only their last value.
  struct Kind {
    int nid;
    const char* name;
    bool single;
  };
  // The order of this table decides the order of the text; the position of the attributes in the
  // certificate matters only among values of the same kind.
  static const Kind kinds[] = {
      {NID_countryName, "C", false},       {NID_stateOrProvinceName, "ST", false},
      {NID_localityName, "L", false},      {NID_streetAddress, "STREET", false},
      {NID_postalCode, "POSTALCODE", false}, {NID_organizationName, "O", false},
      {NID_organizationalUnitName, "OU", false}, {NID_commonName, "CN", true},
      {NID_serialNumber, "SERIALNUMBER", true},
  };
  auto es = entries(subject);
  std::vector<std::string> rdns;  // in sequence order
  for (const auto& k : kinds) {
    std::vector<std::string> vals;
    for (const auto& e : es)
      if (e.nid == k.nid) {
        if (k.single) vals.clear();
        vals.push_back(e.value);
      }
    // An empty common name or serial number is left out, but an empty value of a repeatable kind
    // still prints, for example as "O=".
    if (vals.empty() || (k.single && vals.back().empty())) continue;
    std::string rdn;
    for (const auto& v : vals) {
      // Values of one kind share a relative name: organizational units a and b print as
      // "OU=a+OU=b".
      if (!rdn.empty()) rdn += '+';
      rdn += k.name;
      rdn += '=';
      rdn += escapeValue(v);
    }
    rdns.push_back(std::move(rdn));
  }
  std::string out;
  // Reversing puts the table's last kind first, so C, O and CN print as "CN=alice,O=Acme,C=US".
  for (auto it = rdns.rbegin(); it != rdns.rend(); ++it) {
    if (!out.empty()) out += ',';
    out += *it;
  }
  return out;
}

std::string getTLSAuthDCs(const X509_NAME* subject) {
  std::string out;
  for (const auto& e : entries(subject)) {
    if (e.oid != "0.9.2342.19200300.100.1.25" || !e.text) continue;
    if (!out.empty()) out += ',';
    out += "DC=" + e.value;
  }
  return out;
}

bool checkClientTLSCertSubject(const base::tls::ConnectionState* st,
                               const std::function<void(const std::string&)>& debugf, const CertLookup& lookup) {
  if (!st) {
    debugf("User required in cert, no TLS connection state");
    return false;
  }
  if (st->PeerCertificates.empty()) {
    debugf("User required in cert, no peer certificates found");
    return false;
  }
  // The peer's own certificate comes first in the list and its issuers follow, so the identity is
  // taken from index 0.
  X509* cert = st->PeerCertificates[0].get();
  if (st->PeerCertificates.size() > 1) debugf("Multiple peer certificates found, selecting first");

  std::vector<std::string> emails, dnsNames;
  // OpenSSL returns a newly allocated list, or null when the extension is absent or cannot be
  // decoded. Both null cases count as having no alternative names. The texts are copied out before
  // the list is freed.
  if (auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr))) {
    for (int i = 0; i < sk_GENERAL_NAME_num(sans); i++) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
      if (g->type == GEN_EMAIL) emails.push_back(asn1Text(g->d.rfc822Name));
      if (g->type == GEN_DNS) dnsNames.push_back(asn1Text(g->d.dNSName));
    }
    GENERAL_NAMES_free(sans);
  }
  const X509_NAME* subject = X509_get_subject_name(cert);
  // DNS names alone do not get past this point: a certificate needs an e-mail or a subject that
  // has at least one attribute.
  if (emails.empty() && X509_NAME_entry_count(subject) == 0) {
    debugf("User required in cert, none found");
    return false;
  }
  for (const auto& e : emails) {
    auto [name, ok] = lookup(e, nullptr);
    if (ok) {
      debugf("Using email found in cert for auth [" + base::Quote(name) + "]");
      return true;
    }
  }
  for (const auto& d : dnsNames) {
    auto [name, ok] = lookup(d, nullptr);
    if (ok) {
      debugf("Using SAN found in cert for auth [" + base::Quote(name) + "]");
      return true;
    }
  }
  std::string text = certSubjectText(subject);
  // If the subject holds an attribute that has no short name here or is not text, this step is
  // skipped without a debug line and the text candidates below are still tried.
  if (auto dn = ldap::FromCertSubject(subject)) {
    auto [name, ok] = lookup("", &*dn);
    if (ok) {
      debugf("Using DistinguishedNameMatch for auth [" + base::Quote(name) + "]");
      return true;
    }
    debugf("DistinguishedNameMatch could not be used for auth [" + base::Quote(text) + "]");
  }
  std::string dcs = getTLSAuthDCs(subject);
  if (!dcs.empty()) {
    // The domain components follow in encoded order, so DC=com, DC=example with CN=alice is
    // offered as "CN=alice,DC=com,DC=example".
    std::string withDCs = text + "," + dcs;
    auto [name, ok] = lookup(withDCs, nullptr);
    if (ok) {
      debugf("Using RDNSequence for auth [" + base::Quote(name) + "]");
      return true;
    }
    debugf("RDNSequence could not be used for auth [" + base::Quote(withDCs) + "]");
  }
  auto [name, ok] = lookup(text, nullptr);
  if (ok) {
    debugf("Using certificate subject for auth [" + base::Quote(name) + "]");
    return true;
  }
  debugf("User in cert [" + base::Quote(text) + "], not found");
  return false;
}

}  // namespace torvan::broker::server::vuzivo::server
