// Exports and imports of accounts, service replies, response maps and their
// pruning, and latency reports, on account records and unstarted servers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/go.h"
#include "base/sync.h"
#include "base/timer.h"
#include "broker/server/vuzivo/server/accounts.h"
#include "broker/server/vuzivo/server/latency.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/server.h"
#include "server_test_util.h"

namespace srv = torvan::broker::server::vuzivo::server;
namespace base = torvan::base;
using namespace std::chrono_literals;
using json = nlohmann::json;
using srvtest::waitUntil;

namespace {

// Gives each account its own subject index, because the response map code matches reply subjects
// against sl and the pruning pass drops nothing when sl is null. These accounts are not registered
// with a server.
std::shared_ptr<srv::Account> acct(const std::string& name) {
  auto a = srv::NewAccount(name);
  a->sl = srv::NewSublistWithCache();
  return a;
}

// Success is the empty string, so the case tables can hold expected errors and expected success in
// one column.
std::string errText(const base::Error& e) { return e ? e.Text() : ""; }

TEST(Exports, StreamImportAuthorization) {
  auto pub = acct("PUB"), importer = acct("I"), other = acct("O");
  // The approval argument has three forms: a null pointer makes the export public, an empty list
  // demands an activation token, and a filled list admits the accounts it holds.
  srv::AccountList none, onlyI{importer};
  ASSERT_FALSE(pub->AddStreamExport("public", nullptr));
  ASSERT_FALSE(pub->AddStreamExport("token", &none));
  ASSERT_FALSE(pub->AddStreamExport("listed", &onlyI));
  ASSERT_FALSE(pub->AddStreamExport("foo.*", nullptr));
  // An import must be fully covered by an export. "foo.*" covers foo.bar and foo.* itself, but not
  // foo.>, which also matches longer subjects, nor foo, which is one token short.
  struct Case {
    std::shared_ptr<srv::Account> who;
    std::string subject;
    std::string err;
  } cases[] = {
      {importer, "public", ""},
      {other, "public", ""},
      // No activation can be presented before operator mode.
      {importer, "token", "stream import not authorized"},
      {importer, "listed", ""},
      {other, "listed", "stream import not authorized"},
      {importer, "foo.bar", ""},
      {importer, "foo.*", ""},
      {importer, "foo.>", "stream import not authorized"},
      {importer, "foo", "stream import not authorized"},
      {importer, "nothing", "stream import not authorized"},
  };
  for (auto& c : cases) EXPECT_EQ(errText(c.who->AddStreamImport(pub, c.subject, "")), c.err) << c.subject;
  // Relies on the loop above: its first case already gave this importer the "public" import, so
  // the repeat is refused.
  EXPECT_EQ(errText(importer->AddStreamImport(pub, "public", "")), "stream import already exists");
  EXPECT_EQ(errText(importer->AddStreamImport(nullptr, "public", "")), "account missing");
}

TEST(Exports, StreamImportPrefixes) {
  auto e = acct("E");
  // Exporting ">" covers any subject, so the prefix alone decides each result.
  ASSERT_FALSE(e->AddStreamExport(">", nullptr));
  // A non-empty prefix is stored with one closing dot, added if absent. In "bar*" the star is part
  // of a longer token and so no wildcard, while "bar.*" has it as a token of its own and is
  // refused.
  struct Case {
    std::string prefix, stored, err;
  } cases[] = {
      {"bar", "bar.", ""},
      {"bar.", "bar.", ""},
      {"bar*", "bar*.", ""},
      {"", "", ""},
      {"bar.*", "", "stream import prefix can not contain wildcard tokens"},
      {">.x", "", "stream import prefix can not contain wildcard tokens"},
      {">", "", "stream import prefix can not contain wildcard tokens"},
      {"a b", "", "sublist: invalid subject"},
      {"a\r\n", "", "sublist: invalid subject"},
  };
  int n = 0;
  for (auto& c : cases) {
    // A fresh importer for each case keeps earlier imports out of the sizes checked below.
    auto i = acct("I" + std::to_string(n++));
    EXPECT_EQ(errText(i->AddStreamImport(e, "s", c.prefix)), c.err) << c.prefix;
    if (c.err.empty()) {
      ASSERT_EQ(i->imports.streams.size(), 1u);
      EXPECT_EQ(i->imports.streams[0]->prefix, c.stored);
    } else {
      // A refused import must leave no partial record behind.
      EXPECT_TRUE(i->imports.streams.empty());
    }
  }
}

TEST(Exports, ServiceImports) {
  auto e = acct("E"), a = acct("A"), c = acct("C");
  // Sampling 50 percent, results to "lat". The record is shared by pointer, which lets the test
  // check identity further down.
  auto lat = std::make_shared<srv::serviceLatency>(srv::serviceLatency{50, "lat"});
  ASSERT_FALSE(e->AddServiceExportWithResponse("svc.>", srv::ServiceRespType::Chunked, nullptr));
  e->exports.services["svc.>"]->latency = lat;
  ASSERT_FALSE(e->AddServiceExport("time", nullptr));
  ASSERT_FALSE(c->AddServiceExport("time", nullptr));

  // A wildcard export lends its response type and latency to the import.
  ASSERT_FALSE(a->AddServiceImport(e, "svc.time", ""));
  // An empty target subject falls back to the import's own subject, so the import maps svc.time to
  // svc.time.
  auto si = a->imports.services.at("svc.time");
  EXPECT_EQ(si->to, "svc.time");
  EXPECT_EQ(si->rt, srv::ServiceRespType::Chunked);
  // Compares pointers: the import shares the export's latency record instead of holding one of its
  // own.
  EXPECT_EQ(si->latency, lat);
  EXPECT_TRUE(a->hasSvcImports.load());

  // Here the local subject differs from the exported one: requests on my.time go to time, whose
  // plain export gives the Singleton response type.
  EXPECT_FALSE(a->AddServiceImport(e, "my.time", "time"));
  EXPECT_EQ(a->imports.services.at("my.time")->rt, srv::ServiceRespType::Singleton);
  // The local subject is the key, so a second import under my.time is refused even though it names
  // another exporter. The message describes the import already in place, which is the one from E.
  EXPECT_EQ(errText(a->AddServiceImport(c, "my.time", "time")),
            "duplicate service import subject \"my.time\", previously used in import for account \"E\", subject "
            "\"time\"");
  // Wildcards are refused on either side of a service import, first in the local subject and then
  // in the target.
  EXPECT_EQ(errText(a->AddServiceImport(e, "my.*", "time")), "sublist: invalid subject");
  EXPECT_EQ(errText(a->AddServiceImport(e, "x", "svc.*")), "sublist: invalid subject");
  EXPECT_EQ(errText(a->AddServiceImport(e, "x", "other")), "service import not authorized");
  EXPECT_EQ(errText(a->AddServiceImport(acct("EMPTY"), "x", "")), "service import not authorized");
  EXPECT_EQ(errText(a->AddServiceImport(nullptr, "x", "")), "account missing");
  // The two successful imports are svc.time and my.time; the refused ones added nothing.
  EXPECT_EQ(a->NumServiceImports(), 2);

  // A later Singleton leaves an earlier non-Singleton type.
  ASSERT_FALSE(e->AddServiceExport("svc.>", nullptr));
  EXPECT_EQ(e->exports.services.at("svc.>")->respType, srv::ServiceRespType::Chunked);

  // "svc.>" needs at least one token after svc, so svc.a is covered and svc alone is not.
  EXPECT_TRUE(e->IsExportService("svc.a"));
  EXPECT_FALSE(e->IsExportService("svc"));
}

TEST(Exports, Equality) {
  auto x = acct("X");
  // Builds a new account for each variant, so equal results must come from the contents of the
  // exports and not from shared export records.
  auto mk = [&](std::function<void(srv::Account&)> f) {
    auto a = acct("T");
    f(*a);
    return a;
  };
  // Reference set: one public service, one service limited to X, and one public stream. The
  // variants below change one aspect of it at a time.
  auto base = [&](srv::Account& a) {
    srv::AccountList l{x};
    (void)a.AddServiceExport("pub", nullptr);
    (void)a.AddServiceExport("listed", &l);
    (void)a.AddStreamExport("s", nullptr);
  };
  auto ref = mk(base);
  struct Case {
    const char* name;
    std::function<void(srv::Account&)> f;
    bool streamsEqual, servicesEqual;
  } cases[] = {
      {"same", base, true, true},
      {"extra key", [&](srv::Account& a) { base(a); (void)a.AddServiceExport("more", nullptr); }, true, false},
      {"public against token", [&](srv::Account& a) {
         // The empty list turns "pub" from public into token-only; its key stays the same, so
         // comparing keys would not notice the change.
         srv::AccountList none, l{x};
         (void)a.AddServiceExport("pub", &none);
         (void)a.AddServiceExport("listed", &l);
         (void)a.AddStreamExport("s", nullptr);
       }, true, false},
      {"response type", [&](srv::Account& a) {
         // Exporting "pub" a second time changes its response type from the default to Stream,
         // leaving the key and the approvals as they were.
         base(a);
         (void)a.AddServiceExportWithResponse("pub", srv::ServiceRespType::Stream, nullptr);
       }, true, false},
      {"other approved", [&](srv::Account& a) {
         // This approved account is also named X but is a different object from x, so an equal
         // name is not enough for equal approvals.
         srv::AccountList l{acct("X")};
         (void)a.AddServiceExport("pub", nullptr);
         (void)a.AddServiceExport("listed", &l);
         (void)a.AddStreamExport("s", nullptr);
       }, true, false},
      {"stream missing", [&](srv::Account& a) {
         // Leaves out the stream export alone, which must affect the stream comparison and not the
         // service one.
         srv::AccountList l{x};
         (void)a.AddServiceExport("pub", nullptr);
         (void)a.AddServiceExport("listed", &l);
       }, false, true},
  };
  for (auto& c : cases) {
    auto other = mk(c.f);
    EXPECT_EQ(ref->checkStreamExportsEqual(*other), c.streamsEqual) << c.name;
    EXPECT_EQ(ref->checkServiceExportsEqual(*other), c.servicesEqual) << c.name;
  }
  // Two accounts without exports count as equal.
  EXPECT_TRUE(acct("A")->checkServiceExportsEqual(*acct("B")));
}

// Configured accounts that export to and import from each other point at the
// registered copies once the server is made; an approved name that is not
// configured keeps its key without an account.
TEST(Exports, ConfiguredAccountsRelinked) {
  auto o = std::make_shared<srv::Options>();
  o->NoSigs = true;
  auto a = srv::NewAccount("A"), b = srv::NewAccount("B"), ghost = srv::NewAccount("GHOST");
  // GHOST is approved here but left out of o->Accounts below, which produces the approved key
  // without an account.
  srv::AccountList l{b, ghost};
  ASSERT_FALSE(a->AddStreamExport("a.s", &l));
  ASSERT_FALSE(a->AddServiceExport("a.svc", nullptr));  // public: no record
  ASSERT_FALSE(b->AddServiceExport("b.svc", nullptr));
  ASSERT_FALSE(b->AddStreamImport(a, "a.s", "in"));
  ASSERT_FALSE(a->AddServiceImport(b, "b.svc", ""));
  o->Accounts = {a, b};
  auto s = srv::NewServer(o);
  ASSERT_TRUE(s) << s.error().Text();
  auto ra = (*s)->accounts.Load("A"), rb = (*s)->accounts.Load("B");
  ASSERT_TRUE(ra && rb);
  // The server registers a copy, so the configured pointer a must not be used to look at the
  // server's state.
  EXPECT_NE(ra, a);
  EXPECT_EQ(rb->imports.streams.at(0)->acc, ra);
  EXPECT_EQ(rb->imports.streams.at(0)->prefix, "in.");
  EXPECT_EQ(ra->imports.services.at("b.svc")->acc, rb);
  EXPECT_TRUE(ra->hasSvcImports.load());
  auto approved = ra->exports.streams.at("a.s")->approved;
  EXPECT_EQ(approved->at("B"), rb);
  ASSERT_TRUE(approved->count("GHOST"));
  EXPECT_EQ(approved->at("GHOST"), nullptr);
  ASSERT_TRUE(ra->exports.services.count("a.svc"));
  // A public service export with the default response type is a key with a null record. Code that
  // reads the exports has to test the pointer as well as the key.
  EXPECT_EQ(ra->exports.services.at("a.svc"), nullptr);
  // The copies are records of their own.
  EXPECT_NE(ra->imports.services.at("b.svc"), a->imports.services.at("b.svc"));
}

// ---------------------------------------------------------------- replies and response maps

TEST(Replies, TokensAndSubjects) {
  // The token has six base-62 digits with the lowest first: 61 is "z", while 62 is 0 + 1 * 62 and
  // gives "01", each padded with zeros. 62 to the sixth power needs a seventh digit, which is cut
  // off, so it wraps to "000000".
  struct Case {
    uint64_t draw;
    std::string token;
  } cases[] = {{0, "000000"}, {61, "z00000"}, {62, "010000"}, {62ull * 62 * 62 * 62 * 62 * 62, "000000"}};
  for (auto& c : cases) {
    std::string t;
    srv::appendReplyToken(t, c.draw);
    EXPECT_EQ(t, c.token) << c.draw;
  }

  auto o = std::make_shared<srv::Options>();
  o->NoSigs = true;
  auto s = srv::NewServer(o);
  ASSERT_TRUE(s);
  // A non-empty result from registerAccount counts as a failure and makes e null, which the
  // assertion below catches. The account is loaded again to get the registered record.
  auto e = (*s)->registerAccount(srv::NewAccount("E")) ? nullptr : (*s)->accounts.Load("E");
  ASSERT_TRUE(e);
  // The first call creates the account's prefix and the second reuses it. The length is 4 for
  // "_R_.", 6 for the prefix token, 1 for the dot and 6 for the reply token, 17 in all.
  std::string r1 = e->newServiceReply(false), r2 = e->newServiceReply(true);
  EXPECT_EQ(r1.size(), 17u);
  EXPECT_TRUE(r1.starts_with("_R_.")) << r1;
  EXPECT_EQ(r1[10], '.');
  // No system account: no tracking suffix.
  EXPECT_EQ(r2.size(), 17u);
  // The first 11 characters are the account's fixed prefix, which one wildcard subscription can
  // cover; the six after it vary from reply to reply.
  EXPECT_EQ(r1.substr(0, 11), r2.substr(0, 11));
  EXPECT_NE(r1, r2);
  EXPECT_EQ(e->siReply, r1.substr(0, 11));

  // An internal sender supplies the server hash that tracked replies carry. Until it is set,
  // asking for tracking has no effect on the reply.
  auto sender = std::make_shared<srv::Server::InternalSender>();
  sender->shash = "hAsh01";
  (*s)->setInternalSender(sender);
  std::string r3 = e->newServiceReply(true);
  // The 17 characters of a plain reply plus a dot, the six-character hash and ".T" make 26.
  EXPECT_EQ(r3.size(), 26u);
  EXPECT_TRUE(r3.ends_with(".hAsh01.T")) << r3;
  EXPECT_EQ(srv::remoteLatencySubjectForResponse(r3), "$SYS.LATENCY.M2.hAsh01");
  // Knowing the hash is not enough: a reply made without tracking keeps the short form.
  EXPECT_EQ(e->newServiceReply(false).size(), 17u);

  // The hash is the token just before a final ".T", whatever precedes it. A one-character token, a
  // missing dot or another ending yields an empty subject.
  struct Sub {
    std::string reply, subject;
  } subs[] = {{"abc.T", "$SYS.LATENCY.M2.abc"}, {"a.T", ""}, {"abcT", ""}, {"x.abc.T", "$SYS.LATENCY.M2.abc"},
              {"abc.X", ""}};
  for (auto& c : subs) EXPECT_EQ(srv::remoteLatencySubjectForResponse(c.reply), c.subject) << c.reply;
}

TEST(Replies, ResponseImportsAndMaps) {
  auto e = acct("E"), a = acct("A");
  // Limits well above what the test adds keep background pruning from starting and changing the
  // counts under test.
  e->maxnae = 100;
  a->maxnrm = 100;
  auto lat = std::make_shared<srv::serviceLatency>(srv::serviceLatency{100, "lat"});
  // The import is stored in the exporter E under the generated reply and leads back to the
  // requester's own inbox. A Singleton expires by itself, so it is timestamped and counted in nae.
  auto single = e->addRespServiceImport(a, "_R_.1", "inbox.1", srv::ServiceRespType::Singleton, lat);
  EXPECT_TRUE(single->ae && single->internal && single->tracking);
  EXPECT_GT(single->ts, 0);
  EXPECT_EQ(e->nae, 1);
  // A Stream import ignores the latency record passed in, takes no timestamp and stays out of nae,
  // since its life depends on the requester's subscription.
  auto stream = e->addRespServiceImport(a, "_R_.2", "inbox.2", srv::ServiceRespType::Stream, lat);
  EXPECT_FALSE(stream->ae || stream->tracking || stream->latency);
  EXPECT_EQ(stream->ts, 0);
  EXPECT_EQ(e->nae, 1);
  // Removal must lower nae along with the map entry, or pruning would start too early. An unknown
  // reply is ignored.
  e->removeServiceImport("_R_.1");
  e->removeServiceImport("nothing");
  EXPECT_EQ(e->nae, 0);
  EXPECT_EQ(e->NumServiceImports(), 1);

  // The map keeps its entries while the requester listens on its reply.
  a->imports.services["svc"] = std::make_shared<srv::ServiceImport>();
  // checkForRespEntry returns at once when the requester has no service imports, hence the
  // placeholder entry above. The map leads from the requester's inbox to the exporter and the
  // reply it holds.
  a->addRespMapEntry(e, "inbox.2", "_R_.2");
  auto sub = std::make_shared<srv::Subscription>();
  sub->subject = "inbox.*";
  sub->sid = "1";
  ASSERT_FALSE(a->sl->Insert(sub));
  a->checkForRespEntry("inbox.2");
  EXPECT_EQ(e->NumServiceImports(), 1);
  a->sl->Remove(sub);
  // With the subscription gone, inbox.2 matches nothing, so the map entry goes and the exporter's
  // import is removed with it.
  a->checkForRespEntry("inbox.2");
  EXPECT_EQ(e->NumServiceImports(), 0);
  EXPECT_TRUE(a->respMap->empty());
}

TEST(Replies, PruningAutoExpiring) {
  auto e = acct("E"), a = acct("A");
  e->maxnae = 2;
  // A long time to live keeps age out of the first pass, so the imports above the limit are what
  // it removes.
  e->maxaettl = 1h;
  for (int i = 1; i <= 2; ++i) e->addRespServiceImport(a, "_R_." + std::to_string(i), "r", srv::ServiceRespType::Singleton, nullptr);
  EXPECT_EQ(e->NumServiceImports(), 2);
  // The third unanswered request starts one pass, which drops the oldest.
  e->addRespServiceImport(a, "_R_.3", "r", srv::ServiceRespType::Singleton, nullptr);
  // pruning is set under the lock before addRespServiceImport returns, so this wait cannot succeed
  // before the background pass has run.
  ASSERT_TRUE(waitUntil([&] {
    std::shared_lock g(e->mu);
    return !e->pruning;
  }));
  EXPECT_EQ(e->NumServiceImports(), 2);
  EXPECT_FALSE(e->imports.services.count("_R_.1"));
  EXPECT_EQ(e->nae, 2);

  // Imports past their time to live go first, however young the others.
  {
    std::unique_lock g(e->mu);
    // Ageing _R_.3 by two hours puts it past the one-hour limit and ahead of _R_.2 in the pass.
    // Once it is gone the count is back at 2 and nothing else is dropped.
    e->imports.services.at("_R_.3")->mts -= 2h;
  }
  e->addRespServiceImport(a, "_R_.4", "r", srv::ServiceRespType::Singleton, nullptr);
  ASSERT_TRUE(waitUntil([&] {
    std::shared_lock g(e->mu);
    return !e->pruning;
  }));
  EXPECT_EQ(e->NumServiceImports(), 2);
  EXPECT_FALSE(e->imports.services.count("_R_.3"));
  EXPECT_TRUE(e->imports.services.count("_R_.2") && e->imports.services.count("_R_.4"));

  // A count above what is held is corrected first, so young imports stay.
  e->maxnae = 3;
  {
    std::unique_lock g(e->mu);
    // Two imports are held, so the pass lowers 40 to 2, which is under the limit of 3.
    // Uncorrected, the excess of 37 would be capped at one less than the two held, and _R_.2 would
    // be lost.
    e->nae = 40;
    e->pruning = true;
  }
  // Runs on this thread, so no wait is needed, but the lock above must be released first because
  // the pass takes it itself. The flag set by hand shows that the pass clears it.
  e->pruneAutoExpireResponseMaps();
  EXPECT_EQ(e->nae, 2);
  EXPECT_EQ(e->NumServiceImports(), 2);
  EXPECT_FALSE(e->pruning);
}

TEST(Replies, PruningResponseMap) {
  auto e = acct("E"), a = acct("A");
  // With a limit of 1, the second map entry already starts a pass.
  a->maxnrm = 1;
  auto listen = [&](const std::string& subj) {
    auto sub = std::make_shared<srv::Subscription>();
    sub->subject = subj;
    sub->sid = subj;
    // A fatal assertion inside the lambda leaves the lambda, not the whole test.
    ASSERT_FALSE(a->sl->Insert(sub));
  };
  listen("inbox.1");
  listen("inbox.2");
  for (int i = 1; i <= 3; ++i) {
    // The import is added before its map entry, since a pass started by the entry may remove the
    // import at once. The scan and the reset of rmPruning share one lock, so the third entry is
    // either seen by a waiting pass or starts its own.
    e->addRespServiceImport(a, "_R_." + std::to_string(i), "inbox." + std::to_string(i), srv::ServiceRespType::Stream,
                            nullptr);
    a->addRespMapEntry(e, "inbox." + std::to_string(i), "_R_." + std::to_string(i));
  }
  // The pass drops the map's entries under the account's lock, then the
  // exporter's imports: wait for both.
  ASSERT_TRUE(waitUntil([&] {
    {
      std::shared_lock g(a->mu);
      // Two entries remain although the limit is 1: the limit starts a pass but does not force out
      // entries whose requester still listens.
      if (a->rmPruning || a->respMap->size() != 2) return false;
    }
    return e->NumServiceImports() == 2;
  }));
  // Every requester that still listens keeps its entries.
  EXPECT_TRUE(a->respMap->count("inbox.1") && a->respMap->count("inbox.2"));
  EXPECT_EQ(e->NumServiceImports(), 2);
  EXPECT_FALSE(e->imports.services.count("_R_.3"));
}

// ---------------------------------------------------------------- latency

TEST(Latency, Sampling) {
  srv::serviceLatency none{0, "x"}, all{100, "x"}, one{1, "x"};
  EXPECT_FALSE(srv::shouldSample(nullptr));
  EXPECT_FALSE(srv::shouldSample(&none));
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(srv::shouldSample(&all));
  // 1 % measures one request in 100, not two: the draw must be below the
  // sampling.
  EXPECT_TRUE(srv::sampleDrawMeasures(0, 1));
  EXPECT_FALSE(srv::sampleDrawMeasures(1, 1));
  int n = 0;
  for (int i = 0; i < 100000; ++i) n += srv::shouldSample(&one);
  // The expected count is 1000 with a standard deviation of about 31, so the bounds lie almost
  // five deviations away. Measuring two in 100 would give about 2000.
  EXPECT_GT(n, 850);
  EXPECT_LT(n, 1150);
}

TEST(Latency, ReportJSON) {
  srv::ServiceLatency l;
  l.RequestStart = base::WallTime(std::chrono::duration_cast<base::WallClock::duration>(
      std::chrono::seconds(1700000000) + std::chrono::nanoseconds(120000000)));
  l.SvcLatency = 5ns;
  // The order is requestor, responder, system. Distinct values make swapped keys show up in the
  // checks below.
  l.RIVU = {1ns, 2ns, 3ns};
  l.TotalLatency = 11ns;
  std::string j = l.ToJSON();
  EXPECT_EQ(j.find("\"app\""), std::string::npos) << j;
  // Key order is checked on the text itself, because the parsed json object sorts its keys. The
  // quotes keep a key from matching inside a longer word.
  auto pos = [&](const char* k) { return j.find(std::string("\"") + k + "\""); };
  EXPECT_LT(pos("start"), pos("svc"));
  EXPECT_LT(pos("svc"), pos("rivu"));
  EXPECT_LT(pos("rivu"), pos("total"));
  auto p = json::parse(j);
  // Durations are written as whole nanoseconds.
  EXPECT_EQ(p["svc"], 5);
  EXPECT_EQ(p["rivu"]["req"], 1);
  EXPECT_EQ(p["rivu"]["resp"], 2);
  EXPECT_EQ(p["rivu"]["sys"], 3);
  EXPECT_EQ(p["total"], 11);
  std::string start = p["start"];
  EXPECT_NE(start.find(".12"), std::string::npos) << start;
  EXPECT_EQ(start.find(".120"), std::string::npos) << start;  // trailing zeros trimmed
  auto back = srv::ServiceLatency::FromJSON(j);
  ASSERT_TRUE(back);
  // Trimming the zeros must not lose precision: the start time has to survive the round trip
  // exactly.
  EXPECT_EQ(back->RequestStart, l.RequestStart);
  l.AppName = "svc-app";
  EXPECT_EQ(json::parse(l.ToJSON())["app"], "svc-app");
  EXPECT_EQ(json::parse(l.ToJSON()).begin().key(), "app");
}

TEST(Latency, TrackServiceExportErrors) {
  auto o = std::make_shared<srv::Options>();
  o->NoSigs = true;
  auto s = srv::NewServer(o);
  ASSERT_TRUE(s);
  auto a = acct("E");
  ASSERT_FALSE(a->AddServiceExport("svc", nullptr));
  ASSERT_FALSE(a->AddServiceExportWithResponse("stream", srv::ServiceRespType::Stream, nullptr));
  ASSERT_FALSE(a->AddServiceExport("wild.>", nullptr));
  // The results subject must be literal and not covered by the account's own service exports,
  // which rules out svc and, through wild.>, wild.x. The service must be named exactly as
  // exported, so wild.x is missing although wild.> covers it.
  struct Case {
    std::string service, results;
    int sampling;
    std::string err;
  } cases[] = {
      {"svc", "lat", 0, "bad sampling percentage, should be 1-100"},
      {"svc", "lat", 101, "bad sampling percentage, should be 1-100"},
      {"svc", "lat.*", 50, "invalid publish subject"},
      {"svc", "svc", 50, "invalid publish subject"},
      {"svc", "wild.x", 50, "invalid publish subject"},
      {"none", "lat", 50, "service missing"},
      {"wild.x", "lat", 50, "service missing"},
      {"stream", "lat", 50, "bad service response type"},
      {"svc", "lat", 50, ""},
  };
  // The cases share one account, and the valid one comes last so that the earlier ones run while
  // nothing is tracked.
  for (auto& c : cases)
    EXPECT_EQ(errText(a->TrackServiceExportWithSampling(c.service, c.results, c.sampling)), c.err) << c.service;
  EXPECT_TRUE(a->IsExportServiceTracking("svc"));
  EXPECT_FALSE(a->IsExportServiceTracking("wild.x"));

  // On a server without a system account.
  auto e = (*s)->registerAccount(srv::NewAccount("E2")) ? nullptr : (*s)->accounts.Load("E2");
  ASSERT_TRUE(e);
  ASSERT_FALSE(e->AddServiceExport("svc", nullptr));
  EXPECT_EQ(errText(e->TrackServiceExport("svc", "lat")), "system account not setup");
}

// A server whose internal sends are captured.
struct Captured {
  std::shared_ptr<srv::Server> s;
  // Guards sent, which the sender callback appends to.
  base::Mutex mu;
  std::vector<std::pair<std::string, std::string>> sent;

  explicit Captured(const std::string& shash) {
    auto o = std::make_shared<srv::Options>();
    o->NoSigs = true;
    auto r = srv::NewServer(o);
    EXPECT_TRUE(r);
    s = *r;
    auto snd = std::make_shared<srv::Server::InternalSender>();
    snd->shash = shash;
    // The callback keeps a pointer to this object, so a Captured must stay in place while its
    // server can still send.
    snd->send = [this](srv::Account*, const std::string& subj, const std::string& msg) {
      std::lock_guard g(mu);
      sent.emplace_back(subj, msg);
      return base::Error{};
    };
    s->setInternalSender(snd);
  }
  // Returns the record held by the server, which is the one whose calls reach the captured sender.
  std::shared_ptr<srv::Account> add(const std::string& name) {
    s->registerAccount(srv::NewAccount(name));
    return s->accounts.Load(name);
  }
  size_t count() {
    std::lock_guard g(mu);
    return sent.size();
  }
};

TEST(Latency, RemoteHalvesMergeOnce) {
  Captured c("hash01");
  auto e = c.add("E"), a = c.add("A");
  ASSERT_FALSE(e->AddServiceExport("svc", nullptr));
  ASSERT_FALSE(e->TrackServiceExport("svc", "lat"));
  // A ROUTER client as responder stands for a response from another server, whose half of the
  // measurement arrives separately. Neither client has a connection, so the requestor's round trip
  // time is set by hand.
  auto route = std::make_shared<srv::Client>(c.s.get(), nullptr, srv::ROUTER);
  auto requestor = std::make_shared<srv::Client>(c.s.get(), nullptr, srv::CLIENT);
  requestor->rtt = 3ms;

  srv::RemoteLatency m2;
  m2.Account = "E";
  m2.M2.AppName = "remote-app";
  m2.M2.SvcLatency = 2ms;
  m2.M2.RIVU.Responder = 1ms;
  for (int order = 0; order < 3; ++order) {
    std::string reply = e->newServiceReply(true);
    auto lat = e->exports.services.at("svc")->latency;
    auto si = e->addRespServiceImport(a, reply, "inbox", srv::ServiceRespType::Singleton, lat);
    // Backdating the start gives the local interval a floor of 10 ms without sleeping.
    si->mts -= 10ms;
    // Order 0: the response first; 1: the remote half first; 2: the same,
    // its reply as mapped through a gateway.
    m2.ReqId = order == 2 ? "$GR.abcd." + reply : reply;
    size_t before = c.count();
    if (order == 0) {
      // False means the report still waits for the remote half, so the import has to stay in
      // place. The remote update then sends the report and removes the import itself.
      EXPECT_FALSE(e->sendTrackingLatency(si, requestor.get(), route.get()));
      EXPECT_EQ(c.count(), before);
      c.s->remoteLatencyUpdate("", "", m2.ToJSON());
      EXPECT_FALSE(e->imports.services.count(reply));
    } else {
      // The remote half alone is stored on the import and sends nothing. The local half completes
      // the report and returns true, and in this order removing the import is left to the caller.
      c.s->remoteLatencyUpdate("", "", m2.ToJSON());
      EXPECT_EQ(c.count(), before);
      EXPECT_TRUE(e->sendTrackingLatency(si, requestor.get(), route.get()));
      e->removeServiceImport(reply);
    }
    ASSERT_EQ(c.count(), before + 1) << order;
    auto rep = json::parse(c.sent.back().second);
    EXPECT_EQ(c.sent.back().first, "lat");
    EXPECT_EQ(rep["app"], "remote-app");
    EXPECT_EQ(rep["svc"], 2000000);
    EXPECT_EQ(rep["rivu"]["resp"], 1000000);
    EXPECT_EQ(rep["rivu"]["req"], 3000000);
    // At least 10 ms of local interval plus the requestor's 3 ms round trip.
    EXPECT_GE(rep["total"].get<int64_t>(), 13000000) << order;
    // System time: the local service interval less the remote's part.
    EXPECT_GE(rep["rivu"]["sys"].get<int64_t>(), 10000000 - 3000000) << order;
  }
  // A remote half for a reply nobody waits for, or that does not decode.
  c.s->remoteLatencyUpdate("", "", m2.ToJSON());
  c.s->remoteLatencyUpdate("", "", "{");
  // One report for each of the three orders; the two stray updates added none.
  EXPECT_EQ(c.count(), 3u);
}

// Switching tracking on and off reaches the imports of every registered
// account that the export covers.
TEST(Latency, TrackingReachesImports) {
  Captured c("hash01");
  auto e = c.add("E"), a = c.add("A");
  // svc.b is covered by the wildcard alone and svc.a by both exports, so tracking the literal
  // svc.a must reach my.a and leave my.b untouched.
  ASSERT_FALSE(e->AddServiceExport("svc.>", nullptr));
  ASSERT_FALSE(e->AddServiceExport("svc.a", nullptr));
  ASSERT_FALSE(a->AddServiceImport(e, "my.a", "svc.a"));
  ASSERT_FALSE(a->AddServiceImport(e, "my.b", "svc.b"));
  ASSERT_FALSE(e->TrackServiceExportWithSampling("svc.a", "lat", 30));
  auto ia = a->imports.services.at("my.a"), ib = a->imports.services.at("my.b");
  ASSERT_TRUE(ia->latency);
  EXPECT_EQ(ia->latency->sampling, 30);
  EXPECT_EQ(ia->latency->subject, "lat");
  EXPECT_FALSE(ib->latency);
  EXPECT_TRUE(e->IsExportServiceTracking("svc.a"));
  EXPECT_FALSE(e->IsExportServiceTracking("svc.b"));
  // Plants a half-finished measurement, which untracking has to discard together with the latency
  // record.
  ia->m1 = std::make_shared<srv::ServiceLatency>();
  e->UnTrackServiceExport("svc.a");
  EXPECT_FALSE(ia->latency);
  EXPECT_FALSE(ia->m1);
  EXPECT_FALSE(e->IsExportServiceTracking("svc.a"));
}

TEST(Latency, LocalResponderWithoutRTT) {
  Captured c("hash01");
  auto e = c.add("E"), a = c.add("A");
  ASSERT_FALSE(e->AddServiceExport("svc", nullptr));
  ASSERT_FALSE(e->TrackServiceExport("svc", "lat"));
  auto requestor = std::make_shared<srv::Client>(c.s.get(), nullptr, srv::CLIENT);
  // The responder's round trip time is left unset, so its share must be reported as zero.
  auto responder = std::make_shared<srv::Client>(c.s.get(), nullptr, srv::CLIENT);
  requestor->rtt = 4ms;
  auto si = e->addRespServiceImport(a, "_R_.x", "inbox", srv::ServiceRespType::Singleton,
                                    e->exports.services.at("svc")->latency);
  si->mts -= 20ms;
  EXPECT_TRUE(e->sendTrackingLatency(si, requestor.get(), responder.get()));
  ASSERT_EQ(c.count(), 1u);
  auto rep = json::parse(c.sent[0].second);
  EXPECT_EQ(rep["rivu"]["resp"], 0);
  EXPECT_EQ(rep["rivu"]["sys"], 0);
  EXPECT_EQ(rep["rivu"]["req"], 4000000);
  // With no responder or system share, the total is the service time plus the requestor's 4 ms.
  // Nothing is taken off the service time, so it keeps the full 20 ms of backdating.
  EXPECT_EQ(rep["total"].get<int64_t>(), rep["svc"].get<int64_t>() + 4000000);
  EXPECT_GE(rep["svc"].get<int64_t>(), 20000000);
  EXPECT_FALSE(rep.contains("app"));
}

}  // namespace
