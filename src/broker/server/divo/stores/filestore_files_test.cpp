/*
 * Checks the store's framing, version word, descriptor limit and buffers against real files in a
 * temporary directory and against in-memory sources and sinks. The framing tests send bytes from
 * writeRecord to readRecord, or feed hand-built headers to readRecord alone. The manager tests
 * follow a file through its states and compare the manager's count with the descriptors the
 * process really has open. Where a test checks exact texts, changing a message in the store means
 * changing it here too.
 */
#include "broker/server/divo/stores/filestore_files.h"

#include <cstring>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace torvan::broker::server::divo::stores {
namespace {

namespace fs = std::filesystem;

// Supplies the MarshalTo that writeRecord calls; the caller passes the size separately, and it
// must equal the length of s.
struct rawRec {
  std::string s;
  size_t Size() const { return s.size(); }
  size_t MarshalTo(std::span<char> b) const {
    std::memcpy(b.data(), s.data(), s.size());
    return s.size();
  }
};

// An in-memory source over a string.
struct strSource : byteSource {
  // The source owns its copy of the bytes, so a temporary string can be passed in.
  std::string data;
  size_t pos = 0;
  explicit strSource(std::string d) : data(std::move(d)) {}
  base::net::IoResult Read(std::span<char> b) override {
    if (pos >= data.size()) return {0, base::ErrEOF};
    size_t n = std::min(b.size(), data.size() - pos);
    std::memcpy(b.data(), data.data() + pos, n);
    pos += n;
    return {n, {}};
  }
  // Gives an exact count, which lets readRecord refuse an oversized record before allocating.
  int64_t Remaining() override { return static_cast<int64_t>(data.size() - pos); }
};

// Inherits Buffered, which returns 0, so writeRecord does not flush and hands over header and
// payload in one Write.
struct strSink : byteSink {
  std::string data;
  Error Write(std::string_view d) override {
    data.append(d);
    return {};
  }
};

// Declared first in the tests that use it, so it is destroyed last, after the files and managers
// inside the directory.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/fsfilesXXXXXX";
    // mkdtemp fills in the X characters in place, so it needs a writable array and not a literal.
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

TEST(CRC, KnownValues) {
  // These are the well-known check values of CRC-32 and CRC-32C; the second polynomial is not
  // zlib's and so goes through the table.
  EXPECT_EQ(CRCTable().Checksum("123456789"), 0xCBF43926u);
  EXPECT_EQ(CRCTable(0x82F63B78).Checksum("123456789"), 0xE3069283u);
  // The table path and the zlib path agree for the default polynomial.
  std::string big(100000, 'x');
  // As 31 is odd, multiplying by it modulo 256 reaches all byte values, so each table entry gets
  // used.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 31);
  CRCTable ieee;
  // The table is rebuilt here because a CRCTable with the default polynomial goes to zlib and does
  // not use its own.
  uint32_t c = 0xFFFFFFFFu;
  uint32_t table[256];
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t v = i;
    for (int k = 0; k < 8; k++) v = (v & 1) ? (v >> 1) ^ 0xEDB88320u : v >> 1;
    table[i] = v;
  }
  for (unsigned char ch : big) c = table[(c ^ ch) & 0xFF] ^ (c >> 8);
  EXPECT_EQ(ieee.Checksum(big), ~c);
}

TEST(Framing, RoundTripTypedAndTypeless) {
  CRCTable crc;
  // Type 0 selects the typeless header, and 255 fills the whole top byte: with 1000 bytes the word
  // is 0xFF0003E8.
  for (uint8_t type : {uint8_t{0}, uint8_t{1}, uint8_t{255}}) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{1000}}) {
      strSink sink;
      std::vector<char> buf;
      rawRec rec{std::string(size, 'a')};
      auto n = writeRecord(sink, buf, type, rec, rec.Size(), crc);
      ASSERT_TRUE(n) << n.error().Text();
      EXPECT_EQ(*n, size + 8);
      strSource src(sink.data);
      std::vector<char> rbuf;
      auto r = readRecord(src, rbuf, type != 0, crc, true, 0);
      if (size == 0 && type == 0) {
        // A typeless empty record has an all-zero header (the CRC of nothing
        // is 0): it reads as padding.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), PaddedEOFError);
        continue;
      }
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->size, size);
      EXPECT_EQ(r->type, type);
      EXPECT_EQ(std::string(rbuf.data(), r->size), rec.s);
    }
  }
}

TEST(Framing, ScratchBufferGrowth) {
  std::vector<char> b;
  // The first request is met exactly, a smaller one changes nothing, and 1001 times 1.1 is cut to
  // 1101.
  ensureBuffer(b, 1000);
  EXPECT_EQ(b.size(), 1000u);
  ensureBuffer(b, 500);
  EXPECT_EQ(b.size(), 1000u);
  ensureBuffer(b, 1001);
  EXPECT_EQ(b.size(), 1101u);
}

TEST(Framing, MaxTypedSizeAndTooBig) {
  CRCTable crc;
  strSink sink;
  std::vector<char> buf;
  // 16777215 bytes fill the 24 size bits completely. One byte more would carry into the type byte,
  // which the typeless form does not have.
  rawRec rec{std::string(maxTypedRecordSize, 'z')};
  ASSERT_TRUE(writeRecord(sink, buf, 1, rec, rec.Size(), crc));
  rawRec big{std::string(maxTypedRecordSize + 1, 'z')};
  strSink sink2;
  ASSERT_TRUE(writeRecord(sink2, buf, 0, big, big.Size(), crc));  // typeless: fine
  // The statement runs in a child process, so the abort in storeFatal does not end the test run,
  // and the text is matched against the child's stderr.
  EXPECT_DEATH(
      {
        strSink s;
        (void)writeRecord(s, buf, 1, big, big.Size(), crc);
      },
      "record size too big");
}

TEST(Framing, ReadErrors) {
  CRCTable crc;
  std::vector<char> buf;
  struct Case {
    std::string input;
    bool typed;
    std::string want;  // error text
  };
  std::string zero8(8, '\0');
  // type 1, size 0, crc 1
  std::string badEmpty("\x00\x00\x00\x01\x01\x00\x00\x00", 8);
  // typeless size 3, wrong crc, payload "abc"
  std::string badCrc("\x03\x00\x00\x00\x01\x02\x03\x04" "abc", 11);
  // size 1 GiB declared, 2 payload bytes present: cut record, nothing allocated
  std::string huge("\x00\x00\x00\x40\x00\x00\x00\x00" "ab", 10);
  // The cases separate the ways a read can end: zero padding, 7 of 8 header bytes, no input at
  // all, a wrong checksum with and without payload, and a size larger than the input.
  Case cases[] = {
      {zero8, true, PaddedEOFError.Text()},
      {std::string(7, '\x01'), true, "unexpected EOF"},
      {"", true, "EOF"},
      {badEmpty, true, "corrupted data, expected crc to be 0x00000001, got 0x00000000"},
      {badCrc, false,
       fmt::format("corrupted data, expected crc to be 0x04030201, got 0x{:08x}",
                   crc.Checksum("abc"))},
      {huge, false, "unexpected EOF"},
  };
  for (auto& c : cases) {
    // buf is shared by all cases, so the size check after the loop covers the oversized header
    // too.
    strSource src(c.input);
    auto r = readRecord(src, buf, c.typed, crc, true, 0);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  EXPECT_LT(buf.size(), 1u << 20);
  // Padded EOF is recognised by identity.
  strSource src(zero8);
  // The typeless form recognises the padding as well, since type and size are both 0 there.
  EXPECT_EQ(readRecord(src, buf, false, crc, true, 0).error(), PaddedEOFError);
  // Without checking, a damaged payload comes back as it is.
  strSource src2(badCrc);
  auto r = readRecord(src2, buf, false, crc, false, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(buf.data(), r->size), "abc");
  // Expected size.
  strSource src3(badCrc);
  // The size is compared before the payload is read, so the mismatch shows up although checksums
  // are off.
  EXPECT_EQ(readRecord(src3, buf, false, crc, false, 4).error().Text(),
            "expected record size to be 4 bytes, got 3 bytes");
  // Type 1 size 0 crc 0 is an empty payload, not padding.
  strSource src4(std::string("\x00\x00\x00\x01\x00\x00\x00\x00", 8));
  auto e = readRecord(src4, buf, true, crc, true, 0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->size, 0u);
  EXPECT_EQ(e->type, 1);
}

TEST(Files, VersionWordAndModes) {
  TempDir d;
  std::string p = d.path + "/f";
  {
    // The handle closes at the end of the block, so the next open finds a finished file of 4
    // bytes, the version word alone.
    auto f = openFileWithFlags(p, O_RDWR | O_CREAT | O_APPEND);
    ASSERT_TRUE(f) << f.error().Text();
  }
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(openFileWithFlags(p, O_RDWR));  // existing, valid

  struct Case {
    std::string content;
    std::string want;
  };
  Case cases[] = {
      {std::string("\x00\x00\x00\x00", 4), "unsupported file version: 0 (supports [1..1])"},
      {std::string("\x02\x00\x00\x00", 4), "unsupported file version: 2 (supports [1..1])"},
      {"\x01\x00", "unable to verify file version: unexpected EOF"},
  };
  for (auto& c : cases) {
    // O_TRUNC clears the previous case, so the file holds exactly the bytes under test.
    int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_EQ(::write(fd, c.content.data(), c.content.size()), ssize_t(c.content.size()));
    ::close(fd);
    auto f = openFileWithFlags(p, O_RDWR);
    ASSERT_FALSE(f);
    // The 2-byte file fails while reading the word, the others while comparing it, hence the two
    // forms of message.
    EXPECT_EQ(f.error().Text(), c.want);
  }
  // An empty file (a crash right after its creation) is taken as new.
  {
    int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC);
    ::close(fd);
    // The version word is written again here, and the open without O_APPEND below then reads it
    // back as valid.
    ASSERT_TRUE(openFileWithFlags(p, O_RDWR | O_APPEND));
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);
    ASSERT_TRUE(openFileWithFlags(p, O_RDWR));
  }
  auto t = getTempFile(d.path, "subs");
  ASSERT_TRUE(t) << t.error().Text();
  ASSERT_EQ(stat((*t)->Name().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 4);
}

// Counts this process's descriptors whose target path starts with dir, a check that does not
// depend on the manager's own counter.
int countFDsUnder(const std::string& dir) {
  int n = 0;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) {
    // An entry may vanish between listing and reading; the error code makes the loop skip it and
    // not throw.
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind(dir, 0) == 0) n++;
  }
  return n;
}

TEST(FilesManager, SoftLimit) {
  TempDir d;
  filesManager fm(d.path, 2);
  auto a = fm.createFile("a", O_RDWR | O_CREAT | O_APPEND, nullptr);
  auto b = fm.createFile("b", O_RDWR | O_CREAT | O_APPEND, nullptr);
  ASSERT_TRUE(a && b);
  // Until they are unlocked, both files are in use and could not be closed to make room.
  fm.unlockFile(a->get());
  fm.unlockFile(b->get());
  int closedCalls = 0;
  fm.setBeforeCloseCb(a->get(), [&] {
    closedCalls++;
    return Error();
  });
  fm.setBeforeCloseCb(b->get(), [&] {
    closedCalls++;
    return Error();
  });
  // The count is at the limit of 2, so one of a and b is closed and c takes its place: 2 - 1 + 1 =
  // 2, with one callback run.
  auto c = fm.createFile("c", O_RDWR | O_CREAT | O_APPEND, nullptr);
  ASSERT_TRUE(c);
  EXPECT_EQ(fm.openedFDs(), 2);
  EXPECT_EQ(closedCalls, 1);
  EXPECT_EQ(countFDsUnder(d.path), 2);
  // The closed one reopens on its next take.
  file* closed = (*a)->state.load() == fileClosed ? a->get() : b->get();
  // Reopening is again at the limit, so the other unused file is closed in turn. That is why the
  // branch below allows for either state.
  auto was = fm.lockFile(closed);
  ASSERT_TRUE(was);
  EXPECT_FALSE(*was);
  // With every file held, the limit is exceeded.
  file* other = closed == a->get() ? b->get() : a->get();
  if (other->state.load() == fileOpened) ASSERT_TRUE(*fm.lockFile(other));
  else ASSERT_FALSE(*fm.lockFile(other));
  auto e = fm.createFile("e", O_RDWR | O_CREAT | O_APPEND, nullptr);
  ASSERT_TRUE(e);
  // With c and the two retaken files in use there is nothing to close, so the count passes the
  // limit of 2.
  EXPECT_GE(fm.openedFDs(), 3);
  EXPECT_FALSE(fm.lockFileIfOpened(e->get()));  // in use already
  EXPECT_TRUE(fm.closeLockedFile(e->get()).ok());
  EXPECT_FALSE(fm.lockFileIfOpened(e->get()));  // closed: never reopened here
  // Removing a closed file does not touch the count.
  int64_t before = fm.openedFDs();
  // The local filePtr keeps the object alive after the manager forgets it, which makes the
  // openFile calls below valid.
  EXPECT_TRUE(fm.remove(e->get()));
  EXPECT_EQ(fm.openedFDs(), before);
  EXPECT_FALSE(fm.openFile(e->get()).ok());
  EXPECT_EQ(fm.openFile(e->get()).Text(),
            fmt::format("unable to open file \"{}/e\", it has been removed", d.path));
  // A file held by its owner cannot be removed.
  EXPECT_FALSE(fm.remove(closed));
  fm.unlockFile(closed);
  fm.unlockFile(other);
  // c is still held by its owner: it keeps its handle and the close reports it.
  Error cerr = fm.close();
  EXPECT_NE(cerr.Text().find("is still probably locked"), std::string::npos) << cerr.Text();
  // The one descriptor left is that of c; a and b were unlocked and could be closed.
  EXPECT_EQ(countFDsUnder(d.path), 1);
  auto late = fm.createFile("x", O_RDWR | O_CREAT, nullptr);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "unable to create file \"x\", store is being closed");
  // A second close returns at once without error and does not report c again.
  EXPECT_TRUE(fm.close().ok());
}

TEST(FilesManager, TruncateAppendFile) {
  TempDir d;
  // A limit of 0 turns the limit off.
  filesManager fm(d.path, 0);
  auto f = fm.createFile("t", O_RDWR | O_CREAT | O_APPEND, nullptr);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->handle->Write("0123456789").ok());
  int calls = 0;
  fm.setBeforeCloseCb(f->get(), [&] {
    calls++;
    return Error();
  });
  // The file has 4 bytes of version word and 10 of data; cutting it to 8 leaves the digits 0123.
  // The callback count shows that append mode closes the file once on the way.
  ASSERT_TRUE(fm.truncateFile(f->get(), 8).ok());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ((*f)->state.load(), fileInUse);
  EXPECT_EQ(*(*f)->handle->Size(), 8);
  // Written through the reopened handle, which appends, so the 2 bytes land at offset 8.
  ASSERT_TRUE((*f)->handle->Write("ab").ok());
  EXPECT_EQ(*(*f)->handle->Size(), 10);
  fm.unlockFile(f->get());
  EXPECT_TRUE(fm.close().ok());
  // The closed manager is checked before the file's state, so this is an error and not a fatal
  // stop.
  EXPECT_EQ(fm.openFile(f->get()).Text(),
            fmt::format("unable to open file \"{}/t\", store is being closed", d.path));
}

TEST(BufferedWriter, GrowsAndShrinks) {
  TempDir d;
  auto f = openFileWithFlags(d.path + "/w", O_RDWR | O_CREAT | O_APPEND);
  ASSERT_TRUE(f);
  bufferedWriter bw(512, 4096);
  bw.createNewWriter(f->get());
  EXPECT_EQ(bw.bufSize(), 512);
  // Doubling 512 gives 1024, which is below the 3000 required; doubling again gives 6000, which
  // the maximum cuts to 4096.
  auto w = bw.expand(f->get(), 3000);
  ASSERT_TRUE(w);
  EXPECT_EQ(bw.bufSize(), 3000);
  ASSERT_TRUE(bw.expand(f->get(), 100));
  EXPECT_EQ(bw.bufSize(), 4096);
  // First tick: notice only. Second: halve. Third: halve again.
  ASSERT_TRUE(bw.tryShrinkBuffer(f->get()));
  EXPECT_EQ(bw.bufSize(), 4096);
  EXPECT_TRUE(bw.shrinkReq());
  ASSERT_TRUE(bw.tryShrinkBuffer(f->get()));
  EXPECT_EQ(bw.bufSize(), 2048);
  // Writes filling more than half cancel the request.
  ASSERT_TRUE(bw.buf()->Write(std::string(1500, 'x')).ok());
  bw.checkShrinkRequest();
  EXPECT_FALSE(bw.shrinkReq());
  ASSERT_TRUE(bw.buf()->Flush().ok());
  EXPECT_EQ(*(*f)->Size(), 4 + 1500);
  // The first call sets the request again, the next two halve to 1024 and 512, and the rest find
  // the minimum and change nothing.
  for (int i = 0; i < 10; i++) ASSERT_TRUE(bw.tryShrinkBuffer(f->get()));
  EXPECT_EQ(bw.bufSize(), 512);
}

TEST(BufferPool, ReusesLargeEnough) {
  auto& p = bufferPool::Default();
  auto b = p.Get(1000);
  EXPECT_GE(b.size(), 1000u);
  const char* data = b.data();
  p.Put(std::move(b));
  auto c = p.Get(500);
  // The same address proves reuse: the pool gives out the buffer returned last, and moving a
  // vector keeps its memory.
  EXPECT_EQ(c.data(), data);
  p.Put(std::move(c));
  // The pooled buffer may be too small for this request, in which case Get must allocate a new
  // one.
  auto e = p.Get(5000);
  EXPECT_GE(e.size(), 5000u);
}

}  // namespace
}  // namespace torvan::broker::server::divo::stores
