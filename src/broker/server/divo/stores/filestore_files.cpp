/*
 * Turns records into checksummed bytes on disk and back, and hands out the files that hold them
 * under a soft limit on open descriptors. Reading goes from readRecord through readFull to a
 * byteSource, either an osFile or a bufReader over one; writing gathers in a bufWriter, which a
 * bufferedWriter replaces with a larger or smaller one as needed. filesManager guards a file by an
 * atomic state: a caller takes it with createFile or lockFile, uses the handle, then gives it back
 * with unlockFile, after which it may be closed to make room. The file table and the descriptor
 * count are shared under mu_.
 */
#include "broker/server/divo/stores/filestore_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/timer.h"

namespace torvan::broker::server::divo::stores {

namespace {
// Reads and writes above this size run through base::Blocking.
constexpr size_t kLargeIO = 64 * 1024;

// The first byte is the lowest, whatever the byte order of the machine. Going through uint8_t
// stops a char of 0x80 or more from being sign-extended over the higher bytes.
uint32_t le32(const char* b) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(static_cast<uint8_t>(b[i])) << (8 * i);
  return v;
}
}  // namespace

void storeFatal(const std::string& text) {
  std::fprintf(stderr, "unexpected failure: %s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

// ---- checksum ----

CRCTable::CRCTable(uint32_t polynomial) : poly_(polynomial), zlib_(polynomial == 0xEDB88320u) {
  // Entry i is what eight single-bit steps make of the byte i, which lets Checksum advance a whole
  // byte per lookup.
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ polynomial : c >> 1;
    table_[i] = c;
  }
}

uint32_t CRCTable::Checksum(std::string_view data) const {
  if (zlib_) {
    uLong c = crc32(0L, Z_NULL, 0);
    const auto* p = reinterpret_cast<const Bytef*>(data.data());
    size_t left = data.size();
    while (left > 0) {
      // zlib takes its length as a uInt, so longer data is fed in pieces of at most 1 GiB, with
      // the running value carried from one piece to the next.
      uInt n = left > (1u << 30) ? (1u << 30) : static_cast<uInt>(left);
      c = crc32(c, p, n);
      p += n;
      left -= n;
    }
    return static_cast<uint32_t>(c);
  }
  // Starting from all ones and inverting at the end are the same conventions zlib applies inside
  // crc32, so both paths agree for a shared polynomial. Empty data gives 0 on either path.
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char ch : data) c = table_[(c ^ ch) & 0xFF] ^ (c >> 8);
  return ~c;
}

// ---- os files ----

Error sysError(std::string_view op, const std::string& path, int err) {
  return Error::New(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Loops because one Read may return less than asked. With a 4-byte buffer, a source ending after 0
// bytes gives ErrEOF and one ending after 2 gives ErrUnexpectedEOF; readRecord relies on that to
// tell a finished file from a cut header.
Error readFull(byteSource& src, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto r = src.Read(buf.subspan(got));
    got += r.n;
    // A full buffer wins over an error delivered with the last bytes, so that error is not
    // reported here.
    if (got >= buf.size()) break;
    if (r.err) {
      if (r.err == base::ErrEOF && got > 0) return base::ErrUnexpectedEOF;
      return r.err;
    }
    if (r.n == 0) return got > 0 ? base::ErrUnexpectedEOF : base::ErrEOF;
  }
  return {};
}

osFile::~osFile() {
  if (fd_ >= 0) ::close(fd_);
}

// A write may take part of the data, so the loop goes on from done, and an interrupted call is
// repeated. On an error, bytes before done are already in the file; a caller that needs whole
// records has to cut it back.
Error osFile::Write(std::string_view data) {
  auto body = [&]() -> Error {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return sysError("write", name_, errno);
      }
      done += static_cast<size_t>(n);
    }
    return {};
  };
  if (data.size() > kLargeIO) return base::Blocking(body);
  return body();
}

base::net::IoResult osFile::Read(std::span<char> buf) {
  auto body = [&]() -> base::net::IoResult {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return {0, sysError("read", name_, errno)};
      }
      // A zero from read means the end of the file, except when nothing was asked for; an empty
      // buffer therefore yields 0 bytes and no error.
      if (n == 0 && !buf.empty()) return {0, base::ErrEOF};
      return {static_cast<size_t>(n), {}};
    }
  };
  if (buf.size() > kLargeIO) return base::Blocking(body);
  return body();
}

Result<int64_t> osFile::Seek(int64_t offset, int whence) {
  off_t r = ::lseek(fd_, offset, whence);
  if (r < 0) return base::Unexpected(sysError("seek", name_, errno));
  return static_cast<int64_t>(r);
}

// Measures from the current position: at position 4 of a 14-byte file it returns 10, and past the
// end it returns 0. readRecord compares this with a declared size before it allocates.
int64_t osFile::Remaining() {
  off_t pos = ::lseek(fd_, 0, SEEK_CUR);
  struct stat st;
  if (pos < 0 || ::fstat(fd_, &st) != 0) return -1;
  return st.st_size > pos ? static_cast<int64_t>(st.st_size - pos) : 0;
}

Error osFile::Truncate(int64_t size) {
  if (::ftruncate(fd_, size) != 0) return sysError("truncate", name_, errno);
  return {};
}

Error osFile::Sync() {
  return base::Blocking([&]() -> Error {
    if (::fsync(fd_) != 0) return sysError("sync", name_, errno);
    return {};
  });
}

Result<int64_t> osFile::Size() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return base::Unexpected(sysError("stat", name_, errno));
  return static_cast<int64_t>(st.st_size);
}

Error osFile::Close() {
  if (fd_ < 0) return {};
  int r = ::close(fd_);
  // Cleared even when close reports an error, so that neither a second Close nor the destructor
  // closes a descriptor number that may have been reused since.
  fd_ = -1;
  if (r != 0) return sysError("close", name_, errno);
  return {};
}

Result<osFilePtr> openOSFile(const std::string& path, int flags) {
  // O_CLOEXEC keeps the descriptor out of programs started by this process.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, storeFileMode);
  if (fd < 0) return base::Unexpected(sysError("open", path, errno));
  return std::make_unique<osFile>(fd, path);
}

Error syncDir(const std::string& dir) {
  return base::Blocking([&]() -> Error {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return sysError("open", dir, errno);
    int r = ::fsync(fd);
    // errno is saved at once, since the close that follows may overwrite it.
    int e = errno;
    ::close(fd);
    if (r != 0) return sysError("sync", dir, e);
    return {};
  });
}

// ---- buffered writer and reader ----

Error bufWriter::Write(std::string_view data) {
  // The held bytes go out first to keep the file in write order, and a piece as large as the whole
  // buffer then skips the copy. With a 512-byte buffer holding 500, a write of 20 flushes 500 and
  // holds 20, while a write of 600 flushes 500 and goes straight to the file. If the flush fails,
  // the new data is not taken.
  if (data.size() > buf_.size() - n_) {
    if (auto err = Flush()) return err;
    if (data.size() >= buf_.size()) return f_->Write(data);
  }
  std::memcpy(buf_.data() + n_, data.data(), data.size());
  n_ += data.size();
  return {};
}

Error bufWriter::Flush() {
  if (n_ == 0) return {};
  Error err = f_->Write(std::string_view(buf_.data(), n_));
  // After a failure the bytes stay held: the owner cuts the file back to
  // where this flush began and either writes them again with the next flush
  // or drops them (Discard).
  if (!err) n_ = 0;
  return err;
}

// Serves what is already buffered, even if that is less than asked, and refills just when the
// buffer is used up. Callers needing an exact count go through readFull.
base::net::IoResult bufReader::Read(std::span<char> out) {
  if (out.empty()) return {};
  if (r_ == w_) {
    // A request at least as large as the buffer is read directly into the caller's memory; with r_
    // equal to w_ there is nothing buffered to deliver before it.
    if (out.size() >= buf_.size()) return f_->Read(out);
    auto res = f_->Read(std::span<char>(buf_.data(), buf_.size()));
    if (res.n == 0) return {0, res.err ? res.err : base::ErrEOF};
    r_ = 0;
    w_ = res.n;
  }
  size_t n = std::min(out.size(), w_ - r_);
  std::memcpy(out.data(), buf_.data() + r_, n);
  r_ += n;
  return {n, {}};
}

int64_t bufReader::Remaining() {
  int64_t rest = f_->Remaining();
  if (rest < 0) return -1;
  // The file position is ahead of the reader by the bytes read but not yet delivered, so these are
  // added back.
  return rest + static_cast<int64_t>(w_ - r_);
}

// Growing a buffer that is not empty replaces it, and its old contents are lost; callers fill it
// afterwards. A buffer of 1000 asked for 1001 becomes 1101, and one that is large enough is left
// as it is.
void ensureBuffer(std::vector<char>& buf, size_t needed) {
  if (buf.empty()) {
    buf.resize(needed);
  } else if (buf.size() < needed) {
    buf = std::vector<char>(static_cast<size_t>(static_cast<float>(needed) * 1.1f));
  }
}

// ---- framing ----

Error damaged(std::string text) { return Error::WithCause(std::move(text), DamagedRecordError); }

// The checks run from cheap to costly: header, padding, expected size, bytes remaining, payload,
// checksum. An expectedSize of 0 accepts any size. On success the payload stays in buf until the
// next call that uses the same buffer.
Result<recordRead> readRecord(byteSource& r, std::vector<char>& buf, bool typed,
                              const CRCTable& crc, bool checkCRC, size_t expectedSize) {
  char hdr[recordHeaderSize];
  if (auto err = readFull(r, std::span<char>(hdr, recordHeaderSize))) return base::Unexpected(err);
  uint32_t word = le32(hdr);
  uint32_t stored = le32(hdr + 4);
  recordRead out;
  if (typed) {
    // The top byte is the type and the low 24 bits are the size: the word 0x010003E8 is type 1
    // with 1000 bytes.
    out.type = static_cast<uint8_t>(word >> 24);
    out.size = word & maxTypedRecordSize;
  } else {
    out.size = word;
  }
  // Eight zero bytes are taken as padding after the last record. A typed record without payload
  // still gets through, because its type makes the word non-zero.
  if (out.size == 0 && out.type == 0 && stored == 0) return base::Unexpected(PaddedEOFError);
  if (expectedSize > 0 && out.size != expectedSize)
    return base::Unexpected(damaged(fmt::format(
        "expected record size to be {} bytes, got {} bytes", expectedSize, out.size)));
  // A size beyond what the input still holds is a record cut short: nothing
  // is allocated for it.
  if (int64_t rest = r.Remaining(); rest >= 0 && static_cast<int64_t>(out.size) > rest)
    return base::Unexpected(base::ErrUnexpectedEOF);
  ensureBuffer(buf, out.size);
  if (out.size > 0) {
    if (auto err = readFull(r, std::span<char>(buf.data(), out.size))) {
      // The payload was cut: the header promised more than the file holds.
      if (err == base::ErrEOF) err = base::ErrUnexpectedEOF;
      return base::Unexpected(err);
    }
  }
  if (checkCRC) {
    uint32_t sum = crc.Checksum(std::string_view(buf.data(), out.size));
    if (sum != stored)
      return base::Unexpected(damaged(
          fmt::format("corrupted data, expected crc to be 0x{:08x}, got 0x{:08x}", stored, sum)));
  }
  return out;
}

Error checkFileVersion(byteSource& r) {
  char b[4];
  if (auto err = readFull(r, std::span<char>(b, 4)))
    return Error::Wrap("unable to verify file version", err);
  uint32_t v = le32(b);
  if (v != fileVersion)
    return Error::New(
        fmt::format("unsupported file version: {} (supports [1..{}])", v, fileVersion));
  return {};
}

Result<osFilePtr> openFileWithFlags(const std::string& path, int flags) {
  // An empty file is taken as new: a crash can fall between its creation and
  // the write of its version word, and it holds no record.
  struct stat st;
  // Has to be found out before the open, which may create the file and so hide whether it was
  // there.
  bool existed = ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
  auto f = openOSFile(path, flags);
  if (!f) return f;
  Error err;
  if (existed) {
    // Reading the word also moves the position just past it, to the first record. The flags must
    // therefore allow reading for an existing file and writing for a new one.
    err = checkFileVersion(**f);
  } else {
    char b[4];
    for (int i = 0; i < 4; i++) b[i] = static_cast<char>(fileVersion >> (8 * i));
    err = (*f)->Write(std::string_view(b, 4));
  }
  if (err) return base::Unexpected(err);
  return f;
}

// Uses positioned reads and writes at offset 0 and leaves the bytes after the version word as they
// are. A 2-byte file is reported as cut short and grows to 4 bytes.
Result<std::string> repairFileVersion(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return base::Unexpected(sysError("open", path, errno));
  }
  // Owns the descriptor from here on, so each return below closes it.
  osFile f(fd, path);
  auto size = f.Size();
  if (!size) return base::Unexpected(size.error());
  if (*size == 0) return std::string();
  char b[4] = {};
  std::string what;
  if (*size < 4) {
    what = fmt::format("version word cut short ({} of 4 bytes)", *size);
  } else {
    if (::pread(fd, b, 4, 0) != 4) return base::Unexpected(sysError("read", path, errno));
    uint32_t v = le32(b);
    if (v == fileVersion) return std::string();
    what = fmt::format("damaged version word {}", v);
  }
  for (int i = 0; i < 4; i++) b[i] = static_cast<char>(fileVersion >> (8 * i));
  if (::pwrite(fd, b, 4, 0) != 4) return base::Unexpected(sysError("write", path, errno));
  return what;
}

Result<osFilePtr> getTempFile(const std::string& dir, const std::string& prefix) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string path = fmt::format("{}/{}{:016x}", dir, prefix, rng());
    // O_EXCL makes the open fail if the name is taken, so an existing file is not opened by
    // mistake; a new random name is then tried, up to 100 times.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, storeFileMode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return base::Unexpected(sysError("open", path, errno));
    }
    auto f = std::make_unique<osFile>(fd, path);
    char b[4];
    for (int i = 0; i < 4; i++) b[i] = static_cast<char>(fileVersion >> (8 * i));
    if (auto err = f->Write(std::string_view(b, 4))) {
      f.reset();
      ::unlink(path.c_str());
      return base::Unexpected(err);
    }
    return f;
  }
  return base::Unexpected(Error::New("unable to create a temporary file in " + dir));
}

// ---- buffer pool ----

bufferPool& bufferPool::Default() {
  // Allocated once and not destroyed, so it can still be used while other static objects are torn
  // down at exit.
  static bufferPool* p = new bufferPool();
  return *p;
}

// The result may be larger than needed and may hold bytes of its last user. The buffer put back
// most recently is tried first; if it is too small it is freed, not returned to the pool.
std::vector<char> bufferPool::Get(size_t needed) {
  std::vector<char> b;
  {
    std::unique_lock g(mu_);
    if (!free_.empty()) {
      b = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (b.capacity() >= needed) {
    b.resize(b.capacity());
    return b;
  }
  return std::vector<char>(needed);
}

void bufferPool::Put(std::vector<char> buf) {
  if (buf.capacity() == 0) return;
  std::unique_lock g(mu_);
  // Keep a few idle buffers; the rest go back to the allocator.
  if (free_.size() < 16) free_.push_back(std::move(buf));
}

// ---- growable write buffer ----

bufferedWriter::bufferedWriter(int64_t minimum, int64_t maximum)
    : bufSize_(maximum < minimum ? maximum : minimum), minShrinkSize_(minimum), maxSize_(maximum) {}

// Replaces the current writer, which drops unflushed bytes and invalidates pointers obtained from
// buf(). expand and tryShrinkBuffer flush first for that reason.
bufWriter* bufferedWriter::createNewWriter(osFile* f) {
  buf_ = std::make_unique<bufWriter>(f, bufSize_ > 0 ? static_cast<size_t>(bufSize_) : 4096);
  return buf_.get();
}

// Doubles the size, raises it to required if that is still short, then caps it. With a maximum of
// 4096, 512 asked for 3000 gives 3000, and a further call gives 4096. A record above the maximum
// still works, since bufWriter passes it straight through.
Result<bufWriter*> bufferedWriter::expand(osFile* f, int64_t required) {
  shrinkReq_ = false;
  if (buf_) {
    if (auto err = buf_->Flush()) return base::Unexpected(err);
  }
  bufSize_ *= 2;
  if (bufSize_ < required) bufSize_ = required;
  if (bufSize_ > maxSize_) bufSize_ = maxSize_;
  return createNewWriter(f);
}

// Shrinking takes two calls: the first notes a buffer at most half full, a later one halves it.
// The request stays set after halving, so calls go on shrinking down to the minimum unless
// checkShrinkRequest or expand clears it. The returned pointer replaces the one the caller had.
Result<bufWriter*> bufferedWriter::tryShrinkBuffer(osFile* f) {
  if (bufSize_ == minShrinkSize_ || f == nullptr) return buf_.get();
  if (!shrinkReq_) {
    int64_t held = buf_ ? static_cast<int64_t>(buf_->Buffered()) : 0;
    if (held * 100 / bufSize_ <= 50) shrinkReq_ = true;
    return buf_.get();
  }
  if (buf_) {
    if (auto err = buf_->Flush()) return base::Unexpected(err);
  }
  bufSize_ /= 2;
  if (bufSize_ < minShrinkSize_) bufSize_ = minShrinkSize_;
  return createNewWriter(f);
}

// Withdraws the request once the buffer is more than half full: 1500 bytes in 2048 is 73 percent.
void bufferedWriter::checkShrinkRequest() {
  if (!shrinkReq_ || !buf_) return;
  int64_t held = static_cast<int64_t>(buf_->Buffered());
  if (held * 100 / bufSize_ > 50) shrinkReq_ = false;
}

// ---- files manager ----

int64_t filesManager::openedFDs() const {
  std::unique_lock g(mu_);
  return openedFDs_;
}

// The file comes back in state fileInUse, held by the caller, who must call unlockFile before it
// can be closed to make room or taken by lockFile.
Result<filePtr> filesManager::createFile(const std::string& name, int flags, beforeFileClose cb) {
  std::unique_lock g(mu_);
  if (isClosed_)
    return base::Unexpected(
        Error::New(fmt::format("unable to create file \"{}\", store is being closed", name)));
  // Ids start at 1, so 0 exempts no file. If all files are in use nothing is closed and the limit
  // is exceeded.
  if (limit_ > 0 && openedFDs_ >= limit_) closeUnusedFiles(0);
  std::string path = rootDir_ + "/" + name;
  auto h = openFileWithFlags(path, flags);
  if (!h) return base::Unexpected(h.error());
  auto f = std::make_shared<file>();
  f->id = ++nextID_;
  f->handle = std::move(*h);
  f->name = path;
  f->flags = flags;
  f->beforeClose = std::move(cb);
  f->state.store(fileInUse);
  files_[f->id] = f;
  openedFDs_++;
  return f;
}

Error filesManager::openFile(file* f) {
  std::unique_lock g(mu_);
  if (isClosed_)
    return Error::New(fmt::format("unable to open file \"{}\", store is being closed", f->name));
  int32_t st = f->state.load();
  if (st == fileRemoved)
    return Error::New(fmt::format("unable to open file \"{}\", it has been removed", f->name));
  // Opening a file that is in use or still has a handle would leak or swap a descriptor under its
  // holder, so the process ends instead.
  if (st != fileClosed || f->handle)
    storeFatal(fmt::format("request to open file \"{}\" but invalid state: handle={} - state={}",
                           f->name, f->handle ? "open" : "<nil>", st));
  if (limit_ > 0 && openedFDs_ >= limit_) closeUnusedFiles(f->id);
  auto h = openFileWithFlags(f->name, f->flags);
  if (!h) return h.error();
  f->handle = std::move(*h);
  f->state.store(fileInUse);
  openedFDs_++;
  return {};
}

// Returns true if the file was already open and false if it had to be reopened, in which case its
// position is new. It does not wait for another holder: a file in use reaches the state check in
// openFile and ends the process.
Result<bool> filesManager::lockFile(file* f) {
  int32_t expected = fileOpened;
  if (f->state.compare_exchange_strong(expected, fileInUse)) return true;
  if (auto err = openFile(f)) return base::Unexpected(err);
  return false;
}

bool filesManager::lockFileIfOpened(file* f) {
  int32_t expected = fileOpened;
  return f->state.compare_exchange_strong(expected, fileInUse);
}

void filesManager::unlockFile(file* f) {
  int32_t expected = fileInUse;
  if (!f->state.compare_exchange_strong(expected, fileOpened))
    storeFatal(fmt::format(
        "failed to switch state from fileInUse to fileOpened for file \"{}\", state={}", f->name,
        expected));
}

Error filesManager::closeLockedFile(file* f) {
  int32_t expected = fileInUse;
  // fileClosing is set before waiting for mu_, so no one else can take the file in between.
  if (!f->state.compare_exchange_strong(expected, fileClosing))
    storeFatal(fmt::format("file \"{}\" is requested to be closed but was not locked by caller",
                           f->name));
  std::unique_lock g(mu_);
  return doClose(f);
}

Error filesManager::closeFileIfOpened(file* f) {
  int32_t expected = fileOpened;
  if (!f->state.compare_exchange_strong(expected, fileClosing)) return {};
  std::unique_lock g(mu_);
  return doClose(f);
}

// Accepts a held file without knowing who holds it, so the caller must be the holder or be sure
// that no one else uses the handle. In other states it does nothing.
Error filesManager::closeLockedOrOpenedFile(file* f) {
  int32_t expected = fileInUse;
  if (!f->state.compare_exchange_strong(expected, fileClosing)) {
    expected = fileOpened;
    if (!f->state.compare_exchange_strong(expected, fileClosing)) return {};
  }
  std::unique_lock g(mu_);
  return doClose(f);
}

// Expects mu_ held and the state already fileClosing. The callback runs while the handle is still
// open, and its error is returned after the file has been closed all the same.
Error filesManager::doClose(file* f) {
  Error err;
  if (f->beforeClose) err = f->beforeClose();
  if (f->handle) f->handle->Close();
  f->handle.reset();
  f->state.store(fileClosed);
  openedFDs_--;
  return err;
}

void filesManager::closeUnusedFiles(fileID except) {
  for (auto& [id, f] : files_) {
    if (id == except) continue;
    int32_t expected = fileOpened;
    if (f->state.compare_exchange_strong(expected, fileClosing)) {
      doClose(f.get());
      // Stops as soon as one slot is free. The map has no order, so which unused file goes is not
      // defined.
      if (openedFDs_ < limit_) break;
    }
  }
}

// Waits for a holder to let go by retrying, with a 1 ms sleep in every thousandth round, so ten
// sleeps before giving up. The result tells whether the file was open, which decides whether the
// caller has a descriptor to account for.
Result<bool> filesManager::trySwitchState(file* f, int32_t newState) {
  for (int i = 0; i < 10000; i++) {
    int32_t expected = fileOpened;
    if (f->state.compare_exchange_strong(expected, newState)) return true;
    expected = fileClosed;
    if (f->state.compare_exchange_strong(expected, newState)) return false;
    if (i % 1000 == 1) base::SleepFor(std::chrono::milliseconds(1));
  }
  return base::Unexpected(Error::New(fmt::format("file \"{}\" is still probably locked", f->name)));
}

bool filesManager::remove(file* f) {
  std::unique_lock g(mu_);
  auto was = trySwitchState(f, fileRemoved);
  if (!was) return false;
  // Drops the manager's reference, so f stays valid just as long as someone holds a filePtr. An
  // open handle is not closed here and beforeClose does not run; the descriptor goes with the file
  // object unless closed earlier.
  files_.erase(f->id);
  if (*was) openedFDs_--;
  return true;
}

void filesManager::setBeforeCloseCb(file* f, beforeFileClose cb) {
  std::unique_lock g(mu_);
  f->beforeClose = std::move(cb);
}

// The caller must hold the file, and offset counts from the start of the file, version word
// included. In append mode the file is closed, cut through a second handle and reopened, so old
// handle pointers become invalid. If a step after the close fails, the file is left closed and
// must not be unlocked.
Error filesManager::truncateFile(file* f, int64_t offset) {
  const bool append = (f->flags & O_APPEND) != 0;
  osFilePtr second;
  osFile* h = f->handle.get();
  if (append) {
    if (auto err = closeLockedFile(f)) return err;
    auto s = openFileWithFlags(f->name, O_RDWR);
    if (!s) return s.error();
    second = std::move(*s);
    h = second.get();
  }
  if (auto err = h->Truncate(offset)) return err;
  auto pos = h->Seek(offset, SEEK_SET);
  if (!pos) return pos.error();
  if (*pos != offset)
    return Error::New(fmt::format("unable to set position of file \"{}\" to {}", f->name, offset));
  if (append) {
    second->Close();
    return openFile(f);
  }
  return {};
}

Error filesManager::close() {
  std::vector<filePtr> list;
  {
    std::unique_lock g(mu_);
    if (isClosed_) return {};
    isClosed_ = true;
    for (auto& [id, f] : files_) list.push_back(f);
    files_.clear();
  }
  // The waiting is done without mu_, because a holder that wants to close its file needs it. A
  // file still in use keeps its handle and is reported, and the first error is the one returned.
  Error first;
  for (auto& f : list) {
    auto was = trySwitchState(f.get(), fileManagerClosed);
    if (!was) {
      if (!first) first = was.error();
      continue;
    }
    if (*was) {
      std::unique_lock g(mu_);
      Error err;
      if (f->beforeClose) err = f->beforeClose();
      if (f->handle) f->handle->Close();
      f->handle.reset();
      openedFDs_--;
      if (err && !first) first = err;
    }
  }
  return first;
}

}  // namespace torvan::broker::server::divo::stores
