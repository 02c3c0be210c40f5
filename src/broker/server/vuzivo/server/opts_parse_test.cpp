/*
 * Feeds small configuration texts through processConfigFile and checks both the Options they
 * produce and the exact wording, position and order of the problems reported. The fixture writes a
 * text to a temporary file, processes it into fresh Options and drops the file name from the
 * messages, so a table row needs just a text and its expected errors. Tests of good input read the
 * fields back, while tests of bad input also pin how much of a block survives an error. The
 * unknown-key switch, the account hooks and the HOME variable belong to the whole process, so a
 * change made by one test lasts until something sets them again.
 */
#include "broker/server/vuzivo/server/opts_parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "broker/server/vuzivo/server/accounts.h"
#include "broker/pkg/nkeys/nkeys.h"
#include "broker/server/vuzivo/server/opts_hooks.h"

namespace torvan::broker::server::vuzivo::server {

namespace nkeys = ::torvan::broker::pkg::nkeys;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// gtest builds a new fixture object for each test, so tests share no directory, Options or problem
// lists. Within one test, load() may be called many times, and each call starts over from empty
// results.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six trailing X characters in place with a unique suffix and returns the
    // same buffer. The template must therefore be a writable string that ends in exactly this
    // pattern, and dir_ takes its own copy before tmpl goes away.
    std::string tmpl = (fs::temp_directory_path() / "optsXXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    // The switch is a process-wide setting, not part of Options, so resetting o_ does not touch
    // it. It is put back to false on both sides of a test because the unknown-field expectations
    // depend on it.
    NoErrOnUnknownFields(false);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing, so leftover
    // files cannot fail a test that has already passed.
    fs::remove_all(dir_, ec);
    NoErrOnUnknownFields(false);
  }

  std::string write(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is handed to a reader. Opening it truncates, so a second write under
    // the same name replaces the first.
    std::ofstream(p) << text;
    return p;
  }

  // Processes `text` as a file; errors and warnings are kept without the file name.
  void load(const std::string& text) {
    path_ = write("test.conf", text);
    // Both results are replaced before processing, because the readers add to the lists they are
    // given and leave unset fields alone. Without this, a table loop would see values and errors
    // of the previous row. References into the old o_ do not outlive this line, but shared_ptr
    // copies do.
    o_ = Options{};
    pe_ = processConfigErr{};
    err_ = processConfigFile(o_, path_, pe_);
    // An assertion of this kind leaves load() only, not the test that called it. It covers
    // unreadable files and syntax errors; a bad value does not trip it and has to be looked up in
    // errors().
    ASSERT_FALSE(err_) << err_.Text();
  }
  // Turns "<path_>:1:0: text" into "1:0: text": the extra one in substr drops the colon after the
  // path. A message that names another file, such as an included one, keeps its full prefix. The
  // order of the list is kept, so the comparisons also check the order in which problems were
  // found.
  std::vector<std::string> strip(const errorList& l) const {
    std::vector<std::string> out;
    for (const auto& e : l) {
      std::string s = e->Error();
      if (s.rfind(path_ + ":", 0) == 0) s = s.substr(path_.size() + 1);
      out.push_back(s);
    }
    return out;
  }
  std::vector<std::string> errors() const { return strip(pe_.errors); }
  std::vector<std::string> warnings() const { return strip(pe_.warnings); }

  std::string dir_;
  // Set by load() and read by strip(), so errors() and warnings() fit the latest load() only.
  std::string path_;
  Options o_;
  processConfigErr pe_;
  base::Error err_;
};

// A new random pair is made on every call and just its public half is returned. A test that needs
// the same key in the text and in the expectation must keep the result in a variable.
std::string userKey() { return nkeys::KeyPair::Create(nkeys::PrefixByte::User)->PublicKey(); }
std::string accountKey() { return nkeys::KeyPair::Create(nkeys::PrefixByte::Account)->PublicKey(); }

// Also pins the looser forms of input: an upper-case key (PORT), "net" as another name for the
// host, and sizes with binary suffixes, where 1kb is 1024 and 10MB is 10 * 1024 * 1024.
TEST_F(ConfigFile, TopLevelKeys) {
  load(
      "PORT: 4333\n"
      "server_name: srv\n"
      "net: 10.0.0.1\n"
      "client_advertise: \"me:1\"\n"
      "trace_verbose: true\n"
      "debug: true\n"
      "logtime: false\n"
      "max_connections: 100\n"
      "max_subs: 7\n"
      "max_payload: 2147483647\n"
      "max_control_line: 1kb\n"
      "max_pending: 10MB\n"
      "ping_interval: \"30s\"\n"
      "ping_max: 5\n"
      "write_deadline: \"3s\"\n"
      "lame_duck_duration: \"30s\"\n"
      "http: \"127.0.0.1:8222\"\n"
      "https_port: 8443\n"
      "http_base_path: /mon\n"
      "log_file: /tmp/x.log\n"
      "log_size_limit: 1MB\n"
      "pid_file: /tmp/x.pid\n"
      "ports_file_dir: /tmp\n"
      "prof_port: 6060\n"
      "no_sublist_cache: true\n"
      "no_auth_user: bob\n"
      "connect_error_reports: 10\n"
      "reconnect_error_reports: 2\n"
      "max_traced_msg_len: 64\n");
  EXPECT_THAT(errors(), IsEmpty());
  EXPECT_THAT(warnings(), IsEmpty());
  EXPECT_EQ(o_.ConfigFile, path_);
  EXPECT_EQ(o_.Port, 4333);
  EXPECT_EQ(o_.ServerName, "srv");
  EXPECT_EQ(o_.Host, "10.0.0.1");
  EXPECT_EQ(o_.ClientAdvertise, "me:1");
  // The text has no "trace" key: trace_verbose switches on Trace as well as TraceVerbose, and both
  // are recorded in inConfig below.
  EXPECT_TRUE(o_.Trace);
  EXPECT_TRUE(o_.TraceVerbose);
  EXPECT_TRUE(o_.Debug);
  EXPECT_EQ(o_.inConfig.at("Trace"), true);
  EXPECT_EQ(o_.inConfig.at("TraceVerbose"), true);
  // inConfig tells a boolean that was written as false from one that was not written at all, which
  // the field alone cannot show.
  EXPECT_EQ(o_.inConfig.at("Logtime"), false);
  EXPECT_EQ(o_.MaxConn, 100);
  EXPECT_EQ(o_.MaxSubs, 7);
  // 2147483647 is the largest 32-bit signed value and is still accepted; one more is an error in
  // TopLevelErrors.
  EXPECT_EQ(o_.MaxPayload, 2147483647);
  EXPECT_EQ(o_.MaxControlLine, 1024);
  EXPECT_EQ(o_.MaxPending, 10 * 1024 * 1024);
  EXPECT_EQ(o_.PingInterval, 30s);
  EXPECT_EQ(o_.MaxPingsOut, 5);
  EXPECT_EQ(o_.WriteDeadline, 3s);
  EXPECT_EQ(o_.LameDuckDuration, 30s);
  EXPECT_EQ(o_.HTTPHost, "127.0.0.1");
  EXPECT_EQ(o_.HTTPPort, 8222);
  EXPECT_EQ(o_.HTTPSPort, 8443);
  EXPECT_EQ(o_.HTTPBasePath, "/mon");
  EXPECT_EQ(o_.LogFile, "/tmp/x.log");
  EXPECT_EQ(o_.LogSizeLimit, 1024 * 1024);
  EXPECT_EQ(o_.PidFile, "/tmp/x.pid");
  EXPECT_EQ(o_.PortsFileDir, "/tmp");
  EXPECT_EQ(o_.ProfPort, 6060);
  EXPECT_TRUE(o_.NoSublistCache);
  // Not every boolean is recorded: this one sets its field but leaves no entry in inConfig.
  EXPECT_FALSE(o_.inConfig.contains("NoSublistCache"));
  EXPECT_EQ(o_.NoAuthUser, "bob");
  EXPECT_EQ(o_.ConnectErrorReports, 10);
  EXPECT_EQ(o_.ReconnectErrorReports, 2);
  EXPECT_EQ(o_.MaxTracedMsgLen, 64);
}

// A bare number or ":port" leaves the host empty, and the brackets of an IPv6 address are removed,
// so "[::1]:5" gives host "::1" and port 5. When the text cannot be split or the port is not a
// number, neither half is stored: "h:x" leaves the host empty too. A value of another kind, here a
// boolean, changes nothing and reports nothing.
TEST_F(ConfigFile, ListenForms) {
  struct Case {
    std::string text;
    std::string host;
    int port;
    std::vector<std::string> errs;
  };
  const std::vector<Case> cases = {
      {"listen: \":4444\"", "", 4444, {}},
      {"listen: 4444", "", 4444, {}},
      {"listen: \"[::1]:5\"", "::1", 5, {}},
      {"listen: \"127.0.0.1:5\"", "127.0.0.1", 5, {}},
      {"listen: localhost", "", 0, {"1:0: could not parse address string \"localhost\""}},
      {"listen: \"h:x\"", "", 0, {"1:0: could not parse port \"x\""}},
      {"listen: true", "", 0, {}},
  };
  for (const auto& c : cases) {
    load(c.text);
    EXPECT_EQ(o_.Host, c.host) << c.text;
    EXPECT_EQ(o_.Port, c.port) << c.text;
    EXPECT_EQ(errors(), c.errs) << c.text;
  }
}

TEST_F(ConfigFile, TopLevelErrors) {
  struct Case {
    std::string text;
    std::vector<std::string> errs;
  };
  // Positions are line:column, and columns count from 0 on the first line but from 1 on later
  // ones: a key that opens the file is at 1:0, one that opens the second line at 2:1. Messages
  // repeat the key as the file spells it, hence MAX_CONTROL_LINE in capitals. In the "trusted" row
  // both errors carry column 18, the place of the 3, although "nope" starts at column 11.
  const std::vector<Case> cases = {
      {"port: \"4222\"", {"1:0: expected a value of kind int64, got string"}},
      {"max_payload: 2147483648", {"1:0: max_payload value is too big"}},
      {"MAX_CONTROL_LINE: 3GB", {"1:0: MAX_CONTROL_LINE value is too big"}},
      {"lame_duck_duration: \"29s\"", {"1:0: invalid lame_duck_duration of 29s, minimum is 30 seconds"}},
      {"lame_duck_duration: 60", {"1:0: expected a value of kind string, got int64"}},
      {"lame_duck_duration: \"x\"", {}},  // filled below: the duration parser's text
      {"ping_interval: \"abc\"", {}},
      {"unknown_thing: 1", {"1:0: unknown field \"unknown_thing\""}},
      {"x: 1\nport: $x", {}},  // a key that defines a used variable is not an error
      {"authorization { user: a, token: t }", {"1:0: Cannot have a user/pass and token"}},
      {"authorization { user: a, users: [{user: b}] }", {"1:0: Can not have a single user/pass and a users array"}},
      {"authorization { token: t, users: [{user: b}] }", {"1:0: Can not have a token and a users array"}},
      {"system_account: 5", {"1:0: system account name must be a string"}},
      {"trusted: 5", {"1:0: error parsing trusted: unsupported type int64"}},
      {"trusted: [\"nope\", 3]",
       {"1:18: error parsing trusted: unsupported type in array int64",
        "1:18: trust key \"nope\" required to be a valid public operator nkey"}},
      {"resolver: 5", {"1:0: error parsing operator resolver, wrong type int64"}},
      {"resolver: \"bogus\"", {"1:0: error parsing account resolver, should be MEM or URL(\"url\")"}},
      {"resolver_preload: 5", {"1:0: preload should be a map of account_public_key:account_jwt"}},
      {"resolver_preload: { A: 5 }", {"1:20: preload map value should be a string JWT"}},
      {"operator: [a]", {"1:0: error parsing operators: unsupported type array"}},
  };
  for (const auto& c : cases) {
    load(c.text);
    // The two duration rows have an empty list in the table because part of their message comes
    // from the duration parser. They must be handled before the general comparison, where an empty
    // list means that no error is expected, as in the row with the used variable.
    if (c.text.starts_with("lame_duck_duration: \"x\"")) {
      ASSERT_EQ(errors().size(), 1u);
      EXPECT_THAT(errors()[0], HasSubstr("error parsing lame_duck_duration: "));
      EXPECT_EQ(o_.LameDuckDuration, base::Duration::zero());
      continue;
    }
    if (c.text.starts_with("ping_interval")) {
      ASSERT_EQ(errors().size(), 1u);
      EXPECT_THAT(errors()[0], HasSubstr("error parsing ping_interval: "));
      continue;
    }
    EXPECT_EQ(errors(), c.errs) << c.text;
  }
  load("port: \"4222\"\n");
  // A value that is refused leaves its field at the zero it started with; nothing is stored
  // halfway.
  EXPECT_EQ(o_.Port, 0);
  load("lame_duck_duration: \"29s\"");
  EXPECT_EQ(o_.LameDuckDuration, base::Duration::zero());
  load("authorization { user: a, token: t, timeout: 3 }");
  // The user and token conflict keeps the rest of the block out as well: the timeout of 3 is valid
  // but is not copied to Options.
  EXPECT_EQ(o_.AuthTimeout, 0);
}

TEST_F(ConfigFile, DurationAsNumberIsAWarning) {
  // A plain number is taken as seconds, with a warning. A boolean takes the same path, so it first
  // draws the warning and then an error because it is not a number either. That is why
  // write_deadline appears in both lists.
  load("ping_interval: 10\nwrite_deadline: true");
  EXPECT_EQ(o_.PingInterval, 10s);
  EXPECT_THAT(warnings(), ElementsAre("1:0: invalid use of field \"ping_interval\": ping_interval should be converted to a duration",
                                      "2:1: invalid use of field \"write_deadline\": write_deadline should be converted to a duration"));
  EXPECT_THAT(errors(), ElementsAre("2:1: expected a value of kind int64, got bool"));

  // Seconds that do not fit a duration are an error naming the value.
  for (const char* v : {"9300000000", "-9300000000", "9223372036854775807"}) {
    // Counted in nanoseconds, 9300000000 seconds is 9.3e18, just above the int64 limit of about
    // 9.22e18. The last value is that limit itself: it fits as an integer in the file but not once
    // scaled. The negative value checks the lower end.
    load(std::string("ping_interval: ") + v);
    EXPECT_THAT(errors(), ElementsAre(std::string("1:0: error parsing ping_interval: value ") + v + " is out of range"));
    EXPECT_EQ(o_.PingInterval, base::Duration::zero()) << v;  // as for a bad duration text
  }

  // The function form accepts a file with warnings only.
  std::string p = write("warn.conf", "ping_interval: 10\n");
  // The two forms differ on warnings. The free function returns usable Options when there are no
  // errors, while the member function returns the warnings as its error although the file was
  // accepted, so a caller of the member cannot take a non-empty error as a refusal.
  auto o = ProcessConfigFile(p);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ((*o)->PingInterval, 10s);
  Options m;
  base::Error e = m.ProcessConfigFile(p);
  EXPECT_THAT(e.Text(), HasSubstr("should be converted to a duration\n"));
}

TEST_F(ConfigFile, ProcessConfigFileResults) {
  Options o;
  // An empty path means no configuration file: the call succeeds and leaves the Options as they
  // were, including ConfigFile.
  EXPECT_FALSE(o.ProcessConfigFile(""));
  EXPECT_EQ(o.ConfigFile, "");
  EXPECT_EQ(o.Port, 0);

  auto bad = ProcessConfigFile(write("bad.conf", "port: 1\nfoo: 2\n"));
  ASSERT_FALSE(bad.has_value());
  // The combined text puts each problem on a line of its own with a closing newline, and here the
  // file name is kept.
  EXPECT_EQ(bad.error().Text(), dir_ + "/bad.conf:2:1: unknown field \"foo\"\n");

  auto missing = ProcessConfigFile(dir_ + "/none.conf");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Text(), HasSubstr("no such file or directory"));

  auto syntax = ProcessConfigFile(write("syn.conf", "a: [1 2]\n"));
  ASSERT_FALSE(syntax.has_value());
  EXPECT_THAT(syntax.error().Text(), HasSubstr("Parse error on line 1"));
}

TEST_F(ConfigFile, UnknownKeysSwitch) {
  NoErrOnUnknownFields(true);
  // "foo" on the first line passes silently while "bar" inside the block is still refused. Its
  // column is 11 and not 10, as it is in ClusterErrors, because it stands on the second line,
  // where columns count from 1.
  load("foo: 1\ncluster { bar: 1 }");
  // The switch covers top-level keys only.
  EXPECT_THAT(errors(), ElementsAre("2:11: unknown field \"bar\""));
}

TEST_F(ConfigFile, SystemAccount) {
  // With both keys present, the value of system_account is the one kept.
  load("system: b\nsystem_account: a\n");
  EXPECT_EQ(o_.SystemAccount, "a");
  // The mixed-case spelling is known, so it raises no unknown-field error, but the value is looked
  // up under the exact lower-case key and is not found. Other keys, such as PORT, do not depend on
  // case in this way.
  load("System_Account: a\n");
  EXPECT_EQ(o_.SystemAccount, "");
  EXPECT_THAT(errors(), IsEmpty());
}

TEST_F(ConfigFile, ErrorsNameTheIncludedFile) {
  write("inc.conf", "\n  port: \"x\"\n");
  load("include inc.conf\n");
  ASSERT_EQ(pe_.errors.size(), 1u);
  // The raw message is compared because strip() removes the main file's name only. The leading
  // newline and two spaces in inc.conf place the key at 2:3, counted within the included file and
  // not at the include line.
  EXPECT_EQ(pe_.errors[0]->Error(), dir_ + "/inc.conf:2:3: expected a value of kind int64, got string");
}

TEST_F(ConfigFile, Authorization) {
  std::string nk = userKey();
  // The default permissions come after the users in the text, yet they reach alice and the nkey
  // entry. Defaults therefore have to be applied once the whole block has been read, not while
  // each user is parsed. A subject list may be a single string or an array, and "Deny" shows that
  // case does not matter here.
  load("authorization {\n"
       "  users: [\n"
       "    {user: alice, password: secret}\n"
       "    {nkey: " + nk + "}\n"
       "    {user: carol, permissions: {publish: \"own.>\"}}\n"
       "  ]\n"
       "  permissions: { publish: { allow: [\"a.*\"], Deny: \"a.b\" }, subscribe: [\"x\", \"y\"] }\n"
       "  timeout: 3\n"
       "}\n");
  EXPECT_THAT(errors(), IsEmpty());
  // Entries with an nkey go to a list of their own, so the three entries split into two users and
  // one nkey, and carol has index 1.
  ASSERT_EQ(o_.Users.size(), 2u);
  ASSERT_EQ(o_.Nkeys.size(), 1u);
  EXPECT_EQ(o_.AuthTimeout, 3);
  EXPECT_EQ(o_.Users[0]->Username, "alice");
  EXPECT_EQ(o_.Users[0]->Password, "secret");
  EXPECT_EQ(o_.Nkeys[0]->Nkey, nk);
  auto def = o_.Users[0]->Permissions;
  ASSERT_TRUE(def);
  EXPECT_EQ(o_.Nkeys[0]->Permissions, def);  // the block's defaults are one shared record
  EXPECT_EQ(def->Publish->Allow, std::vector<std::string>{"a.*"});
  EXPECT_EQ(def->Publish->Deny, std::vector<std::string>{"a.b"});
  EXPECT_EQ(def->Subscribe->Allow, (std::vector<std::string>{"x", "y"}));
  // Absent and empty lists are different states: Deny has no value here because the text gives
  // none, whereas an empty list would be a value.
  EXPECT_FALSE(def->Subscribe->Deny.has_value());
  // A user's own permissions win.
  EXPECT_EQ(o_.Users[1]->Permissions->Publish->Allow, std::vector<std::string>{"own.>"});
}

TEST_F(ConfigFile, AuthorizationTimeoutKinds) {
  struct Case {
    std::string v;
    double want;
  };
  // Whole and fractional numbers are taken as seconds, but the text "2s" is not read as a
  // duration: it gives 1, not 2.
  for (const auto& c : {Case{"3", 3}, Case{"0.5", 0.5}, Case{"\"2s\"", 1}}) {
    load("authorization { user: a, pass: b, timeout: " + c.v + " }");
    EXPECT_EQ(o_.AuthTimeout, c.want) << c.v;
    EXPECT_EQ(o_.Username, "a");
    EXPECT_EQ(o_.Password, "b");
  }
}

TEST_F(ConfigFile, UsersErrors) {
  std::string nk = userKey();
  struct Case {
    std::string users;
    std::vector<std::string> errs;
    size_t nusers;
  };
  // The text before c.users is 35 characters long, so the list starts at column 35. Bad entries
  // have two outcomes: one without a user or with a bad nkey discards the whole list, including
  // the good "a" before it, while one that is not a map, or that has an unknown field, is reported
  // and the valid user is kept. In the nkey rows the error points at the last key of the entry:
  // with a 56-character key, "user" falls on column 101.
  const std::vector<Case> cases = {
      {"[{user: a}, {pass: x}]", {"1:48: User entry requires a user"}, 0},
      {"[{nkey: " + nk + ", user: a}]", {"1:101: Nkey users do not take usernames or passwords"}, 0},
      {"[{nkey: UBAD, user: a}]", {"1:49: Not a valid public nkey for a user"}, 0},
      {"[\"text\", {user: a}]", {"1:37: Expected user entry to be a map/struct, got text"}, 1},
      {"5", {"1:28: Expected users field to be an array, got 5"}, 0},
      {"[{user: a, what: 1}]", {"1:46: unknown field \"what\""}, 1},
  };
  for (const auto& c : cases) {
    load("authorization { timeout: 1, users: " + c.users + " }");
    EXPECT_EQ(errors(), c.errs) << c.users;
    EXPECT_EQ(o_.Users.size(), c.nusers) << c.users;
  }
}

TEST_F(ConfigFile, Permissions) {
  struct Case {
    std::string perms;
    std::vector<std::string> errs;
  };
  // The permissions value starts at column 47, so its first key is at 48 and a key in a nested
  // publish map at 58. In "a..b q" the second word is a queue name, and the error is still raised
  // because the subject part has an empty token.
  const std::vector<Case> errCases = {
      {"{publish: [\"a\", 5]}", {"1:63: Subject in permissions array cannot be cast to string"}},
      {"{publish: {allow: \"a..b\"}}", {"1:58: subject \"a..b\" is not a valid subject"}},
      {"{subscribe: {allow: \"a..b q\"}}", {"1:60: subject \"a..b q\" is not a valid subject"}},
      {"{subscribe: {deny: \"\"}}", {"1:60: subject \"\" is not a valid subject"}},
      {"{publish: 5}", {"1:48: Expected subject permissions to be a subject, or array of subjects, got int64"}},
      {"{publish: {other: a}}", {"1:58: Unknown field name \"other\" parsing subject permissions, only 'allow' or 'deny' are permitted"}},
      {"{bogus: 1}", {"1:48: Unknown field \"bogus\" parsing permissions"}},
      {"{allow_responses: \"true\"}", {"1:48: error parsing response permissions, expected a boolean or a map"}},
      {"{allow_responses: {ttl: 5}}", {"1:66: error parsing expires, not a duration string"}},
      {"{allow_responses: {ttl: \"x\"}}", {}},
      {"5", {"1:34: Expected permissions to be a map/struct, got 5"}},
  };
  for (const auto& c : errCases) {
    load("authorization { users: [{user: a, permissions: " + c.perms + "}] }");
    if (c.perms.find("\"x\"") != std::string::npos) {
      ASSERT_EQ(errors().size(), 1u);
      EXPECT_THAT(errors()[0], HasSubstr("error parsing expires: "));
      continue;
    }
    EXPECT_EQ(errors(), c.errs) << c.perms;
  }

  // Loads one permissions value for a user and returns that user's record, or null if no user was
  // read. The shared_ptr keeps the record alive when the next load() replaces o_. The check is an
  // EXPECT because an ASSERT cannot be used in a function that returns a value.
  auto permsOf = [&](const std::string& p) {
    load("authorization { users: [{user: a, permissions: " + p + "}] }");
    EXPECT_THAT(errors(), IsEmpty()) << p;
    return o_.Users.empty() ? nullptr : o_.Users[0]->Permissions;
  };
  auto p = permsOf("{allow_responses: true}");
  ASSERT_TRUE(p && p->Response && p->Publish);
  EXPECT_EQ(p->Response->MaxMsgs, 1);
  EXPECT_EQ(p->Response->Expires, 2min);
  // With "true" the defaults are one message within two minutes. Allowing responses without a
  // publish rule also creates a publish permission whose allow list is present but empty.
  EXPECT_EQ(p->Publish->Allow, std::vector<std::string>{});
  EXPECT_FALSE(p->Publish->Deny.has_value());

  // Zero stands for "not given" in both fields, so the defaults of 1 and two minutes come back. A
  // negative count is not replaced, as the -1 below shows. max and max_msgs name the same field,
  // and so do ttl and expires.
  p = permsOf("{allow_responses: {max: 0, ttl: \"0s\"}}");
  EXPECT_EQ(p->Response->MaxMsgs, 1);
  EXPECT_EQ(p->Response->Expires, 2min);
  p = permsOf("{allow_responses: {max_msgs: -1, expires: \"1m30s\"}}");
  EXPECT_EQ(p->Response->MaxMsgs, -1);
  EXPECT_EQ(p->Response->Expires, 90s);
  p = permsOf("{allow_responses: false}");
  EXPECT_FALSE(p->Response);
  // An empty map allows everything: no publish permission at all.
  p = permsOf("{publish: {}}");
  EXPECT_FALSE(p->Publish);
  // "subject queue" entries load; blank and three-word entries are left to the
  // connection, which logs and skips them.
  p = permsOf("{subscribe: {allow: [\"orders workers\", \"a\\tq\", \"x y z\", \"  \"]}}");
  ASSERT_TRUE(p && p->Subscribe && p->Subscribe->Allow);
  EXPECT_EQ(p->Subscribe->Allow->size(), 4u);
  // A later "publish" replaces the empty allow list the response rule made.
  p = permsOf("{allow_responses: true, publish: \"x\"}");
  EXPECT_EQ(p->Publish->Allow, std::vector<std::string>{"x"});
}

TEST_F(ConfigFile, ClusterBlock) {
  // Route texts are trimmed, as the blanks around the first URL show. In this block "import" and
  // "export" fill the fields that "publish" and "subscribe" fill in ClusterErrors.
  load("cluster {\n"
       "  Listen: \":6222\"\n"
       "  advertise: \"me:6222\"\n"
       "  no_advertise: true\n"
       "  connect_retries: 3\n"
       "  routes: [ \" rivu://a:6222 \", \"rivu://u:p@b:6223\" ]\n"
       "  authorization { user: ru, password: rp, timeout: 2 }\n"
       "  permissions { import: \"in.>\", export: [\"out.>\"] }\n"
       "}\n");
  EXPECT_THAT(errors(), IsEmpty());
  // ":6222" leaves the host empty after parsing. The wildcard address is filled in later by
  // setBaselineOptions, so code that runs between the two steps must expect an empty host.
  EXPECT_EQ(o_.Cluster.Host, "");
  EXPECT_EQ(o_.Cluster.Port, 6222);
  EXPECT_EQ(o_.Cluster.Advertise, "me:6222");
  EXPECT_TRUE(o_.Cluster.NoAdvertise);
  EXPECT_EQ(o_.inConfig.at("Cluster.NoAdvertise"), true);
  EXPECT_EQ(o_.Cluster.ConnectRetries, 3);
  ASSERT_EQ(o_.Routes.size(), 2u);
  EXPECT_EQ(o_.Routes[0].String(), "rivu://a:6222");
  EXPECT_EQ(o_.Routes[1].Username, "u");
  EXPECT_EQ(o_.Cluster.Username, "ru");
  EXPECT_EQ(o_.Cluster.AuthTimeout, 2);
  ASSERT_TRUE(o_.Cluster.Permissions);
  EXPECT_EQ(o_.Cluster.Permissions->Import->Allow, std::vector<std::string>{"in.>"});
  EXPECT_EQ(o_.Cluster.Permissions->Export->Allow, std::vector<std::string>{"out.>"});
  setBaselineOptions(o_);
  EXPECT_EQ(o_.Cluster.Host, "0.0.0.0");
}

TEST_F(ConfigFile, ClusterErrors) {
  struct Case {
    std::string block;
    std::vector<std::string> errs;
  };
  // One bad route drops the whole list: a:1 and c:2 are valid, yet Routes stays empty. A failure
  // inside the block also ends its reading, unlike at the top level, where the keys that follow
  // are still read.
  const std::vector<Case> cases = {
      {"cluster: \"x\"", {"1:0: Expected map to define cluster, got string"}},
      {"cluster { routes: [\"rivu://a:1\", \"rivu://b:x\", \"rivu://c:2\"] }",
       {"1:34: error parsing route url [\"rivu://b:x\"]"}},
      {"cluster { permissions { publish: a, allow_responses: true } }",
       {"1:10: Cluster permissions do not support dynamic responses"}},
      {"cluster { authorization { users: [{user: a}] } }", {"1:10: Cluster authorization does not allow multiple users"}},
      {"cluster { what: 1 }", {"1:10: unknown field \"what\""}},
      {"cluster { port: \"1\", host: h }", {"1:10: expected a value of kind int64, got string"}},
      {"cluster { routes: \"rivu://a:1\" }", {"1:10: expected a value of kind array, got string"}},
  };
  for (const auto& c : cases) {
    load(c.block);
    EXPECT_EQ(errors(), c.errs) << c.block;
    EXPECT_TRUE(o_.Routes.empty()) << c.block;
  }
  load("cluster { port: \"1\", host: h }");
  EXPECT_EQ(o_.Cluster.Host, "");  // keys after a failure are not read

  load("cluster { authorization { user: a, permissions { publish: p } } }");
  EXPECT_THAT(warnings(), ElementsAre("1:10: invalid use of field \"authorization\": setting \"permissions\" within "
                                      "cluster authorization block is deprecated"));
  ASSERT_TRUE(o_.Cluster.Permissions);
  EXPECT_EQ(o_.Cluster.Permissions->Import->Allow, std::vector<std::string>{"p"});
  // A permissions key wins whatever its place.
  load("cluster { permissions { publish: own }, authorization { user: a, permissions { publish: p } } }");
  EXPECT_EQ(o_.Cluster.Permissions->Import->Allow, std::vector<std::string>{"own"});
}

TEST_F(ConfigFile, GatewayBlock) {
  load("gateway {\n"
       "  name: A\n"
       "  port: 7222\n"
       "  authorization { user: gu, password: gp, timeout: 3 }\n"
       "  advertise: \"me:7222\"\n"
       "  connect_retries: 2\n"
       "  reject_unknown: true\n"
       "  gateways: [\n"
       "    {name: B, url: \"rivu://b:7222\"}\n"
       "    {name: C, urls: [\"rivu://c1:7222\", \"rivu://c2:7222\"]}\n"
       "  ]\n"
       "}\n");
  EXPECT_THAT(errors(), IsEmpty());
  EXPECT_EQ(o_.Gateway.Name, "A");
  EXPECT_EQ(o_.Gateway.Port, 7222);
  EXPECT_EQ(o_.Gateway.Username, "gu");
  EXPECT_EQ(o_.Gateway.AuthTimeout, 3);
  EXPECT_EQ(o_.Gateway.Advertise, "me:7222");
  EXPECT_EQ(o_.Gateway.ConnectRetries, 2);
  EXPECT_TRUE(o_.Gateway.RejectUnknown);
  // "url" and "urls" fill the same list, with one entry for the single form and one per element
  // for the array.
  ASSERT_EQ(o_.Gateway.Gateways.size(), 2u);
  EXPECT_EQ(o_.Gateway.Gateways[0]->Name, "B");
  EXPECT_EQ(o_.Gateway.Gateways[0]->URLs.size(), 1u);
  EXPECT_EQ(o_.Gateway.Gateways[1]->URLs.size(), 2u);
}

TEST_F(ConfigFile, GatewayErrors) {
  struct Case {
    std::string block;
    std::vector<std::string> errs;
  };
  // The authorization row has an empty users array and is refused all the same: the presence of
  // the key counts, not the number of users in it.
  const std::vector<Case> cases = {
      {"gateway: 5", {"1:0: Expected gateway to be a map, got int64"}},
      {"gateway { gateways: {a: 1}, name: X }", {"1:10: Expected gateways field to be an array, got map"}},
      {"gateway { gateways: [\"x\", {name: B}] }", {"1:22: Expected gateway entry to be a map/struct, got x"}},
      {"gateway { gateways: [{name: B, urls: [\"rivu://b:1\", \"rivu://b:x\"]}] }",
       {"1:53: error parsing gateway url [\"rivu://b:x\"]"}},
      {"gateway { authorization { users: [] } }", {"1:10: Gateway authorization does not allow multiple users"}},
      {"gateway { listen: \"bad\" }", {"1:10: could not parse address string \"bad\""}},
      {"gateway { other: 1 }", {"1:10: unknown field \"other\""}},
  };
  for (const auto& c : cases) {
    load(c.block);
    EXPECT_EQ(errors(), c.errs) << c.block;
  }
  load("gateway { gateways: {a: 1}, name: X }");
  EXPECT_EQ(o_.Gateway.Name, "");  // a gateways error ends the block
  load("gateway { gateways: [\"x\", {name: B}] }");
  // An entry that is not a map is reported and skipped, and the gateway after it is still added.
  EXPECT_EQ(o_.Gateway.Gateways.size(), 1u);
  load("gateway { authorization { token: t } }");
  // A token alone is accepted without an error, but the gateway takes just user name and password
  // from the block, so Username stays empty.
  EXPECT_THAT(errors(), IsEmpty());
  EXPECT_EQ(o_.Gateway.Username, "");
  load("gateway { host: h, listen: 7 }");
  // "listen" writes both host and port, so a bare number after "host: h" resets the host to empty.
  EXPECT_EQ(o_.Gateway.Host, "");
  EXPECT_EQ(o_.Gateway.Port, 7);
}

TEST_F(ConfigFile, LeafNodeBlock) {
  ::setenv("HOME", dir_.c_str(), 1);
  // HOME points at the test directory here, so "~/my.creds" has to expand to a path below dir_.
  // The file is never created: reading the configuration expands the path without opening it.
  load("leafnodes {\n"
       "  listen: \"127.0.0.1:7422\"\n"
       "  authorization { user: lu, password: lp, account: ACC, timeout: 2 }\n"
       "  reconnect: 5\n"
       "  advertise: \"me:7422\"\n"
       "  no_advertise: false\n"
       "  remotes: [\n"
       "    {url: \"rivu://hub\", account: LOCAL, creds: \"~/my.creds\", hub: true, deny_imports: \"a.>\", deny_exports: [\"b\", \"c\"]}\n"
       "    {urls: [\"rivu://x:1\", \"rivu://[::1]\"]}\n"
       "    {url: 5}\n"
       "  ]\n"
       "}\n");
  EXPECT_THAT(errors(), IsEmpty());
  EXPECT_EQ(o_.LeafNode.Host, "127.0.0.1");
  EXPECT_EQ(o_.LeafNode.Port, 7422);
  EXPECT_EQ(o_.LeafNode.Username, "lu");
  EXPECT_EQ(o_.LeafNode.Account, "ACC");
  EXPECT_EQ(o_.LeafNode.AuthTimeout, 2);
  // A bare number is taken as seconds here as well.
  EXPECT_EQ(o_.LeafNode.ReconnectInterval, 5s);
  EXPECT_EQ(o_.LeafNode.Advertise, "me:7422");
  EXPECT_EQ(o_.inConfig.at("LeafNode.NoAdvertise"), false);
  ASSERT_EQ(o_.LeafNode.Remotes.size(), 3u);
  auto& r0 = *o_.LeafNode.Remotes[0];
  EXPECT_EQ(r0.LocalAccount, "LOCAL");
  EXPECT_EQ(r0.Credentials, dir_ + "/my.creds");
  EXPECT_TRUE(r0.Hub);
  EXPECT_EQ(r0.DenyImports, std::vector<std::string>{"a.>"});
  EXPECT_EQ(r0.DenyExports, (std::vector<std::string>{"b", "c"}));
  // A url that is not a string raises no error; the remote is kept with an empty URL list.
  EXPECT_TRUE(o_.LeafNode.Remotes[2]->URLs.empty());
  setBaselineOptions(o_);
  // r0 refers to the remote held by o_, so it shows what setBaselineOptions changed in place. URLs
  // without a port get 7422, "x:1" keeps its own port, and an IPv6 host keeps its brackets so that
  // the port stays separable.
  EXPECT_EQ(r0.URLs[0].Host, "hub:7422");
  EXPECT_EQ(o_.LeafNode.Remotes[1]->URLs[0].Host, "x:1");
  EXPECT_EQ(o_.LeafNode.Remotes[1]->URLs[1].Host, "[::1]:7422");
}

TEST_F(ConfigFile, LeafNodeErrors) {
  struct Case {
    std::string block;
    std::vector<std::string> errs;
  };
  // Users must be unique by name alone: the second "b" is refused even though it names a different
  // account.
  const std::vector<Case> cases = {
      {"leaf: 5", {"1:0: Expected map to define a leafnode, got int64"}},
      {"leaf { authorization { user: a, users: [{user: b}] } }",
       {"1:7: can not have a single user/pass and a users array"}},
      {"leaf { authorization { users: [{user: b}, {user: b, account: X}] } }",
       {"1:7: duplicate user \"b\" detected in leafnode authorization"}},
      {"leaf { remotes: {a: 1} }", {"1:7: Expected remotes field to be an array, got map"}},
      {"leaf { remotes: [5] }", {"1:17: Expected remote leafnode entry to be a map/struct, got 5"}},
      {"leaf { remotes: [{deny_imports: \"a..b\"}] }", {"1:18: subject \"a..b\" is not a valid subject"}},
      {"leaf { port: \"x\", host: h }", {"1:7: expected a value of kind int64, got string"}},
      {"leaf { remotes: [{url: \"rivu://h:x\"}] }", {"1:18: error parsing leafnode url [\"rivu://h:x\"]"}},
  };
  for (const auto& c : cases) {
    load(c.block);
    EXPECT_EQ(errors(), c.errs) << c.block;
  }
  // An entry without a user name is accepted in a leafnode block, whereas the top-level
  // authorization block refuses it.
  load("leaf { authorization { users: [{pass: x}] } }");
  EXPECT_THAT(errors(), IsEmpty());
  ASSERT_EQ(o_.LeafNode.Users.size(), 1u);
  EXPECT_EQ(o_.LeafNode.Users[0]->Username, "");

  const char* home = getenv("HOME");
  // The value is copied because the pointer from getenv may no longer be valid once the
  // environment changes. Afterwards, home is tested for null only, to decide whether there is
  // anything to restore.
  std::string saved = home ? home : "";
  ::unsetenv("HOME");
  load("leaf { remotes: [{creds: \"~/x.creds\"}] }");
  EXPECT_THAT(errors(), ElementsAre("1:18: failed to get home dir, require $HOME"));
  if (home) ::setenv("HOME", saved.c_str(), 1);
}

TEST_F(ConfigFile, AccountsBlock) {
  std::string ak = accountKey();
  std::string nk = userKey();
  load("accounts {\n"
       "  A { nkey: " + ak + ", users: [{user: a1, password: p}, {nkey: " + nk + "}] }\n"
       "  B { users: [{user: b1}] }\n"
       "}\n");
  EXPECT_THAT(errors(), IsEmpty());
  ASSERT_EQ(o_.Accounts.size(), 2u);
  EXPECT_EQ(o_.Accounts[0]->Name, "A");
  EXPECT_EQ(o_.Accounts[0]->Nkey, ak);
  ASSERT_EQ(o_.Users.size(), 2u);
  // The comparison is of pointers: users and nkeys refer to the same Account object that is in the
  // Accounts list, not to a copy with the same name. Users of all accounts end up in one flat list
  // in which a1 comes before b1.
  EXPECT_EQ(o_.Users[0]->Account, o_.Accounts[0]);
  EXPECT_EQ(o_.Users[1]->Account, o_.Accounts[1]);
  ASSERT_EQ(o_.Nkeys.size(), 1u);
  EXPECT_EQ(o_.Nkeys[0]->Account, o_.Accounts[0]);

  // The array form declares accounts by name only, without users or keys.
  load("accounts: [X, Y]");
  ASSERT_EQ(o_.Accounts.size(), 2u);
  EXPECT_EQ(o_.Accounts[1]->Name, "Y");
}

TEST_F(ConfigFile, AccountsErrors) {
  struct Case {
    std::string block;
    std::vector<std::string> errs;
  };
  // User names must be unique across accounts, so "u" in B collides with "u" in A and the error
  // points at B's users key. Service imports must be unique by subject even when they come from
  // different accounts, since B and C both offering "x" is refused. A latency or response
  // directive on a stream is caught whether it stands before or after the stream key.
  const std::vector<Case> cases = {
      {"accounts: [X, X, $G]", {}},
      {"accounts: [X, X, \"$G\"]", {"1:14: Duplicate Account Entry: X", "1:18: \"$G\" is a Reserved Account"}},
      {"accounts { A: 5 }", {"1:11: Expected map entries for accounts"}},
      {"accounts { \"$G\": {} }", {"1:12: \"$G\" is a Reserved Account"}},
      {"accounts { A { nkey: 5 } }", {"1:15: Not a valid public nkey for an account: \"5\""}},
      {"accounts { A { users: [{user: u}] }, B { users: [{user: u}] } }", {"1:41: Duplicate user \"u\" detected"}},
      {"accounts { A { exports: 5 } }", {"1:15: Exports should be an array, got int64"}},
      {"accounts { A { imports: [5] } }", {"1:25: Import Items should be a map with type entry, got int64"}},
      {"accounts { A { exports: [{stream: a, response: single}] } }", {"1:37: Detected response directive on non-service"}},
      {"accounts { A { exports: [{latency: x, stream: a}] } }", {"1:26: Detected latency directive on non-service"}},
      {"accounts { A { exports: [{service: a, response: weird}] } }", {"1:38: Unknown response type: \"weird\""}},
      {"accounts { A { exports: [{service: a, latency: {sampling: 0, subject: x}}] } }",
       {"1:48: bad sampling percentage, should be 1-100"}},
      {"accounts { A { exports: [{service: a, latency: {sampling: 20}}] } }",
       {"1:38: Latency subject required, but missing"}},
      {"accounts { A { imports: [{stream: {account: B}}] } }", {"1:26: Expect an account name and a subject"}},
      {"accounts { A { imports: [{service: {account: B, subject: x}}, {service: {account: C, subject: x}}] } }",
       {"1:97: Duplicate service import subject \"x\", previously used in import for account \"B\", subject \"x\""}},
      {"accounts { A { what: 1 } }", {"1:15: unknown field \"what\""}},
  };
  for (const auto& c : cases) {
    // Rows without expected errors are not loaded. This concerns the first one, where $G without
    // quotes would be a variable reference and not a name; the quoted form is the next row.
    if (c.errs.empty()) continue;
    load(c.block);
    EXPECT_EQ(errors(), c.errs) << c.block;
  }
}

// The second pass hands exports and imports to the account operations.
TEST_F(ConfigFile, AccountsLinking) {
  // The hooks below hold a reference to this local list, so they must be replaced before the test
  // returns. The calls at the end of the test do that.
  std::vector<std::string> calls;
  ConfigHooks h;
  h.AddStreamExport = [&](Account& a, const std::string& s, const AccountList* accs) {
    // A null account list means that the export is open to every account, and is written as
    // "public" to tell it from a list with a size.
    calls.push_back(fmt::format("stream-export {} {} {}", a.Name, s, accs ? std::to_string(accs->size()) : "public"));
    return base::Error{};
  };
  h.AddServiceExportWithResponse = [&](Account& a, const std::string& s, uint8_t rt, const AccountList* accs) {
    calls.push_back(fmt::format("service-export {} {} {} {}", a.Name, s, rt, accs ? std::to_string(accs->size()) : "public"));
    return base::Error{};
  };
  h.TrackServiceExportWithSampling = [&](Account& a, const std::string& s, const std::string& lat, int sampling) {
    calls.push_back(fmt::format("latency {} {} {} {}", a.Name, s, lat, sampling));
    return base::Error{};
  };
  h.AddStreamImportWithClaim = [&](Account& a, const std::shared_ptr<Account>& from, const std::string& s,
                                   const std::string& pre) {
    calls.push_back(fmt::format("stream-import {} {} {} {}", a.Name, from->Name, s, pre));
    // The subject "denied" is the test's own trigger for a refusal, used to check how a hook's
    // error is wrapped into the reported message.
    return s == "denied" ? base::Error::New("stream import not authorized") : base::Error{};
  };
  h.AddServiceImportWithClaim = [&](Account& a, const std::shared_ptr<Account>& from, const std::string& to,
                                    const std::string& s) {
    calls.push_back(fmt::format("service-import {} {} {} {}", a.Name, from->Name, to, s));
    return base::Error{};
  };
  SetConfigHooks(h);

  load("system_account: SYS\n"
       "accounts {\n"
       "  A { imports: [ {stream: {account: B, subject: \"s.>\"}, prefix: p}, {service: {account: B, subject: q}} ] }\n"
       "  B { exports: [ {stream: \"s.>\", accounts: []}, {service: q, response: CHUNKED, accounts: [A, Z],"
       " latency: {sampling: \"50%\", subject: lat}} ] }\n"
       "  SYS {}\n"
       "}\n");
  // The undefined account Z is reported, but the export is still made with the accounts that were
  // found, hence the list size of 1 below. Linking errors carry the position of the "accounts"
  // key, 2:1, not that of the entry concerned.
  EXPECT_THAT(errors(), ElementsAre("2:1: \"Z\" account not defined for service export"));
  // Exports of all accounts are added before any import, so B's exports precede A's imports
  // although A comes first in the text. An import needs the export it refers to, which is what
  // this order provides. An empty accounts list counts as public, "50%" becomes 50, and a service
  // import without a target subject uses its source subject for both, giving "q q".
  EXPECT_THAT(calls, ElementsAre("stream-export B s.> public", "service-export B q 2 1", "latency B q lat 50",
                                 "stream-import A B s.> p", "service-import A B q q"));

  calls.clear();
  load("accounts { A { imports: [ {stream: {account: B, subject: denied}} ] }, B {} }");
  EXPECT_THAT(errors(), ElementsAre("1:0: Error adding stream import \"denied\": stream import not authorized"));

  // Latency needs a system account.
  load("accounts { B { exports: [ {service: q, latency: lat} ] } }");
  EXPECT_THAT(errors(), ElementsAre("1:0: Error adding service latency sampling for \"q\": system account not setup"));

  // An error anywhere before the block skips the linking.
  calls.clear();
  load("port: \"x\"\naccounts { A { exports: [ {stream: s} ] } }");
  EXPECT_EQ(errors().size(), 1u);
  EXPECT_THAT(calls, IsEmpty());
  // Skipping the linking does not undo the first pass: account A has been read and is still
  // listed.
  ASSERT_EQ(o_.Accounts.size(), 1u);
  SetConfigHooks({});

  // Without account operations a link is reported, not dropped.
  load("accounts { A { exports: [ {stream: s} ] } }");
  EXPECT_THAT(errors(), ElementsAre("1:0: Error adding stream export \"s\": account imports and exports are not available"));
  // Puts the real account operations back, as the empty set installed above would make later tests
  // report every link as unavailable.
  SetConfigHooks(AccountConfigHooks());
}

}  // namespace
}  // namespace torvan::broker::server::vuzivo::server
