/*
 * Checks the file store as a whole, across restarts: what one store object writes, the next one
 * opened on the same root has to recover. The tests share a temporary root and a recording logger,
 * and go from a full round trip through damaged files, compaction, parallel recovery and the lock
 * between processes to an exchange of files with a separate Python program. Expected sizes are
 * sums of the 4-byte version header, 8-byte record headers and payload sizes. Stores are closed or
 * destroyed before their files are read or altered, where buffered records matter.
 */
#include "broker/server/divo/stores/filestore.h"

#include <filesystem>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "broker/server/divo/stores/filestore_testutil.h"

namespace torvan::broker::server::divo::stores {
namespace {

namespace fs = std::filesystem;
using namespace testutil;

class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = TempRoot("fsroot");
    log = std::make_shared<Recorder>();
  }
  void TearDown() override { fs::remove_all(root); }

  // The option that turns syncing off goes in front of the test's own options. A failed opening is
  // reported as a test failure and gives null.
  FileStorePtr open(std::vector<FileStoreOption> opts = {}, const StoreLimits* lim = nullptr) {
    opts.insert(opts.begin(), [](FileStoreOptions& o) {
      o.DoSync = false;
      return Error();
    });
    auto s = NewFileStore(log, root, lim, opts);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : nullptr;
  }
  static FileStoreOption truncateEOF(bool on) {
    return [on](FileStoreOptions& o) {
      o.TruncateUnexpectedEOF = on;
      return Error();
    };
  }
  // With the size check off and a threshold of 50 %, a few small records are enough to cause a
  // compaction.
  static FileStoreOption noCompactMin() {
    return [](FileStoreOptions& o) {
      o.CompactMinFileSize = 0;
      o.CompactFragmentation = 50;
      return Error();
    };
  }
  static spb::ServerInfo info() {
    spb::ServerInfo i;
    i.ClusterID = "test-cluster";
    i.Discovery = "_DIVO.discover.test-cluster";
    return i;
  }
  static spb::ClientInfo client(const std::string& id) {
    spb::ClientInfo c;
    c.ID = id;
    c.HbInbox = "_INBOX." + id;
    return c;
  }
  static MsgPtr msg(uint64_t seq, const std::string& subject = "foo") {
    auto m = std::make_shared<pb::MsgProto>();
    m->Sequence = seq;
    m->Subject = subject;
    m->Data = std::string(20, 'x');
    m->Timestamp = nowNanos();
    return m;
  }
  // A store with server information, clients A and B, and channels.
  void populate(const std::vector<std::string>& channels) {
    auto s = open();
    ASSERT_FALSE(*s->Recover());
    ASSERT_FALSE(s->Init(info()));
    // Each channel gets messages 1 to 3 and one subscription naming client B, with sequence 2
    // pending. AddClient is not called, so clients.dat gets no records here.
    for (auto& c : channels) {
      auto ch = s->CreateChannel(c);
      ASSERT_TRUE(ch) << ch.error().Text();
      for (uint64_t q = 1; q <= 3; q++) ASSERT_TRUE((*ch)->Msgs->Store(msg(q, c)));
      spb::SubState sub;
      sub.ClientID = "B";
      ASSERT_FALSE((*ch)->Subs->CreateSub(sub));
      ASSERT_FALSE((*ch)->Subs->AddSeqPending(sub.ID, 2));
    }
    // Buffered records have to be in the files before a test reads or damages them.
    ASSERT_FALSE(s->Close());
  }

  std::string root;
  std::shared_ptr<Recorder> log;
};

TEST_F(FileStoreTest, FreshStoreThenFullRoundTrip) {
  {
    auto s = open();
    EXPECT_EQ(s->Name(), "FILE");
    auto r = s->Recover();
    ASSERT_TRUE(r);
    // False means a new root with nothing to recover; the two root files now exist with just their
    // version headers.
    EXPECT_FALSE(*r);
    EXPECT_EQ(FileSize(root + "/server.dat"), 4);
    EXPECT_EQ(FileSize(root + "/clients.dat"), 4);
    ASSERT_FALSE(s->Init(info()));
    // 12 is 4 bytes of version header plus the 8-byte header of the single record.
    EXPECT_EQ(FileSize(root + "/server.dat"), int64_t(12 + info().Size()));
    ASSERT_TRUE(s->AddClient(client("A")));
    ASSERT_TRUE(s->AddClient(client("B")));
    ASSERT_FALSE(s->DeleteClient("A"));
    auto ch = s->CreateChannel("foo");
    ASSERT_TRUE(ch);
    EXPECT_EQ(s->CreateChannel("foo").error(), AlreadyExistsError);
    EXPECT_EQ(FileSize(root + "/foo/subs.dat"), 4);
    for (uint64_t q = 1; q <= 5; q++) ASSERT_TRUE((*ch)->Msgs->Store(msg(q)));
    spb::SubState sub;
    sub.ClientID = "B";
    sub.Inbox = "in";
    ASSERT_FALSE((*ch)->Subs->CreateSub(sub));
    EXPECT_EQ(sub.ID, 1u);
    ASSERT_FALSE((*ch)->Subs->AddSeqPending(1, 4));
    ASSERT_FALSE((*ch)->Subs->AddSeqPending(1, 5));
    ASSERT_FALSE((*ch)->Subs->AckSeqPending(1, 4));
    ASSERT_FALSE(s->Close());
    EXPECT_FALSE(s->Close());
  }
  EXPECT_EQ(Mode(root), 0700u);
  EXPECT_EQ(Mode(root + "/foo"), 0700u);
  for (const char* f : {"/server.dat", "/clients.dat", "/foo/subs.dat", "/foo/msgs.1.dat", "/foo/msgs.1.idx"})
    EXPECT_EQ(Mode(root + f), 0600u) << f;

  auto s = open();
  auto r = s->Recover();
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(*r);
  EXPECT_EQ(*(*r)->Info, info());
  ASSERT_EQ((*r)->Clients.size(), 1u);
  EXPECT_EQ((*r)->Clients[0]->ID, "B");
  auto cc = s->ClientCounters();
  EXPECT_EQ(cc.deleteRecs, 1);
  spb::ClientDelete d;
  d.ID = "A";
  // Three records with 8-byte headers: two clients added and A removed. The counter leaves out the
  // version header, and the removal stays in the log as no compaction took place.
  EXPECT_EQ(cc.fileSize, int64_t(8 * 3 + client("A").Size() + client("B").Size() + d.Size()));
  ASSERT_EQ((*r)->Channels.count("foo"), 1u);
  auto& rc = (*r)->Channels["foo"];
  EXPECT_EQ(*rc->Channel->Msgs->FirstAndLastSequence(), (FirstAndLast{1, 5}));
  ASSERT_EQ(rc->Subscriptions.size(), 1u);
  // The subscription was created before anything was sent; 5 comes from replaying the sent records
  // 4 and 5, and only 4 was acknowledged.
  EXPECT_EQ(rc->Subscriptions[0]->Sub->LastSent, 5u);
  EXPECT_EQ(rc->Subscriptions[0]->Pending, (PendingAcks{5}));
  EXPECT_TRUE(s->GetChannelLimits("foo"));
  // The next message and subscription continue where they were.
  EXPECT_EQ(*rc->Channel->Msgs->Store(msg(6)), 6u);
  spb::SubState sub;
  ASSERT_FALSE(rc->Channel->Subs->CreateSub(sub));
  // Numbering goes on from the ID 1 found in subs.dat.
  EXPECT_EQ(sub.ID, 2u);
  EXPECT_EQ(s->DeleteChannel("nope"), NotFoundError);
  ASSERT_FALSE(s->DeleteChannel("foo"));
  EXPECT_FALSE(fs::exists(root + "/foo"));
  EXPECT_FALSE(s->Close());
}

TEST_F(FileStoreTest, OpeningAndRecoveryFailures) {
  EXPECT_EQ(NewFileStore(log, "").error().Text(), "for FILE stores, root directory must be specified");
  {
    // A plain file in the place of the parent directory makes the creation fail whatever the
    // user's permissions are.
    std::string file = root + "/plain";
    WriteFile(file, "x");
    auto s = NewFileStore(log, file + "/sub");
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().Text().find("unable to create the root directory [" + file + "/sub]"),
              std::string::npos);
    fs::remove(file);
  }
  // The truncation marker: two openings with the option in a row fail.
  ASSERT_TRUE(open({truncateEOF(true)}));
  EXPECT_TRUE(fs::exists(root + "/.truncate.lck"));
  EXPECT_EQ(NewFileStore(log, root, nullptr, {truncateEOF(true)}).error().Text(),
            "file store should not be opened consecutively with the TruncateUnexpectedEOF option "
            "set to true");
  // An opening without the option removes the marker, after which the option is accepted again.
  ASSERT_TRUE(open());
  EXPECT_FALSE(fs::exists(root + "/.truncate.lck"));
  ASSERT_TRUE(open({truncateEOF(true)}));
  ASSERT_TRUE(open());

  // A directory without subs.dat is not a channel and is left untouched.
  fs::create_directories(root + "/raft/log");
  WriteFile(root + "/raft/log/data", "keep");
  WriteFile(root + "/stray", "file");
  {
    auto s = open();
    // Without a channel or a server record there is no state, so recovery succeeds with a false
    // value.
    EXPECT_FALSE(*s->Recover());
  }
  // A channel directory with no server information.
  fs::create_directory(root + "/ch");
  WriteFile(root + "/ch/subs.dat", std::string("\x01\x00\x00\x00", 4));
  {
    auto s = open();
    // A channel found without server information is an error and not an empty store.
    EXPECT_EQ(s->Recover().error(), NoStateRecoveredError);
  }
  fs::remove_all(root + "/ch");
  {
    auto s = open();
    ASSERT_FALSE(*s->Recover());
    ASSERT_FALSE(s->Init(info()));
    // The first two names hold control characters; the last two would lead to a directory outside
    // the root.
    for (const char* bad : {"a\nb", "nul\x01", "..", "a/../../b"}) {
      auto r = s->CreateChannel(bad);
      ASSERT_FALSE(r) << bad;
      // rfind at position 0 tests for a prefix, as the rest of the text depends on the name.
      EXPECT_EQ(r.error().Text().rfind("invalid channel name \"", 0), 0u) << r.error().Text();
    }
  }
  // server.dat one byte too long.
  {
    // The header of the single record gives the expected size, so even one byte after it is
    // noticed.
    std::string sd = ReadFile(root + "/server.dat");
    WriteFile(root + "/server.dat", sd + "x");
    auto s = open();
    auto r = s->Recover();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(),
              fmt::format("unable to recover server file \"{}/server.dat\": incorrect file size, "
                          "expected {} bytes, got {} bytes",
                          root, sd.size(), sd.size() + 1));
  }
  EXPECT_EQ(ReadFile(root + "/raft/log/data"), "keep");
}

TEST_F(FileStoreTest, ClientsFileDamageAndCompaction) {
  populate({});
  const std::string cf = root + "/clients.dat";
  {
    auto s = open();
    ASSERT_TRUE(*s->Recover());
    ASSERT_TRUE(s->AddClient(client("C1")));
    // C2 comes last, so its record is the one the cases below tear.
    ASSERT_TRUE(s->AddClient(client("C2")));
  }
  const std::string whole = ReadFile(cf);
  struct Case {
    const char* name;
    std::string content;
    bool truncate;
    size_t clients;  // -1: recovery fails
  };
  // The size of C2's whole record. Leaving 5 bytes of it, as the last case does, is less than its
  // 8-byte header.
  const size_t recC2 = 8 + client("C2").Size();
  std::vector<Case> cases = {
      {"zero tail", whole + std::string(12, '\0'), false, 2},
      {"torn last record", whole.substr(0, whole.size() - 3), false, size_t(-1)},
      {"torn last record, truncate", whole.substr(0, whole.size() - 3), true, 1},
      {"torn header, truncate", whole.substr(0, whole.size() - recC2 + 5), true, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written again for each case, since a recovery that truncates changes the file.
    WriteFile(cf, c.content);
    log->clear();
    auto s = open({truncateEOF(c.truncate)});
    auto r = s->Recover();
    if (c.clients == size_t(-1)) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text().rfind("unable to recover client file", 0), 0u);
      EXPECT_TRUE(log->has("Unexpected EOF for file \"" + cf + "\""));
      EXPECT_TRUE(log->has("make a copy of the whole datatstore"));
      EXPECT_TRUE(log->has("record payload expected to be"));
      EXPECT_EQ(ReadFile(cf), c.content);  // nothing lost
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ((*r)->Clients.size(), c.clients);
      // The zero tail is cut even without the option, which gives back the original size. The torn
      // cases lose the whole of C2's record and not only the damaged part.
      EXPECT_EQ(FileSize(cf), int64_t(whole.size() - (c.clients == 2 ? 0 : recC2)));
      if (c.truncate) EXPECT_TRUE(log->has("Recovery resumes..."));
    }
    s->Close();
    open();  // clears the truncation marker
  }
  // Compaction: with no minimum size a delete that reaches 50 % rewrites the file.
  WriteFile(cf, whole);
  auto s = open({noCompactMin()});
  ASSERT_TRUE(*s->Recover());
  ASSERT_FALSE(s->DeleteClient("C1"));  // 1 × 100 / (1 left + 1) = 50 %: compacted
  // Just the version header and C2's record are left: both the record of C1 and its removal are
  // gone.
  EXPECT_EQ(FileSize(cf), int64_t(4 + recC2));
  EXPECT_EQ(s->ClientCounters().deleteRecs, 0);
  EXPECT_EQ(s->ClientCounters().fileSize, int64_t(recC2));
  // 100 %, but the interval since the last compaction has not passed.
  ASSERT_FALSE(s->DeleteClient("C2"));
  // The removal was appended to the file, which grows instead of being rewritten.
  EXPECT_GT(FileSize(cf), int64_t(4 + recC2));
  EXPECT_EQ(s->ClientCounters().deleteRecs, 1);
  ASSERT_TRUE(s->AddClient(client("D")));  // reopens the new file
  s->Close();
  auto s2 = open();
  auto r = s2->Recover();
  ASSERT_TRUE(r);
  std::set<std::string> ids;
  for (auto& c : (*r)->Clients) ids.insert(c->ID);
  // C2 stays removed after the restart, which shows that its removal and the record of D both went
  // to the compacted file.
  EXPECT_EQ(ids, (std::set<std::string>{"D"}));
}

TEST_F(FileStoreTest, ParallelRecoveryFirstErrorWins) {
  populate({"c1", "c2", "c3", "c4"});
  // One channel at a time and four at once have to recover the same state.
  for (int64_t par : {1, 4}) {
    SCOPED_TRACE(par);
    auto s = open({ParallelRecovery(par)});
    auto r = s->Recover();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ((*r)->Channels.size(), 4u);
    for (auto& [n, rc] : (*r)->Channels) {
      EXPECT_EQ(*rc->Channel->Msgs->LastSequence(), 3u);
      EXPECT_EQ(rc->Subscriptions.size(), 1u);
    }
  }
  // Damage c2's subs.dat with an unknown record type.
  std::string sd = ReadFile(root + "/c2/subs.dat");
  // Bytes 0 to 3 are the version header. Bytes 4 to 7 are the first word of the record header,
  // little-endian with the type in its top byte, hence index 7.
  sd[7] = 6;  // type byte of the first record's header
  WriteFile(root + "/c2/subs.dat", sd);
  // One channel at a time fixes the order, which the checks on c1 and c4 below rely on; with more,
  // c4 could have started before c2 failed.
  auto s = open({ParallelRecovery(1)});
  auto r = s->Recover();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("unable to recover subscription store for [c2]"), std::string::npos);
  // Checksums are checked first: the changed type byte is part of the header,
  // not of the payload, so the type check is what fails.
  EXPECT_NE(r.error().Text().find("unexpected record type: 6"), std::string::npos)
      << r.error().Text();
  EXPECT_TRUE(s->GetChannelLimits("c1"));   // recovered before the failure
  EXPECT_FALSE(s->GetChannelLimits("c4"));  // never started
  EXPECT_FALSE(s->Close());
}

TEST_F(FileStoreTest, ExclusiveLockAcrossProcesses) {
  auto s = open();
  EXPECT_TRUE(*s->GetExclusiveLock());
  // Asking again while this store holds the lock succeeds too.
  EXPECT_TRUE(*s->GetExclusiveLock());
  auto otherProcess = [&] {
    pid_t pid = fork();
    if (pid == 0) {
      auto o = NewFileStore(nullptr, root);
      if (!o) _exit(3);
      auto l = (*o)->GetExclusiveLock();
      // The exit code is 0 for a refused lock, 1 for a lock obtained and 3 for an error. _exit
      // ends the child without running the exit handlers and destructors it shares with the test
      // process.
      _exit(!l ? 3 : (*l ? 1 : 0));
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // -1 stands for a child that did not exit normally, and matches neither expected value.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  EXPECT_EQ(otherProcess(), 0);  // false, no error
  // The kernel lists the lock on .rootdir.lck.
  struct stat st;
  ASSERT_EQ(::stat((root + "/.rootdir.lck").c_str(), &st), 0);
  // /proc/locks names a file as major:minor:inode and a space, so the colon and the space keep the
  // number from matching part of a longer one.
  EXPECT_NE(ReadFile("/proc/locks").find(":" + std::to_string(st.st_ino) + " "), std::string::npos);
  ASSERT_FALSE(s->Close());
  // Once Close has released the lock the child obtains it; the lock file itself stays in the root.
  EXPECT_EQ(otherProcess(), 1);
  EXPECT_TRUE(fs::exists(root + "/.rootdir.lck"));
}

TEST_F(FileStoreTest, DumpBytesLayout) {
  std::string b;
  for (int i = 0; i < 300; i++) b += static_cast<char>(i < 2 ? 'A' + i : i % 256);
  dumpBytes(log.get(), b.substr(0, 22), true);
  auto l = log->lines();
  ASSERT_EQ(l.size(), 2u);
  // Position 4 skips the level prefix. 20 bytes take 40 digits and 19 spaces, 59 columns in all;
  // then come a 3-character separator and the text, where bytes that cannot be printed show as
  // dots.
  EXPECT_EQ(l[0].substr(4, 59 + 3 + 5), std::string("41 42 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13") + " - AB...");
  // Two bytes fill 5 columns, and 54 spaces keep the text in line with the row above.
  EXPECT_EQ(l[1], "ERR 14 15" + std::string(59 - 5, ' ') + " - ..");
  log->clear();
  dumpBytes(log.get(), b, false);
  l = log->lines();
  // 20 bytes a line make 12 full lines and one of 16 bytes.
  ASSERT_EQ(l.size(), 14u);  // 13 lines for 256 bytes, then the count left out
  EXPECT_EQ(l.back(), "ERR (44 more bytes not shown)");
}

// The root files checked by an independent reader: a Python program reads
// server.dat, clients.dat and subs.dat with zlib.crc32 and a hand-written
// protobuf decoder, then writes clients.dat and subs.dat of its own that the
// store recovers.
TEST_F(FileStoreTest, RootFormatsAgreeWithPythonReader) {
  // A Python build can lack zlib, so the import is tried and not just the interpreter.
  if (system("python3 -c 'import zlib' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  {
    auto s = open();
    ASSERT_FALSE(*s->Recover());
    ASSERT_FALSE(s->Init(info()));
    ASSERT_TRUE(s->AddClient(client("A")));
    ASSERT_TRUE(s->AddClient(client("B")));
    ASSERT_FALSE(s->DeleteClient("A"));
    auto ch = *s->CreateChannel("foo");
    spb::SubState sub;
    sub.ClientID = "B";
    ASSERT_FALSE(ch->Subs->CreateSub(sub));
    ASSERT_FALSE(ch->Subs->AddSeqPending(sub.ID, 9));
    // Nothing is pending any more, yet the log keeps all three records, and the script expects
    // their types in the order 1, 5, 4.
    ASSERT_FALSE(ch->Subs->AckSeqPending(sub.ID, 9));
    // Brings the buffered records to the files before the script opens them.
    ASSERT_FALSE(s->Close());
  }
  const std::string script = root + "/check.py";
  // In typed files the first header word has the type in its top 8 bits and the size in the lower
  // 24: type 5 with 4 bytes of payload is 0x05000004. server.dat is read as untyped, where the
  // whole word is the size. After its checks the script writes clients P1 and P2 with P1 removed,
  // and subscription 7 with 42 sent.
  WriteFile(script, R"PY(
import struct, sys, zlib
root = sys.argv[1]

def varint(b, i):
    v = s = 0
    while True:
        c = b[i]; i += 1
        v |= (c & 0x7f) << s; s += 7
        if c < 0x80: return v, i

def fields(b):
    out, i = {}, 0
    while i < len(b):
        key, i = varint(b, i)
        if key & 7 == 0:
            v, i = varint(b, i)
        else:
            n, i = varint(b, i); v = b[i:i+n]; i += n
        out[key >> 3] = v
    return out

def records(path, typed):
    b = open(path, 'rb').read()
    assert struct.unpack_from('<I', b, 0)[0] == 1, 'version'
    i, out = 4, []
    while i < len(b):
        word, crc = struct.unpack_from('<II', b, i)
        size = word & 0xffffff if typed else word
        payload = b[i+8:i+8+size]
        assert len(payload) == size and zlib.crc32(payload) == crc, path
        out.append(((word >> 24) if typed else 0, fields(payload)))
        i += 8 + size
    return out

srv = records(root + '/server.dat', False)
assert len(srv) == 1 and srv[0][1][1] == b'test-cluster', srv
cl = records(root + '/clients.dat', True)
assert [(t, f[1]) for t, f in cl] == [(1, b'A'), (1, b'B'), (2, b'A')], cl
subs = records(root + '/foo/subs.dat', True)
assert [t for t, f in subs] == [1, 5, 4], subs
assert subs[0][1][1] == 1 and subs[0][1][2] == b'B' and subs[1][1] == {1: 1, 2: 9}, subs

def rec(typ, payload):
    return struct.pack('<II', typ << 24 | len(payload), zlib.crc32(payload)) + payload
def s(field, v): return bytes([field << 3 | 2, len(v)]) + v
def u(field, v): return bytes([field << 3, v])
open(root + '/clients.dat', 'wb').write(struct.pack('<I', 1) +
    rec(1, s(1, b'P1')) + rec(1, s(1, b'P2')) + rec(2, s(1, b'P1')))
open(root + '/foo/subs.dat', 'wb').write(struct.pack('<I', 1) +
    rec(1, u(1, 7) + s(2, b'py')) + rec(5, u(1, 7) + u(2, 42)))
)PY");
  // A failed assert ends Python with a nonzero status, so this covers the checks in the script.
  ASSERT_EQ(system(("python3 " + script + " " + root).c_str()), 0);
  auto s = open();
  auto r = s->Recover();
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ((*r)->Clients.size(), 1u);
  EXPECT_EQ((*r)->Clients[0]->ID, "P2");
  auto& subs = (*r)->Channels["foo"]->Subscriptions;
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0]->Sub->ID, 7u);
  EXPECT_EQ(subs[0]->Sub->ClientID, "py");
  // The script's SubState has no LastSent; 42 comes from the sent record.
  EXPECT_EQ(subs[0]->Sub->LastSent, 42u);
  EXPECT_EQ(subs[0]->Pending, (PendingAcks{42}));
}

}  // namespace
}  // namespace torvan::broker::server::divo::stores
