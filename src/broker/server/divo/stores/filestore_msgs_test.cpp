/*
 * Drives one channel's message store against real files in a temporary directory and checks what
 * survives closing and reopening. Tests share one pattern: open without recovery, store messages,
 * close, alter the files on disk if the case needs it, then open with recovery and look every
 * sequence up again. Closing comes before any change by hand, because records and index entries
 * may still wait in memory until then. Each opening builds its shared state from the options as
 * they are at that call, so a test can change an option between two openings of the same files.
 */
#include "broker/server/divo/stores/filestore_msgs.h"

#include <filesystem>
#include <fstream>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "broker/server/divo/stores/filestore_testutil.h"

namespace torvan::broker::server::divo::stores {
namespace {

namespace fs = std::filesystem;

// Gives each test its own root holding one empty channel directory, foo. Tests that loop over
// configurations wipe and recreate foo themselves, since SetUp runs only once per test.
class MsgStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template must be a writable array,
    // not a string literal.
    char tmpl[] = "/tmp/fsmsgsXXXXXX";
    root = mkdtemp(tmpl);
    fs::create_directory(root + "/foo");
  }
  void TearDown() override { fs::remove_all(root); }

  fileStoreSharedPtr shared(FileStoreOptions o) {
    return testutil::SharedState(root, o);
  }
  // Content follows from the sequence: message 4 gets timestamp 4000 and a payload of repeated
  // 'e'. A ts of 0 selects this default, so a zero timestamp can't be requested.
  static MsgPtr msg(uint64_t seq, size_t size = 10, int64_t ts = 0) {
    auto m = std::make_shared<pb::MsgProto>();
    m->Sequence = seq;
    m->Subject = "foo";
    m->Data = std::string(size, static_cast<char>('a' + seq % 26));
    m->Timestamp = ts ? ts : static_cast<int64_t>(seq) * 1000;
    return m;
  }
  std::string root;
};

struct Config {
  const char* name;
  int64_t bufferSize;
  int64_t readBuf;
  int64_t sliceMax;
};

TEST_F(MsgStoreTest, StoreLookupAcrossSlicesAndReopen) {
  // Payloads grow by 50 bytes a message up to 1000, so "smallread" meets messages larger than its
  // 200-byte read buffer from sequence 4 on, and larger than its 512-byte write buffer from 11 on.
  // Slice limits of 7 and 3 spread the messages over several slices.
  Config configs[] = {{"buffered", 2 << 20, 2 << 20, 7},
                      {"unbuffered", 0, 0, 0},
                      {"smallread", 512, 200, 3}};
  for (auto& c : configs) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root + "/foo");
    fs::create_directory(root + "/foo");
    FileStoreOptions o = DefaultFileStoreOptions();
    o.BufferSize = c.bufferSize;
    o.ReadBufferSize = c.readBuf;
    o.SliceMaxMsgs = c.sliceMax;
    o.DoSync = false;
    {
      auto sh = shared(o);
      auto ms = FileMsgStore::New(sh, "foo", {}, false);
      ASSERT_TRUE(ms);
      for (uint64_t s = 1; s <= 20; s++) {
        auto r = (*ms)->Store(msg(s, s * 50));
        ASSERT_TRUE(r) << r.error().Text();
        EXPECT_EQ(*r, s);
      }
      EXPECT_EQ(*(*ms)->Store(msg(5)), 5u);  // not above last: nothing written
      // Gap: 21..24 become placeholders.
      ASSERT_TRUE((*ms)->Store(msg(25, 10)));
      // The count includes placeholders: 20 stored, 4 filled in for the gap, and message 25.
      auto st = (*ms)->State();
      EXPECT_EQ(st->count, 25);
      for (uint64_t s = 1; s <= 25; s++) {
        auto m = (*ms)->Lookup(s);
        ASSERT_TRUE(m) << m.error().Text();
        ASSERT_TRUE(*m) << s;
        EXPECT_EQ((*m)->Sequence, s);
        if (s > 20 && s < 25) EXPECT_TRUE((*m)->Data.empty());
      }
      // An absent sequence is a successful result holding a null pointer, not an error; hence the
      // dereference before the check.
      EXPECT_FALSE(*(*ms)->Lookup(26));
      EXPECT_EQ(*(*ms)->GetSequenceFromTimestamp(0), 1u);
      // 3500 lies between message 3 (3000) and message 4 (4000), and the first message not older
      // than the given time is returned.
      EXPECT_EQ(*(*ms)->GetSequenceFromTimestamp(3500), 4u);
      EXPECT_EQ(*(*ms)->GetSequenceFromTimestamp(25000), 25u);  // the last message's own stamp gives last
      // A time past the last message gives the sequence after it, 25 + 1.
      EXPECT_EQ(*(*ms)->GetSequenceFromTimestamp(99999), 26u);
      ASSERT_TRUE((*ms)->Close().ok());
      // Closing twice must succeed both times.
      ASSERT_TRUE((*ms)->Close().ok());
    }
    EXPECT_TRUE(fs::exists(root + "/foo/msgs.1.dat"));
    struct stat stt;
    ASSERT_EQ(stat((root + "/foo/msgs.1.dat").c_str(), &stt), 0);
    EXPECT_EQ(stt.st_mode & 0777, 0600u);
    // Recovery, a second time from the data files only.
    for (bool dropIndex : {false, true}) {
      // The store of the previous round is closed by now, so nothing holds the index files being
      // removed. Without them the sequences can come only from the records.
      if (dropIndex)
        for (auto& e : fs::directory_iterator(root + "/foo"))
          if (e.path().extension() == ".idx") fs::remove(e.path());
      auto sh = shared(o);
      auto ms = FileMsgStore::New(sh, "foo", {}, true);
      ASSERT_TRUE(ms) << ms.error().Text();
      auto fl = (*ms)->FirstAndLastSequence();
      EXPECT_EQ(fl->first, 1u);
      EXPECT_EQ(fl->last, 25u);
      for (uint64_t s = 1; s <= 25; s++) {
        auto m = (*ms)->Lookup(s);
        ASSERT_TRUE(m && *m) << s;
        EXPECT_EQ((*m)->Sequence, s);
      }
      EXPECT_EQ((*(*ms)->LastMsg())->Sequence, 25u);
      (*ms)->Close();
    }
  }
}

// A crash between the record and its entry, then a torn record at the end:
// the complete record gets its entry, the torn one is cut, the next store
// follows on.
TEST_F(MsgStoreTest, RecoveryOfDataPastIndexAndTornTail) {
  FileStoreOptions o = DefaultFileStoreOptions();
  o.BufferSize = 0;
  o.DoSync = false;
  std::string dat = root + "/foo/msgs.1.dat", idx = root + "/foo/msgs.1.idx";
  {
    auto ms = FileMsgStore::New(shared(o), "foo", {}, false);
    for (uint64_t s = 1; s <= 5; s++) ASSERT_TRUE((*ms)->Store(msg(s, 100)));
    (*ms)->Close();
  }
  // Drop the last entry (message 5 is complete in the data file) and add a
  // torn record after it.
  fs::resize_file(idx, fs::file_size(idx) - 32);
  {
    std::ofstream f(dat, std::ios::app | std::ios::binary);
    // The bytes form a record header announcing 0x64 = 100 bytes of payload, a 4-byte checksum,
    // and then just the 7 bytes of "partial". The explicit length of 15 is needed because the text
    // contains zero bytes.
    f.write("\x64\x00\x00\x00\x01\x02\x03\x04partial", 15);
  }
  auto ms = FileMsgStore::New(shared(o), "foo", {}, true);
  ASSERT_TRUE(ms) << ms.error().Text();
  // The index now ends at message 4, so 5 is found by reading on in the data file. The torn record
  // behind it is dropped even though TruncateUnexpectedEOF was not set.
  EXPECT_EQ((*ms)->FirstAndLastSequence()->last, 5u);
  EXPECT_EQ((**(*ms)->Lookup(5)).Sequence, 5u);
  ASSERT_TRUE((*ms)->Store(msg(6, 100)));
  (*ms)->Close();
  // A second recovery proves that message 6 was written where the torn bytes had begun; had they
  // stayed in between, the records would no longer follow one another.
  auto again = FileMsgStore::New(shared(o), "foo", {}, true);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ((*again)->FirstAndLastSequence()->last, 6u);
  for (uint64_t s = 1; s <= 6; s++) EXPECT_EQ((**(*again)->Lookup(s)).Sequence, s);
  (*again)->Close();

  // Without an index, a torn record fails the recovery unless asked to cut.
  fs::remove(idx);
  {
    std::ofstream f(dat, std::ios::app | std::ios::binary);
    f.write("\x64\x00\x00\x00\x01\x02\x03\x04partial", 15);
  }
  auto bad = FileMsgStore::New(shared(o), "foo", {}, true);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("unable to recover message store for [foo]"), std::string::npos)
      << bad.error().Text();
  // The failed recovery leaves no index behind, so the next opening again works from the data file
  // alone.
  EXPECT_FALSE(fs::exists(idx));
  o.TruncateUnexpectedEOF = true;
  auto cut = FileMsgStore::New(shared(o), "foo", {}, true);
  ASSERT_TRUE(cut) << cut.error().Text();
  EXPECT_EQ((*cut)->FirstAndLastSequence()->last, 6u);
  (*cut)->Close();
}

TEST_F(MsgStoreTest, DamagedIndexIsRebuiltAndBadNameFails) {
  FileStoreOptions o = DefaultFileStoreOptions();
  o.DoSync = false;
  std::string idx = root + "/foo/msgs.1.idx";
  {
    auto ms = FileMsgStore::New(shared(o), "foo", {}, false);
    for (uint64_t s = 1; s <= 5; s++) ASSERT_TRUE((*ms)->Store(msg(s, 100)));
    (*ms)->Close();
  }
  // A partial entry at the end, then zeros.
  for (int round = 0; round < 2; round++) {
    {
      std::ofstream f(idx, std::ios::app | std::ios::binary);
      // Ten bytes are less than one 32-byte entry; 64 zero bytes are two whole entries that decode
      // as padding.
      std::string junk = round == 0 ? std::string(10, '\x07') : std::string(64, '\0');
      f.write(junk.data(), junk.size());
    }
    auto ms = FileMsgStore::New(shared(o), "foo", {}, true);
    ASSERT_TRUE(ms) << ms.error().Text();
    EXPECT_EQ((*ms)->FirstAndLastSequence()->last, 5u);
    (*ms)->Close();
    // Recovery restores the exact size, 4 + 5 * 32 = 164 bytes, so the second round starts from a
    // whole index again.
    EXPECT_EQ(fs::file_size(idx), 4u + 5 * 32);
  }
  { std::ofstream f(root + "/foo/msgs.x.dat"); }
  // The file is empty, but its name has no number where the slice number belongs, and that alone
  // fails the whole recovery.
  auto bad = FileMsgStore::New(shared(o), "foo", {}, true);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("message log has an invalid name: msgs.x.dat"),
            std::string::npos);
}

TEST_F(MsgStoreTest, DescriptorLimitAndEmpty) {
  FileStoreOptions o = DefaultFileStoreOptions();
  o.FileDescriptorsLimit = 2;
  // One message per slice makes ten slices with two files each, twenty files under a limit of two
  // descriptors. The lookups below therefore have to reopen files that were closed to make room.
  o.SliceMaxMsgs = 1;
  o.DoSync = false;
  auto ms = FileMsgStore::New(shared(o), "foo", {}, false);
  for (uint64_t s = 1; s <= 10; s++) ASSERT_TRUE((*ms)->Store(msg(s)));
  for (uint64_t s = 1; s <= 10; s++) ASSERT_EQ((**(*ms)->Lookup(s)).Sequence, s);
  int open = 0;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // Each entry is a link to the open file, and the prefix test keeps those below this test's
    // root. The error_code overload yields an empty path if a descriptor is gone by the time its
    // link is read.
    if (fs::read_symlink(e.path(), ec).string().rfind(root, 0) == 0) open++;
  }
  EXPECT_LE(open, 3);  // soft limit: the two of the slice in use plus none other idle
  EXPECT_EQ((*ms)->sliceCount(), 10u);
  ASSERT_TRUE((*ms)->Empty().ok());
  EXPECT_FALSE(fs::exists(root + "/foo/msgs.1.dat"));
  // Sequence 1 is accepted although 10 had been stored: Empty also resets the last sequence,
  // otherwise this call would write nothing and the file would not reappear.
  ASSERT_TRUE((*ms)->Store(msg(1)));
  EXPECT_TRUE(fs::exists(root + "/foo/msgs.1.dat"));
  (*ms)->Close();
}


// The layouts checked by an independent reader: a Python program reads the
// store's files with zlib.crc32 and writes a slice of its own that the store
// recovers.
TEST_F(MsgStoreTest, FormatsAgreeWithPythonReader) {
  if (system("python3 -c 'import zlib' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  FileStoreOptions o = DefaultFileStoreOptions();
  o.DoSync = false;
  {
    auto ms = FileMsgStore::New(shared(o), "foo", {}, false);
    for (uint64_t s = 1; s <= 3; s++) ASSERT_TRUE((*ms)->Store(msg(s, 300)));
    (*ms)->Close();
  }
  std::string py = root + "/check.py";
  {
    std::ofstream f(py);
    // The script's '<QQqII' is an unpadded little-endian entry of 8+8+8+4+4 = 32 bytes. Its enc
    // function writes the protobuf fields by hand; a tag is the field number times 8 plus the wire
    // type, so 0x22 is field 4, length-delimited.
    f << R"PY(
import struct, sys, zlib
d = sys.argv[1]
def varint(b, i):
    v = s = 0
    while True:
        c = b[i]; i += 1; v |= (c & 0x7f) << s; s += 7
        if c < 0x80: return v, i
def seq_of(p):
    v, i = varint(p, 1)
    assert p[0] == 0x08
    return v
dat = open(d + '/foo/msgs.1.dat', 'rb').read()
idx = open(d + '/foo/msgs.1.idx', 'rb').read()
assert struct.unpack('<I', dat[:4])[0] == 1 and struct.unpack('<I', idx[:4])[0] == 1
off, k = 4, 0
while off < len(dat):
    size, crc = struct.unpack('<II', dat[off:off+8])
    p = dat[off+8:off+8+size]
    assert zlib.crc32(p) == crc
    e = idx[4+32*k:4+32*k+32]
    s, o, ts, sz, c = struct.unpack('<QQqII', e)
    assert zlib.crc32(e[:28]) == c and o == off and sz == size and s == seq_of(p) == k + 1
    off += 8 + size; k += 1
assert k == 3 and len(idx) == 4 + 32 * 3
# A slice of our own: sequences 4 and 5 in msgs.2.dat, no index.
def enc(seq, ts, data):
    def v(n):
        out = b''
        while True:
            if n < 0x80: return out + bytes([n])
            out += bytes([n & 0x7f | 0x80]); n >>= 7
    return b'\x08' + v(seq) + b'\x12\x03foo' + b'\x22' + v(len(data)) + data + b'\x28' + v(ts)
with open(d + '/foo/msgs.2.dat', 'wb') as f:
    f.write(struct.pack('<I', 1))
    for seq in (4, 5):
        p = enc(seq, seq * 1000, b'py%d' % seq)
        f.write(struct.pack('<II', len(p), zlib.crc32(p)) + p)
print('ok')
)PY";
  }
  // A failed Python assert exits with a non-zero status, which fails the test here.
  ASSERT_EQ(system(("python3 " + py + " " + root).c_str()), 0);
  auto ms = FileMsgStore::New(shared(o), "foo", {}, true);
  ASSERT_TRUE(ms) << ms.error().Text();
  EXPECT_EQ((*ms)->FirstAndLastSequence()->last, 5u);
  EXPECT_EQ((**(*ms)->Lookup(5)).Data, "py5");
  EXPECT_EQ((**(*ms)->Lookup(4)).Timestamp, 4000);
  // Recovery also writes the index that the hand-made slice lacked.
  EXPECT_TRUE(fs::exists(root + "/foo/msgs.2.idx"));
  (*ms)->Close();
}


// A write that fails part-way (the file-size limit stands in for a full disk)
// leaves no partial record behind: the next message's entry points at its own
// record, and recovery finds every stored message.
TEST_F(MsgStoreTest, FailedWriteIsCutBack) {
  for (int64_t bufferSize : {int64_t{0}, int64_t{1024}}) {
    SCOPED_TRACE(bufferSize);
    fs::remove_all(root + "/foo");
    fs::create_directory(root + "/foo");
    FileStoreOptions o = DefaultFileStoreOptions();
    o.BufferSize = bufferSize;
    o.DoSync = false;
    auto ms = FileMsgStore::New(shared(o), "foo", {}, false);
    ASSERT_TRUE((*ms)->Store(msg(1, 100)));
    ASSERT_TRUE((*ms)->Flush().ok());
    // By default this signal ends the process when a write passes the limit; ignored, it lets the
    // write fail with an error the store can handle. It must be set before the limit is lowered.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit old, lim;
    getrlimit(RLIMIT_FSIZE, &old);
    lim = old;
    // The limit is 4 + 216 + 50 = 270 bytes and applies to every file the process writes; the
    // index stays below it. Only the soft limit changes, so it can be raised again afterwards.
    lim.rlim_cur = 4 + 2 * 108 + 50;  // room for one more record and half of the next
    setrlimit(RLIMIT_FSIZE, &lim);
    uint64_t s = 2;
    bool failed = false;
    for (; s < 10 && !failed; s++) {
      // Without a buffer the failure can show in Store, with one it may show only in Flush, so
      // both are tried for each message.
      if (!(*ms)->Store(msg(s, 100))) failed = true;
      else if (!(*ms)->Flush().ok()) failed = true;
    }
    // Restored before the assertion, which would otherwise leave the test with the limit still in
    // force.
    setrlimit(RLIMIT_FSIZE, &old);
    ASSERT_TRUE(failed);
    // Whether the failing message counts as stored depends on where the failure showed, so the
    // store is asked instead of relying on s.
    uint64_t lastGood = (*ms)->FirstAndLastSequence()->last;
    ASSERT_TRUE((*ms)->Store(msg(lastGood + 1, 100)));
    ASSERT_TRUE((*ms)->Flush().ok());
    for (uint64_t q = 1; q <= lastGood + 1; q++) {
      auto m = (*ms)->Lookup(q);
      ASSERT_TRUE(m && *m) << q;
    }
    (*ms)->Close();
    auto again = FileMsgStore::New(shared(o), "foo", {}, true);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ((*again)->FirstAndLastSequence()->last, lastGood + 1);
    for (uint64_t q = 1; q <= lastGood + 1; q++) {
      auto m = (*again)->Lookup(q);
      ASSERT_TRUE(m && *m) << q;
      EXPECT_EQ((*m)->Sequence, q);
    }
    (*again)->Close();
  }
}


// An index whose last entry names another sequence than the record at its
// offset is cut back to its version word and rebuilt from the data file.
TEST_F(MsgStoreTest, WrongLastIndexEntryIsRebuilt) {
  FileStoreOptions o = DefaultFileStoreOptions();
  o.DoSync = false;
  std::string idx = root + "/foo/msgs.1.idx";
  {
    auto ms = FileMsgStore::New(shared(o), "foo", {}, false);
    for (uint64_t s = 1; s <= 4; s++) ASSERT_TRUE((*ms)->Store(msg(s, 50)));
    (*ms)->Close();
  }
  std::string content;
  {
    std::ifstream f(idx, std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(f), {});
  }
  ASSERT_EQ(content.size(), 4u + 4 * 32);
  char* last = content.data() + 4 + 3 * 32;
  auto e = readIndexFromBuffer(last, CRCTable(), true);
  ASSERT_TRUE(e);
  // Only the sequence changes, from 4 to 9, and addIndex computes a matching checksum. The entry
  // therefore decodes without error, and only comparing it with the record at its offset reveals
  // the mismatch.
  addIndex(last, CRCTable(), 9, e->second.offset, e->second.timestamp, e->second.msgSize);
  {
    std::ofstream f(idx, std::ios::binary | std::ios::trunc);
    f.write(content.data(), content.size());
  }
  auto ms = FileMsgStore::New(shared(o), "foo", {}, true);
  ASSERT_TRUE(ms) << ms.error().Text();
  EXPECT_EQ((*ms)->FirstAndLastSequence()->last, 4u);
  for (uint64_t s = 1; s <= 4; s++) EXPECT_EQ((**(*ms)->Lookup(s)).Sequence, s);
  (*ms)->Close();
  std::ifstream f(idx, std::ios::binary);
  std::string rebuilt((std::istreambuf_iterator<char>(f)), {});
  // Entry 4 starts at byte 4 + 3 * 32 = 100 and names sequence 4 again on disk, not just in
  // memory.
  EXPECT_EQ(readIndexFromBuffer(rebuilt.data() + 4 + 3 * 32, CRCTable(), true)->first, 4u);
}

}  // namespace
}  // namespace torvan::broker::server::divo::stores
