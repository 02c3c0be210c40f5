// Object stores against the stand-in: records, chunks and digests, gets
// through the pipe, links, renames, deletes, watches, listings and files.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/go.h"
#include "base/net/conn.h"
#include "broker/client/rivu/object.h"
#include "js_test_util.h"

namespace jstest {
namespace {

namespace fs = std::filesystem;

// A command's output without its last line end.
std::string Line(const std::string& cmd) {
  // The loop below strips every trailing CR and LF, not just one, and its empty() test comes first
  // so that back() is never called on an empty string.
  std::string out = Shell(cmd);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A path that cannot be opened reads as an empty string, so a caller that must tell a missing file
// from an empty one checks existence separately.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Truncates first, so a shorter text leaves nothing of a longer one behind. The stream's
// destructor flushes and closes the file, so shell tools and stat can look at it as soon as this
// returns.
void WriteAll(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The seed is fixed and mt19937's output is laid down by the C++ standard, so a given size yields
// the same bytes on each run. The cast keeps the low byte of every 32-bit draw.
std::string Random(size_t n, unsigned seed = 7) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

// Gives each test a fresh bucket "files", kept in the stream OBJ_files, and a scratch directory of
// its own. The server s and the stream context j are inherited from JsFixture.
class ObjTest : public JsFixture {
 protected:
  // The base fixture goes first because Store needs j. A failed ASSERT in SetUp makes the test
  // body be skipped, so tests may use os and dir without checking them.
  void SetUp() override {
    JsFixture::SetUp();
    os = Store("files");
    ASSERT_TRUE(os);
    // A writable array, because mkdtemp replaces the X's in place with the name it made.
    char tmpl[] = "/tmp/objtest-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
  }
  void TearDown() override {
    JsFixture::TearDown();
    // The error_code overload reports a failed removal here instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Also used by tests that need a second bucket. On failure it records a non-fatal error and
  // returns null; the message after << is evaluated only then, so error() is not asked of a good
  // result.
  rivu::ObjectStorePtr Store(std::string name) {
    rivu::ObjectStoreConfig cfg;
    cfg.Bucket = std::move(name);
    auto os = j->CreateObjectStore(&cfg);
    EXPECT_TRUE(os.has_value()) << ErrText(os.error());
    return os ? *os : nullptr;
  }
  // The stored messages of the store's stream under a subject prefix.
  std::vector<streamsim::StoredMsg> Stored(std::string_view prefix, std::string stream = "OBJ_files") {
    // Filled with copies in the order the server lists them. The match is a plain prefix test:
    // "$O.files.C." picks the chunks of every object, while adding a NUID narrows it to one
    // version.
    std::vector<streamsim::StoredMsg> out;
    for (auto& m : s.Messages(stream))
      if (m.subject.starts_with(prefix)) out.push_back(m);
    return out;
  }
  // A failed get is recorded as a test failure and then yields "", so the caller's comparison
  // still runs and shows which object was meant.
  std::string Get(const rivu::ObjectStorePtr& st, std::string_view name) {
    auto b = st->GetBytes(name);
    EXPECT_TRUE(b.has_value()) << ErrText(b.error());
    return b.value_or("");
  }

  rivu::ObjectStorePtr os;
  std::string dir;
};

TEST(ObjRecords, DigestNamesAndJson) {
  // Nothing is fed to the hash, so this is the SHA-256 of empty input. The same digest serves
  // below for empty objects and as a wrong digest for objects that have content.
  rivu::Sha256 h;
  std::string sum = h.Sum();
  EXPECT_EQ(rivu::GetObjectDigestValue({reinterpret_cast<const unsigned char*>(sum.data()), sum.size()}),
            "SHA-256=47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU=");
  // One byte, 0x61, splits into the six-bit values 24 and 16, which are Y and Q; two padding signs
  // fill the group of four.
  EXPECT_EQ(rivu::encodeName("a"), "YQ==");
  // The name holds a space, a dot and a '>', which have a meaning in subjects, and encoding hides
  // them. The '?' ends in six set bits, value 63, which the URL alphabet writes as '_' instead of
  // '/'.
  EXPECT_EQ(rivu::encodeName("a b.c?>"), "YSBiLmM_Pg==");
  EXPECT_EQ(rivu::DecodeObjectDigest("nodigest").error(), rivu::ErrInvalidDigestFormat);
  // '*' is not in the base64 alphabet, so the part after the prefix fails to decode.
  EXPECT_FALSE(rivu::DecodeObjectDigest("SHA-256=**").has_value());
  // The split is at the first '=', so the padding stays with the value, and the algorithm name in
  // front is not compared with SHA-256.
  EXPECT_EQ(*rivu::DecodeObjectDigest("X=YQ=="), "a");

  // Description, digest and the deleted flag stay unset, as does the link's object name, to show
  // that the JSON leaves those keys out. The unset time is written as year 1 all the same.
  rivu::ObjectInfo info;
  info.Name = "n";
  info.Bucket = "b";
  info.NUID = "id";
  info.Size = 3;
  info.Chunks = 1;
  info.Opts = std::make_shared<rivu::ObjectMetaOptions>();
  info.Opts->ChunkSize = 4;
  info.Opts->Link = rivu::ObjectLink{"o", ""};
  info.Headers = rivu::Header();
  info.Headers->Add("K", "v");
  EXPECT_EQ(*rivu::marshalObjectInfo(info),
            R"({"name":"n","headers":{"K":["v"]},"options":{"link":{"bucket":"o"},"max_chunk_size":4},)"
            R"("bucket":"b","nuid":"id","size":3,"mtime":"0001-01-01T00:00:00Z","chunks":1})");
  // The way back is checked on the nested parts, the link and the headers, since these are the
  // optional ones that have to be created while parsing.
  rivu::ObjectInfo back;
  ASSERT_FALSE(rivu::unmarshalObjectInfo(*rivu::marshalObjectInfo(info), back));
  EXPECT_EQ(back.Opts->Link->Bucket, "o");
  EXPECT_EQ(back.Headers->Get("K"), "v");
  // Valid JSON of the wrong shape, an array where an object is needed, is reported just as a bad
  // record.
  EXPECT_EQ(rivu::unmarshalObjectInfo("[1]", back), rivu::ErrBadObjectMeta);
}

TEST(ObjRecords, PipeWritesWaitForTheReader) {
  auto p = std::make_shared<rivu::syncPipe>();
  // Room for one result lets the writing task finish without waiting for this one to receive.
  auto done = base::MakeChan<base::Error>(1);
  base::Go([p, done] { done.Send(p->Write("abcdef")); });
  // Smaller than the six bytes written, so the write is taken in two reads: four bytes, then two.
  char buf[4];
  auto r = p->Read(buf, base::DeadlineIn(2s));
  EXPECT_EQ(std::string(buf, r.n), "abcd");
  EXPECT_FALSE(done.TryRecv().ok());  // the write waits for its last bytes
  r = p->Read(buf, base::DeadlineIn(2s));
  EXPECT_EQ(std::string(buf, r.n), "ef");
  EXPECT_FALSE(*done.Recv());
  // Nothing is left and the writer has not closed, so the read can end only by its deadline. This
  // is kept apart from end of input, checked last.
  EXPECT_EQ(p->Read(buf, base::DeadlineIn(20ms)).err, base::net::ErrDeadline);
  // A closed reader fails a blocked write; a closed writer gives end of input.
  base::Go([p, done] { done.Send(p->Write("x")); });
  // Gives the task time to enter Write, so that it is the close which wakes it.
  base::SleepFor(10ms);
  (void)p->CloseRead();
  EXPECT_EQ(*done.Recv(), base::ErrClosedPipe);
  // A second pipe, because the first has its read side closed by now.
  rivu::syncPipe q;
  q.CloseWrite();
  EXPECT_EQ(q.Read(buf, base::DeadlineIn(2s)).err, base::ErrEOF);
}

TEST_F(ObjTest, PutShapes) {
  // Empty from a reader: no chunk, the digest of nothing; a first Read ends.
  auto e = os->PutBytes("empty", "");
  ASSERT_TRUE(e.has_value()) << ErrText(e.error());
  EXPECT_EQ((*e)->Size, 0u);
  EXPECT_EQ((*e)->Chunks, 0u);
  EXPECT_EQ((*e)->Digest, "SHA-256=47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU=");
  // Getting an object without chunks must end at once with no bytes, though no chunk message will
  // ever arrive to mark the end.
  EXPECT_EQ(Get(os, "empty"), "");
  // Without a reader: no digest key at all.
  rivu::ObjectMeta meta;
  // Opts is left null on purpose: Put creates it in the caller's own meta and fills in the default
  // chunk size.
  meta.Name = "none";
  ASSERT_TRUE(os->Put(&meta, nullptr).has_value());
  EXPECT_EQ(meta.Opts->ChunkSize, 131072u);  // completed in place
  auto rec = Stored("$O.files.M." + rivu::encodeName("none"));
  ASSERT_EQ(rec.size(), 1u);
  // Looks at the raw JSON, because a parsed ObjectInfo would show the same empty string for a
  // missing key and for an empty digest.
  EXPECT_EQ(json::parse(rec[0].data).count("digest"), 0u);
  EXPECT_NE(rec[0].hdr.find("Rivu-Rollup: sub"), std::string::npos);
  // One byte over the chunk size: two chunks.
  auto big = os->PutBytes("a", std::string(131073, 'x'));
  ASSERT_TRUE(big.has_value());
  // 131073 bytes are one full chunk of 131072 and a second one of a single byte.
  EXPECT_EQ((*big)->Chunks, 2u);
  // Chunk subjects carry the NUID of the version they belong to, so the prefix finds just the two
  // messages of this put.
  auto chunks = Stored("$O.files.C." + (*big)->NUID);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].data.size(), 131072u);
  EXPECT_EQ(chunks[1].data.size(), 1u);
  EXPECT_EQ(Stored("$O.files.M.YQ==").size(), 1u);
  EXPECT_EQ(Get(os, "a"), std::string(131073, 'x'));
  // Each put's acknowledgement inbox goes with it.
  EXPECT_TRUE(Eventually([&] {
    // Polled, since the protocol lines reach the server some time after the puts have returned.
    auto l = s.ProtocolLines();
    // One inbox subscription stays open, hence the + 1; the others must each be matched by an
    // UNSUB line.
    return std::count_if(l.begin(), l.end(), [](auto& x) { return x.starts_with("SUB _INBOX."); }) ==
           std::count_if(l.begin(), l.end(), [](auto& x) { return x.starts_with("UNSUB"); }) + 1;
  }));
  // A link in the meta is refused before anything is written.
  const size_t before = s.Messages("OBJ_files").size();
  rivu::ObjectMeta linked;
  linked.Name = "l";
  linked.Opts = std::make_shared<rivu::ObjectMetaOptions>();
  linked.Opts->Link = rivu::ObjectLink{"files", "a"};
  EXPECT_EQ(os->Put(&linked, nullptr).error(), rivu::ErrLinkNotAllowed);
  // A null meta is answered with an error as well, and the count below covers both refusals.
  EXPECT_EQ(os->Put(nullptr, nullptr).error(), rivu::ErrBadObjectMeta);
  EXPECT_EQ(s.Messages("OBJ_files").size(), before);
}

TEST_F(ObjTest, FailedPutsPurgeTheirChunks) {
  // A refused chunk reaches the error slot; a context that ends mid-way stops
  // the reads. Either way the new chunks go and the old version stays whole.
  ASSERT_TRUE(os->PutString("doc", "old").has_value());
  // Captured by reference in the hook, which is removed before this variable goes out of scope.
  int chunk = 0;
  s.SetHook([&chunk](const streamsim::Request& r) {
    // The short circuit matters: the counter moves only for chunk subjects, so records and API
    // calls pass uncounted and just the second chunk is refused.
    if (!r.subject.starts_with("$O.files.C.") || ++chunk != 2) return streamsim::Answer::Pass();
    // Late: the refusal comes after the last chunk went out.
    auto a = streamsim::Answer::Replace(R"({"error":{"code":503,"err_code":10077,"description":"store full"}})");
    a.delay = 100ms;
    return a;
  });
  rivu::ObjectMeta meta;
  meta.Name = "doc";
  meta.Opts = std::make_shared<rivu::ObjectMetaOptions>();
  meta.Opts->ChunkSize = 4;
  // With four-byte chunks this is sent as "0123", "4567" and "89". The middle one is refused while
  // the other two are stored, so the put has chunks to purge.
  rivu::BytesReader r("0123456789");
  auto p = os->Put(&meta, &r);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text(), "rivu: store full");
  // The next put must fail by its context alone, so the server answers normally again.
  s.SetHook({});

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Hands out one byte and ends the context in the same call. A further read would give a proper
  // end of input and the put would succeed with "x", so ErrCanceled below shows that the context
  // is looked at between reads.
  struct CancelAfterFirst final : rivu::ByteReader {
    base::CancelFunc cancel;
    bool first = true;
    rivu::ReadResult Read(std::span<char> b) override {
      if (!first) return {0, base::ErrEOF};
      first = false;
      // Called before the byte is returned, so the context is already over when Put goes on.
      cancel();
      b[0] = 'x';
      return {1, {}};
    }
  } cancelling;
  cancelling.cancel = cancel;
  rivu::ObjectMeta meta2;
  meta2.Name = "doc";
  EXPECT_EQ(os->Put(&meta2, &cancelling, {rivu::ContextOpt{ctx}}).error(), base::ErrCanceled);

  auto info = os->GetInfo("doc");
  ASSERT_TRUE(info.has_value());
  // Searches the chunks of the whole bucket: what is left must belong to the version the record
  // names, so nothing of the two failed puts remains.
  for (auto& m : Stored("$O.files.C.")) EXPECT_TRUE(m.subject.ends_with((*info)->NUID)) << m.subject;
  EXPECT_EQ(Get(os, "doc"), "old");
}

TEST_F(ObjTest, TimedOutPutLeavesItsChunks) {
  // The record's acknowledgement never comes: the record may still land, so
  // the chunks stay.
  JsTestPeer::SetWait(*j, 200ms);
  s.SetHook([](const streamsim::Request& r) {
    // Chunks are still acknowledged; only the record is swallowed. The client cannot tell a lost
    // record from a lost acknowledgement.
    return r.subject.starts_with("$O.files.M.") ? streamsim::Answer::Drop() : streamsim::Answer::Pass();
  });
  auto p = os->PutString("slow", "chunk");
  EXPECT_EQ(p.error(), rivu::ErrTimeout);
  EXPECT_EQ(Stored("$O.files.C.").size(), 1u);
  // Purging here could leave a stored record that points at no chunks, so not even an attempt may
  // be sent.
  EXPECT_TRUE(s.RequestsFor("$JS.API.STREAM.PURGE.").empty());
  s.SetHook({});
}

TEST_F(ObjTest, NewVersionsPurgeOldChunksAfterTheRecord) {
  auto v1 = os->PutString("doc", "one");
  ASSERT_TRUE(v1.has_value());
  // Drops the requests of the first put, so the indexes found below belong to the second one.
  s.ClearRequests();
  auto v2 = os->PutString("doc", "two");
  ASSERT_TRUE(v2.has_value());
  auto rs = s.Requests();
  // rs.size() means "not seen". Neither comparison after the loop can hold with its request
  // missing, so they check presence as well as order.
  size_t meta = rs.size(), purge = rs.size();
  for (size_t i = 0; i < rs.size(); i++) {
    // Keeps the first record request, while the branch below keeps the last purge.
    if (rs[i].subject.starts_with("$O.files.M.")) meta = std::min(meta, i);
    if (rs[i].subject == "$JS.API.STREAM.PURGE.OBJ_files") {
      purge = i;
      EXPECT_EQ(json::parse(rs[i].data)["filter"], "$O.files.C." + (*v1)->NUID);
    }
  }
  // The old chunks may go only once the new record is stored. Purging first would leave the name
  // without content if the record then failed.
  EXPECT_LT(meta, purge);
  ASSERT_LT(purge, rs.size());
  EXPECT_TRUE(Stored("$O.files.C." + (*v1)->NUID).empty());
  EXPECT_EQ(Get(os, "doc"), "two");
  // Over a deleted object nothing is purged.
  ASSERT_FALSE(os->Delete("doc"));
  s.ClearRequests();
  ASSERT_TRUE(os->PutString("doc", "three").has_value());
  EXPECT_TRUE(s.RequestsFor("$JS.API.STREAM.PURGE.").empty());
}

TEST_F(ObjTest, WrongDigestThenStickyErrorAndReadTimeout) {
  // Larger than 131072, so the object has two chunks and the read loop below crosses from one to
  // the next.
  std::string data = Random(200000);
  auto info = os->PutBytes("d", data);
  ASSERT_TRUE(info.has_value());
  // A record whose digest is that of other bytes.
  rivu::ObjectInfo bad = **info;
  // The digest of empty input, well formed but not matching these bytes.
  bad.Digest = "SHA-256=47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU=";
  // publishMeta belongs to the concrete obs type, not to the interface. It replaces the record and
  // leaves the chunks alone, which is how a mismatch is made.
  ASSERT_FALSE(static_cast<rivu::obs&>(*os).publishMeta(bad, *j));
  auto r = os->Get("d");
  ASSERT_TRUE(r.has_value());
  std::string got;
  char buf[65536];
  base::Error err;
  for (;;) {
    auto rr = (*r)->Read(buf);
    // The bytes are taken before the error is looked at, because a read may return both.
    got.append(buf, rr.n);
    if (rr.err) {
      err = rr.err;
      break;
    }
  }
  // All the bytes are handed out even though the digest is wrong, since it can be compared only
  // after the last one. A caller may rely on the content only once the end came without an error.
  EXPECT_EQ(got, data);
  EXPECT_EQ(err, rivu::ErrDigestMismatch);
  // The mismatch stays for later reads and for Error(), while Close still reports success.
  EXPECT_EQ((*r)->Read(buf).err, rivu::ErrDigestMismatch);
  EXPECT_EQ((*r)->Error(), rivu::ErrDigestMismatch);
  EXPECT_FALSE((*r)->Close());

  // No chunk for 2 s: the pipe's time-out, and a later read still works.
  s.SetPushPaused(true);
  // Succeeds with pushes paused: Get needs the record only, and the chunks arrive afterwards
  // through the pipe.
  auto slow = os->Get("d");
  ASSERT_TRUE(slow.has_value());
  EXPECT_EQ((*slow)->Read(buf).err, base::net::ErrDeadline);
  s.SetPushPaused(false);
  // Unlike the mismatch above, a time-out is not kept: the same result goes on once chunks flow
  // again.
  auto rr = (*slow)->Read(buf);
  EXPECT_FALSE(rr.err);
  EXPECT_GT(rr.n, 0u);
  EXPECT_FALSE((*slow)->Close());
}

TEST_F(ObjTest, GetEndsWithTheContext) {
  ASSERT_TRUE(os->PutBytes("d", Random(1000)).has_value());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Paused before the get, so that no chunk can slip in ahead of the cancel and make the read
  // succeed.
  s.SetPushPaused(true);
  auto r = os->Get("d", {rivu::ContextOpt{ctx}});
  ASSERT_TRUE(r.has_value());
  cancel();
  char buf[100];
  EXPECT_EQ((*r)->Read(buf).err, base::ErrCanceled);
  // The end of the context is reported by Info too, not just by the read that met it.
  EXPECT_EQ((*r)->Info().second, base::ErrCanceled);
  s.SetPushPaused(false);
}

TEST_F(ObjTest, LinksAndTheLinkCap) {
  ASSERT_TRUE(os->PutString("target", "bytes").has_value());
  auto other = Store("other");
  ASSERT_TRUE(other->PutString("far", "far bytes").has_value());
  auto t = os->GetInfo("target");
  ASSERT_TRUE(t.has_value());
  // The link is made from the target's info, not from its name, so the caller looks the object up
  // first. Only a raw pointer is lent; t keeps the info alive.
  auto l = os->AddLink("near", t->get());
  ASSERT_TRUE(l.has_value()) << ErrText(l.error());
  EXPECT_EQ(Get(os, "near"), "bytes");
  auto far = other->GetInfo("far");
  ASSERT_TRUE(os->AddLink("near", far->get()).has_value());  // a link is replaced
  EXPECT_EQ(Get(os, "near"), "far bytes");
  ASSERT_TRUE(os->AddBucketLink("whole", other.get()).has_value());
  // A bucket link names a store and no object, so there is nothing a get could return.
  EXPECT_EQ(os->Get("whole").error(), rivu::ErrCantGetBucket);

  // The calls are kept as functions and run in the loop below. They capture t, l and far by
  // reference, all of which outlive the table.
  struct Case {
    std::string name;
    std::function<base::Error()> call;
    base::Error want;
  } cases[] = {
      {"no name", [&] { return os->AddLink("", t->get()).error(); }, rivu::ErrNameRequired},
      {"no target", [&] { return os->AddLink("x", nullptr).error(); }, rivu::ErrObjectRequired},
      {"to a link", [&] { return os->AddLink("x", l->get()).error(); }, rivu::ErrNoLinkToLink},
      {"over an object", [&] { return os->AddLink("target", far->get()).error(); }, rivu::ErrObjectAlreadyExists},
      {"no store", [&] { return os->AddBucketLink("x", nullptr).error(); }, rivu::ErrBucketRequired},
  };
  for (auto& c : cases) EXPECT_EQ(c.call(), c.want) << c.name;
  // Done after the table, whose "over an object" case needs the target alive.
  ASSERT_FALSE(os->Delete("target"));
  // Without the option a deleted object is not found, so this is the way to get an info marked as
  // deleted.
  auto deleted = os->GetInfo("target", {rivu::GetObjectInfoShowDeleted()});
  EXPECT_EQ(os->AddLink("x", deleted->get()).error(), rivu::ErrNoLinkToDeleted);
  EXPECT_EQ(os->AddLink("target", far->get()).error(), rivu::ErrObjectAlreadyExists);  // deleted, still an object
  // A store handle of another kind.
  struct Foreign : rivu::ObjectStore {
    base::Result<rivu::ObjectInfoPtr> Put(rivu::ObjectMeta*, rivu::ByteReader*, std::vector<rivu::ObjectOpt>) override { return nullptr; }
    base::Result<rivu::ObjectResultPtr> Get(std::string_view, std::vector<rivu::GetObjectOpt>) override { return nullptr; }
    base::Result<rivu::ObjectInfoPtr> GetInfo(std::string_view, std::vector<rivu::GetObjectInfoOpt>) override { return nullptr; }
    base::Error Delete(std::string_view) override { return {}; }
    base::Result<rivu::ObjectInfoPtr> AddLink(std::string_view, const rivu::ObjectInfo*) override { return nullptr; }
    base::Result<rivu::ObjectInfoPtr> AddBucketLink(std::string_view, ObjectStore*) override { return nullptr; }
    base::Result<rivu::ObjectInfoPtr> PutBytes(std::string_view, std::string, std::vector<rivu::ObjectOpt>) override { return nullptr; }
    base::Result<rivu::ObjectInfoPtr> PutString(std::string_view, std::string, std::vector<rivu::ObjectOpt>) override { return nullptr; }
    base::Result<rivu::ObjectInfoPtr> PutFile(const std::string&, std::vector<rivu::ObjectOpt>) override { return nullptr; }
    base::Result<std::string> GetBytes(std::string_view, std::vector<rivu::GetObjectOpt>) override { return ""; }
    base::Result<std::string> GetString(std::string_view, std::vector<rivu::GetObjectOpt>) override { return ""; }
    base::Error GetFile(std::string_view, const std::string&, std::vector<rivu::GetObjectOpt>) override { return {}; }
    base::Error UpdateMeta(std::string_view, const rivu::ObjectMeta*) override { return {}; }
    base::Error Seal() override { return {}; }
    base::Result<rivu::ObjectWatcherPtr> Watch(std::vector<rivu::WatchOpt>) override { return nullptr; }
    base::Result<std::vector<rivu::ObjectInfoPtr>> List(std::vector<rivu::ListObjectsOpt>) override { return {}; }
    base::Result<rivu::ObjectStoreStatusPtr> Status() override { return nullptr; }
  } foreign;
  // The pointer is valid, so this is not the "no store" case above: the store is refused for being
  // of another kind.
  EXPECT_EQ(os->AddBucketLink("x", &foreign).error(), rivu::ErrBucketMalformed);

  // Records only a foreign writer makes: a link to itself, and a chain of
  // links, end after eight hops instead of recursing.
  auto raw = [&](std::string name, std::string to) {
    // Writing through publishMeta passes by the checks of AddLink, which would refuse a link to a
    // link.
    rivu::ObjectInfo li;
    li.Name = name;
    li.Bucket = "files";
    // An invented NUID with no chunks behind it, which does no harm because a link is followed and
    // not read.
    li.NUID = "N" + name;
    li.Opts = std::make_shared<rivu::ObjectMetaOptions>();
    li.Opts->Link = rivu::ObjectLink{"files", to};
    ASSERT_FALSE(static_cast<rivu::obs&>(*os).publishMeta(li, *j));
  };
  raw("self", "self");
  EXPECT_EQ(os->Get("self").error(), rivu::ErrNoLinkToLink);
  ASSERT_TRUE(os->PutString("end", "end bytes").has_value());
  raw("c0", "end");
  // c0 points at the object itself, so a get of cN follows N + 1 links: eight for c7, the longest
  // chain allowed, and nine for c8.
  for (int i = 1; i <= 9; i++) raw(fmt::format("c{}", i), fmt::format("c{}", i - 1));
  EXPECT_EQ(Get(os, "c7"), "end bytes");  // eight links
  EXPECT_EQ(os->Get("c8").error(), rivu::ErrNoLinkToLink);
}

TEST_F(ObjTest, DeleteRenameAndRecordTimes) {
  // Has a nanosecond part, so that rounding anywhere on the way would show. Being a constant, it
  // can be used in the lambda without a capture.
  const int64_t stored = 1700000000123456789;
  s.SetClock([] { return stored; });
  ASSERT_TRUE(os->PutString("a", "bytes of a").has_value());
  auto info = os->GetInfo("a");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ((*info)->ModTime.ToUnixNano(), stored);
  // The record itself carries the zero time. The ModTime seen above is taken from when the message
  // was stored, which the clock set here decides.
  EXPECT_EQ(json::parse(Stored("$O.files.M.YQ==")[0].data)["mtime"], "0001-01-01T00:00:00Z");

  EXPECT_EQ(os->Delete("missing"), rivu::ErrObjectNotFound);
  EXPECT_EQ(os->GetInfo("").error(), rivu::ErrNameRequired);
  ASSERT_TRUE(os->PutString("gone", "x").has_value());
  ASSERT_FALSE(os->Delete("gone"));
  // Deleting a deleted object succeeds again, whereas a name that was never used gives
  // ErrObjectNotFound.
  ASSERT_FALSE(os->Delete("gone"));
  EXPECT_EQ(os->GetInfo("gone").error(), rivu::ErrObjectNotFound);
  auto shown = os->GetInfo("gone", {rivu::GetObjectInfoShowDeleted()});
  ASSERT_TRUE(shown.has_value());
  EXPECT_TRUE((*shown)->Deleted);
  // A delete leaves a record that keeps the name but has its size and digest cleared.
  EXPECT_EQ((*shown)->Size, 0u);
  EXPECT_EQ((*shown)->Digest, "");

  // A rename keeps chunks, chunk size and digest; only name, description and headers change.
  rivu::ObjectMeta m;
  m.Name = "gone";  // a deleted object's name may be taken over
  m.Description = "renamed";
  m.Headers = rivu::Header();
  m.Headers->Add("K", "v");
  ASSERT_FALSE(os->UpdateMeta("a", &m));
  EXPECT_EQ(os->GetInfo("a").error(), rivu::ErrObjectNotFound);
  auto moved = os->GetInfo("gone");
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ((*moved)->Description, "renamed");
  EXPECT_EQ((*moved)->Headers->Get("K"), "v");
  // Chunk subjects are built from the NUID and not from the name, so keeping it lets a rename
  // leave the chunks where they are.
  EXPECT_EQ((*moved)->NUID, (*info)->NUID);
  EXPECT_EQ((*moved)->Digest, (*info)->Digest);
  EXPECT_EQ((*moved)->Opts->ChunkSize, 131072u);
  EXPECT_EQ(Get(os, "gone"), "bytes of a");
  ASSERT_TRUE(os->PutString("live", "x").has_value());
  // The same meta with a new name. A live object's name is refused, unlike the deleted one taken
  // over above.
  m.Name = "live";
  EXPECT_EQ(os->UpdateMeta("gone", &m), rivu::ErrObjectAlreadyExists);
  // After the rename "a" has no live object. UpdateMeta answers with an error of its own here,
  // where GetInfo gives ErrObjectNotFound.
  EXPECT_EQ(os->UpdateMeta("a", &m), rivu::ErrUpdateMetaDeleted);
  EXPECT_EQ(os->UpdateMeta("gone", nullptr), rivu::ErrBadObjectMeta);
}

TEST_F(ObjTest, WatchListSealAndListings) {
  auto w = os->Watch();
  ASSERT_TRUE(w.has_value());
  auto first = (*w)->Updates().RecvUntil(base::DeadlineIn(5s));
  // Checked before the value, because the marker is a delivered null pointer and must not be mixed
  // up with a closed channel or a time-out.
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first.value, nullptr);  // the marker first: the store is empty
  EXPECT_FALSE((*w)->Stop());
  // An empty listing is an error and not an empty vector; the same holds below when the bucket has
  // nothing but deleted objects.
  EXPECT_EQ(os->List().error(), rivu::ErrNoObjectsFound);
  ASSERT_TRUE(os->PutString("x", "1").has_value());
  ASSERT_FALSE(os->Delete("x"));
  EXPECT_EQ(os->List().error(), rivu::ErrNoObjectsFound);
  ASSERT_TRUE(os->PutString("a", "1").has_value());
  ASSERT_TRUE(os->PutString("b", "2").has_value());
  auto list = os->List();
  ASSERT_TRUE(list.has_value()) << ErrText(list.error());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]->Name, "a");
  EXPECT_FALSE((*list)[0]->ModTime.IsZero());
  // A context that ends before the marker.
  s.SetPushPaused(true);
  // The marker cannot arrive while pushes are paused, so it is the context that ends the listing,
  // with its own error.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  EXPECT_EQ(os->List({rivu::ContextOpt{ctx}}).error(), base::ErrDeadlineExceeded);
  cancel();
  s.SetPushPaused(false);

  auto other = Store("more");
  // A stream that is no object store; neither listing may show it.
  auto plain = Stream("PLAIN", {"plain.>"});
  ASSERT_TRUE(j->AddStream(&plain).has_value());
  std::vector<std::string> names;
  // Recv gives an empty value once the channel is closed, which ends the loop; a listing that
  // never closed would hang here.
  for (auto ch = j->ObjectStoreNames(); auto n = ch.Recv();) names.push_back(*n);
  // This listing gives the names of the streams, with their OBJ_ prefix, while the one below gives
  // handles that know the bare bucket name.
  EXPECT_EQ(names, (std::vector<std::string>{"OBJ_files", "OBJ_more"}));
  std::vector<std::string> buckets;
  for (auto ch = j->ObjectStores(); auto st = ch.Recv();) buckets.push_back((*st)->Bucket());
  EXPECT_EQ(buckets, (std::vector<std::string>{"files", "more"}));
  // Nobody receives: the listing ends with its context.
  auto [lctx, lcancel] = base::WithTimeout(base::Context::Background(), 100ms);
  auto abandoned = j->ObjectStoreNames({rivu::ContextOpt{lctx}});
  EXPECT_TRUE(Eventually([&] { return abandoned.Closed(); }));
  lcancel();

  ASSERT_FALSE(other->Seal());
  auto st = other->Status();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE((*st)->Sealed());
  EXPECT_EQ((*st)->Bucket(), "more");
  // A sealed bucket takes no more writes but can still be deleted as a whole.
  EXPECT_FALSE(other->PutString("late", "x").has_value());
  EXPECT_FALSE(j->DeleteObjectStore("more"));
  EXPECT_TRUE(j->ObjectStore("more").error().Is(rivu::ErrStreamNotFound));
  // The dot separates the tokens of a subject, so the name is refused as invalid instead of being
  // reported as not found.
  EXPECT_EQ(j->ObjectStore("a.b").error(), rivu::ErrInvalidStoreName);
}

TEST_F(ObjTest, FilesAgainstOutsideTools) {
  const std::string src = dir + "/random.bin";
  // 1 << 20 bytes are exactly eight chunks of 131072, the count expected from the record below.
  WriteAll(src, Random(1 << 20));
  auto info = os->PutFile(src);
  ASSERT_TRUE(info.has_value()) << ErrText(info.error());
  EXPECT_EQ((*info)->Name, src);
  // The digest is worked out again by outside tools: sha256sum prints hex, xxd turns it back into
  // 32 raw bytes and basenc encodes them in the URL alphabet.
  EXPECT_EQ((*info)->Digest,
            "SHA-256=" + Line("sha256sum " + src + " | cut -d' ' -f1 | xxd -r -p | basenc --base64url"));
  // The stored record, read by jq.
  const std::string metaFile = dir + "/meta.json";
  WriteAll(metaFile, Stored("$O.files.M." + rivu::encodeName(src))[0].data);
  EXPECT_EQ(Line("jq -r '[.name, .bucket, (.size|tostring), (.chunks|tostring), .mtime, "
                "(.options.max_chunk_size|tostring), (has(\"deleted\")|tostring)] | join(\" \")' " + metaFile),
            src + " files 1048576 8 0001-01-01T00:00:00Z 131072 false");
  // keys_unsorted keeps the order in which the keys were written, so this pins the order as well
  // as the absence of description, headers and deleted.
  EXPECT_EQ(Line("jq -r 'keys_unsorted | join(\",\")' " + metaFile), "name,options,bucket,nuid,size,mtime,chunks,digest");

  // GetFile over a longer file leaves exactly the object, with the old mode.
  const std::string out = dir + "/out.bin";
  // Three times the object's size, so that writing over it without cutting it off would leave a
  // tail of z's.
  WriteAll(out, std::string(3 << 20, 'z'));
  // Set explicitly, because the mode a new file gets depends on the umask of whoever runs the
  // test.
  ASSERT_EQ(chmod(out.c_str(), 0640), 0);
  ASSERT_FALSE(os->GetFile(src, out));
  EXPECT_EQ(std::system(("cmp -s " + src + " " + out).c_str()), 0);
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  const std::string fresh = dir + "/fresh.bin";
  ASSERT_FALSE(os->GetFile(src, fresh));
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  // A path that did not exist is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A missing object, or a corrupt one, leaves the path as it was and no
  // temporary file behind.
  WriteAll(out, "keep me");
  EXPECT_EQ(os->GetFile("missing", out), rivu::ErrObjectNotFound);
  EXPECT_EQ(ReadAll(out), "keep me");
  rivu::ObjectInfo bad = **os->GetInfo(src);
  bad.Digest = "SHA-256=47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU=";
  ASSERT_FALSE(static_cast<rivu::obs&>(*os).publishMeta(bad, *j));
  // The mismatch shows up only after the whole content has arrived, so the target can stay
  // untouched only if the bytes go somewhere else first.
  EXPECT_EQ(os->GetFile(src, out), rivu::ErrDigestMismatch);
  EXPECT_EQ(ReadAll(out), "keep me");
  EXPECT_EQ(os->GetFile("missing", dir + "/never"), rivu::ErrObjectNotFound);
  EXPECT_FALSE(fs::exists(dir + "/never"));
  size_t files = 0;
  // The comparison adds 0 or 1 per entry, so this counts the names that contain the marker of a
  // temporary file.
  for (auto& e : fs::directory_iterator(dir)) files += e.path().filename().string().find(".tmp-") != std::string::npos;
  EXPECT_EQ(files, 0u);
  EXPECT_FALSE(os->PutFile(dir + "/no such file").has_value());
}

TEST_F(ObjTest, ReaderClosesEarlyAndWatcherStopsMidDelivery) {
  ASSERT_TRUE(os->PutBytes("big", Random(2 << 20)).has_value());
  // Repeated because the close races the delivery of chunks, and a single round would meet just
  // one ordering.
  for (int round = 0; round < 5; round++) {
    auto r = os->Get("big");
    ASSERT_TRUE(r.has_value());
    char buf[1000];
    // Takes 1000 bytes of an object of sixteen chunks, so most of it is still to come when the
    // result is closed.
    EXPECT_FALSE((*r)->Read(buf).err);
    EXPECT_FALSE((*r)->Close());  // the handler's next write fails and ends the subscription
    EXPECT_EQ((*r)->Read(buf).err, base::ErrClosedPipe);
  }
  // A dropped result ends its subscription too.
  {
    // Never read or closed; the end of this block releases it while chunks are still being
    // delivered.
    auto r = os->Get("big");
    ASSERT_TRUE(r.has_value());
  }
  // Gives every watch below a backlog of sixty records to deliver.
  for (int i = 0; i < 60; i++) ASSERT_TRUE(os->PutString(fmt::format("o{}", i), "x").has_value());
  for (int round = 0; round < 5; round++) {
    auto w = os->Watch();
    ASSERT_TRUE(w.has_value());
    // Sleeps from 0 to 4 ms, so that Stop falls at different points of that delivery.
    base::SleepFor(std::chrono::milliseconds(round));
    EXPECT_FALSE((*w)->Stop());
  }
}

TEST_F(ObjTest, AnAbandonedListingEndsAfterFiveSeconds) {
  auto names = j->ObjectStoreNames();
  auto stores = j->ObjectStores();
  // Just under the five seconds. Both listings must then close within the next three, so neither
  // an early end nor a missing one passes.
  base::SleepFor(4500ms);
  EXPECT_FALSE(names.Closed());
  EXPECT_TRUE(Eventually([&] { return names.Closed() && stores.Closed(); }, 3s));
  EXPECT_FALSE(names.Recv().has_value());  // nothing was taken: the first store went unsent
}

}  // namespace
}  // namespace jstest
