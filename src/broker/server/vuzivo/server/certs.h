// Identity from a TLS client certificate, and distinguished names: parsing
// DN text, converting a certificate subject and comparing two names.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/types.h>

#include "base/error.h"
#include "base/tls/tls.h"

namespace torvan::broker::server::vuzivo::server {

namespace ldap {

struct AttributeTypeAndValue {
  std::string Type;
  std::string Value;  // unescaped
};

struct RelativeDN {
  std::vector<AttributeTypeAndValue> Attributes;
  // Same attributes in any order.
  bool Equal(const RelativeDN& other) const;
  bool hasAllAttributes(const std::vector<AttributeTypeAndValue>& attrs) const;
};

struct DN {
  std::vector<RelativeDN> RDNs;  // most specific first
  // Same relative names in the same order; types compared without case.
  bool Equal(const DN& other) const;
};

base::Result<DN> ParseDN(std::string_view text);
// One relative name per attribute, last attribute of the subject first.
base::Result<DN> FromCertSubject(const X509_NAME* subject);

}  // namespace ldap

// The subject as RFC 2253 text in the standard attribute order (C, ST, L,
// STREET, POSTALCODE, O, OU, CN, SERIALNUMBER), written last first; other
// attributes (DC, e-mail, ...) are left out.
std::string certSubjectText(const X509_NAME* subject);
// "DC=a,DC=b" of the domain components in encoded order; empty when none.
std::string getTLSAuthDCs(const X509_NAME* subject);

// Given a candidate name (dn null) or a distinguished name (name empty):
// the matched name and whether it matched.
using CertLookup = std::function<std::pair<std::string, bool>(const std::string& name, const ldap::DN* dn)>;

// Offers the certificate's identities in order (e-mails, DNS names, the
// subject as a DN, the subject with domain components, the subject text) to
// the lookup; true on the first match. `state` is null for a non-TLS
// connection; debugf receives the connection's debug lines.
bool checkClientTLSCertSubject(const base::tls::ConnectionState* state,
                               const std::function<void(const std::string&)>& debugf, const CertLookup& lookup);

}  // namespace torvan::broker::server::vuzivo::server
