/*
 * Checks DN parsing and comparison on literal text, then runs the certificate identity search
 * against real certificates. CertFile has the openssl command line tool make a self-signed
 * certificate in a temporary directory, and Users plays the configured names while recording each
 * candidate it is offered. The identity cases compare the offered list and the last debug line, so
 * they pin the order of the candidates as well as the result.
 */
#include "broker/server/vuzivo/server/certs.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

namespace srv = torvan::broker::server::vuzivo::server;
namespace ldap = srv::ldap;
namespace fs = std::filesystem;

TEST(ParseDN, Table) {
  struct Case {
    std::string in;
    std::vector<std::vector<std::pair<std::string, std::string>>> want;
    // The exact error text expected; empty means that the parse must succeed and is then compared
    // with want.
    std::string err;
  } cases[] = {
      {"CN=alice, OU=dev ,O=org", {{{"CN", "alice"}}, {{"OU", "dev"}}, {{"O", "org"}}}, ""},
      {"CN=a b  c", {{{"CN", "a b  c"}}}, ""},
      {"CN=x\\,y", {{{"CN", "x,y"}}}, ""},
      {"CN=\\41b", {{{"CN", "Ab"}}}, ""},
      {"CN=a+O=b,C=US", {{{"CN", "a"}, {"O", "b"}}, {{"C", "US"}}}, ""},
      {"CN=a\\4", {}, "got corrupted escaped character"},
      {"CN=a\\zz", {}, "failed to decode escaped character: encoding/hex: invalid byte: U+007A \"z\""},
      {"alice", {}, "DN ended with incomplete type, value pair"},
      {"=alice", {}, "DN ended with incomplete type, value pair"},
      {"CN=#04", {}, "unsupported BER encoding"},
      {",CN=a", {}, "incomplete type, value pair"},
      {"CN=", {}, ""},  // last attribute lost: no relative names
  };
  for (auto& c : cases) {
    auto dn = ldap::ParseDN(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(dn) << c.in;
      EXPECT_EQ(dn.error().Text(), c.err) << c.in;
      // After an expected error there is no DN to compare, so want is left empty in those rows.
      continue;
    }
    ASSERT_TRUE(dn) << c.in << ": " << dn.error().Text();
    ASSERT_EQ(dn->RDNs.size(), c.want.size()) << c.in;
    for (size_t i = 0; i < c.want.size(); i++) {
      ASSERT_EQ(dn->RDNs[i].Attributes.size(), c.want[i].size()) << c.in;
      for (size_t j = 0; j < c.want[i].size(); j++) {
        EXPECT_EQ(dn->RDNs[i].Attributes[j].Type, c.want[i][j].first) << c.in;
        EXPECT_EQ(dn->RDNs[i].Attributes[j].Value, c.want[i][j].second) << c.in;
      }
    }
  }
}

TEST(ParseDN, Equality) {
  // Both results are dereferenced without a check, so the texts given to eq must be ones that
  // parse.
  auto eq = [](const char* a, const char* b) { return ldap::ParseDN(a)->Equal(*ldap::ParseDN(b)); };
  EXPECT_TRUE(eq("cn=alice,o=Org", "CN=alice,O=Org"));    // types ignore case
  EXPECT_FALSE(eq("CN=Alice,O=Org", "CN=alice,O=Org"));   // values do not
  EXPECT_FALSE(eq("O=Org,CN=alice", "CN=alice,O=Org"));   // order of relative names matters
  EXPECT_TRUE(eq("CN=a+O=b", "O=b+CN=a"));                // order inside one does not
  EXPECT_FALSE(eq("CN=a", "CN=a,O=b"));
}

namespace {

// Owns the temporary directory and the certificate for the length of one case; the destructor
// releases both. Making one needs openssl on the PATH and a writable /tmp.
struct CertFile {
  fs::path dir;
  X509* cert = nullptr;
  CertFile(const std::string& subj, const std::string& san) {
    // mkdtemp writes the chosen name over the X's, so this has to be a modifiable array and not a
    // pointer to a literal.
    char t[] = "/tmp/certtestXXXXXX";
    dir = mkdtemp(t);
    // Subject and alternative names go inside single quotes in a shell command, so the test
    // strings must not contain a single quote. The key is written without a passphrase, which
    // keeps the command from prompting.
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '" +
                      subj + "'" + (san.empty() ? "" : " -addext 'subjectAltName=" + san + "'") + " -keyout " +
                      (dir / "k.pem").string() + " -out " + (dir / "c.pem").string() + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    FILE* f = fopen((dir / "c.pem").c_str(), "r");
    cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
  }
  ~CertFile() {
    X509_free(cert);
    fs::remove_all(dir);
  }
  torvan::base::tls::ConnectionState state() const {
    torvan::base::tls::ConnectionState st;
    st.HandshakeComplete = true;
    // The state releases its certificate with X509_free and so does this object's destructor; the
    // extra reference makes both releases valid.
    X509_up_ref(cert);
    st.PeerCertificates.push_back(torvan::base::tls::X509Ref(cert, X509_free));
    return st;
  }
};

// A lookup over configured user names, as client authentication does it.
struct Users {
  std::vector<std::string> names;
  // One entry per lookup in the order made, with "<dn>" standing for a lookup by distinguished
  // name.
  std::vector<std::string> offered;
  srv::CertLookup fn() {
    // The closure points back at this object, which must outlive it. A temporary Users is enough
    // when the closure is used within the same expression.
    return [this](const std::string& name, const ldap::DN* dn) -> std::pair<std::string, bool> {
      if (dn) {
        offered.push_back("<dn>");
        for (auto& n : names) {
          auto p = ldap::ParseDN(n);
          // A configured name that does not parse as a DN is skipped here and can still match as
          // plain text.
          if (p && p->Equal(*dn)) return {n, true};
        }
        return {"", false};
      }
      offered.push_back(name);
      for (auto& n : names)
        if (n == name) return {n, true};
      return {"", false};
    };
  }
};

}  // namespace

TEST(CertIdentity, CandidatesInOrder) {
  std::vector<std::string> logs;
  // The log lines of all cases collect in one vector, which is why the cases look at the last
  // line.
  auto debugf = [&](const std::string& s) { logs.push_back(s); };

  {  // e-mails first, then DNS names: only the DNS name is configured.
    CertFile c("/CN=svc", "email:a@example.com,email:b@example.com,DNS:svc.example");
    Users u{{"svc.example"}, {}};
    auto st = c.state();
    EXPECT_TRUE(srv::checkClientTLSCertSubject(&st, debugf, u.fn()));
    // No "<dn>" follows the DNS name: the search ended there although the certificate has a
    // subject too.
    EXPECT_EQ(u.offered, (std::vector<std::string>{"a@example.com", "b@example.com", "svc.example"}));
    EXPECT_EQ(logs.back(), "Using SAN found in cert for auth [\"svc.example\"]");
  }
  {  // DNS names but no subject and no e-mail: refused.
    CertFile c("/", "DNS:only.example");
    Users u{{"only.example"}, {}};
    auto st = c.state();
    EXPECT_FALSE(srv::checkClientTLSCertSubject(&st, debugf, u.fn()));
    EXPECT_EQ(logs.back(), "User required in cert, none found");
  }
  {  // Distinguished-name match, whatever the spelling of the configured name.
    CertFile c("/C=US/O=Acme/CN=alice", "");
    EXPECT_EQ(srv::certSubjectText(X509_get_subject_name(c.cert)), "CN=alice,O=Acme,C=US");
    // Lower-case types and the spaces after the commas differ from the certificate's text, so only
    // a comparison of parsed names can match this one.
    Users u{{"cn=alice, o=Acme, c=US"}, {}};
    auto st = c.state();
    EXPECT_TRUE(srv::checkClientTLSCertSubject(&st, debugf, u.fn()));
    EXPECT_EQ(logs.back(), "Using DistinguishedNameMatch for auth [\"cn=alice, o=Acme, c=US\"]");
  }
  {  // Domain components: dropped from the subject text, offered with it in step 9.
    CertFile c("/DC=com/DC=example/CN=alice", "");
    EXPECT_EQ(srv::certSubjectText(X509_get_subject_name(c.cert)), "CN=alice");
    EXPECT_EQ(srv::getTLSAuthDCs(X509_get_subject_name(c.cert)), "DC=com,DC=example");
    // The DN step runs first and fails: the certificate reversed reads CN, DC=example, DC=com,
    // whereas this name has DC=com before DC=example. The match then comes from the text with the
    // components appended in encoded order.
    Users u{{"CN=alice,DC=com,DC=example"}, {}};
    auto st = c.state();
    EXPECT_TRUE(srv::checkClientTLSCertSubject(&st, debugf, u.fn()));
    EXPECT_EQ(logs.back(), "Using RDNSequence for auth [\"CN=alice,DC=com,DC=example\"]");
  }
  {  // An attribute outside the table skips the DN step; the plain subject still matches.
    CertFile c("/CN=bob/emailAddress=bob@example.com", "");
    Users u{{"CN=bob"}, {}};
    auto st = c.state();
    EXPECT_TRUE(srv::checkClientTLSCertSubject(&st, debugf, u.fn()));
    // One lookup only: no DN was offered, and without domain components there is no combined text
    // either.
    EXPECT_EQ(u.offered, (std::vector<std::string>{"CN=bob"}));
    EXPECT_EQ(logs.back(), "Using certificate subject for auth [\"CN=bob\"]");
  }
  {  // Nothing matches; escaped characters in the subject text.
    // openssl reads the backslash as an escape, so the organization is "A, B". The subject text
    // escapes the comma again, and quoting for the log doubles that backslash.
    CertFile c("/O=A\\, B/CN=carol", "");
    Users u{{"someone"}, {}};
    auto st = c.state();
    EXPECT_FALSE(srv::checkClientTLSCertSubject(&st, debugf, u.fn()));
    EXPECT_EQ(logs.back(), "User in cert [\"CN=carol,O=A\\\\, B\"], not found");
  }
  // Not TLS, or no certificate.
  EXPECT_FALSE(srv::checkClientTLSCertSubject(nullptr, debugf, Users{}.fn()));
  EXPECT_EQ(logs.back(), "User required in cert, no TLS connection state");
  // Unlike the null state above this is a TLS connection, but its peer sent no certificate.
  torvan::base::tls::ConnectionState empty;
  EXPECT_FALSE(srv::checkClientTLSCertSubject(&empty, debugf, Users{}.fn()));
  EXPECT_EQ(logs.back(), "User required in cert, no peer certificates found");
}
