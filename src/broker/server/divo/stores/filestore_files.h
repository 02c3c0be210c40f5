// The pieces every file of the file store shares: the version word at the
// head of each file, the framing of records (8-byte header: size, or type <<
// 24 | size, then a CRC-32 of the payload), the operating-system file used by
// the stores, the growable write buffer, the process-wide pool of read buffers
// and the files manager, through which every store file is created, opened,
// closed, truncated and forgotten while the number of open descriptors stays
// under a soft limit.
//
// Files are created 0600 and directories 0700.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fcntl.h>

#include "base/error.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "broker/server/divo/stores/store.h"

namespace torvan::broker::server::divo::stores {

inline constexpr uint32_t fileVersion = 1;
inline constexpr size_t recordHeaderSize = 8;
inline constexpr uint32_t maxTypedRecordSize = 0xFFFFFF;
inline constexpr mode_t storeFileMode = 0600;
inline constexpr mode_t storeDirMode = 0700;

// Ends the process after printing the text: a broken invariant of the store.
[[noreturn]] void storeFatal(const std::string& text);

// A reflected CRC-32 for any polynomial given in least-significant-bit-first
// notation; the default 0xEDB88320 (IEEE 802.3) goes through zlib.
class CRCTable {
 public:
  explicit CRCTable(uint32_t polynomial = 0xEDB88320);
  uint32_t Checksum(std::string_view data) const;
  uint32_t Polynomial() const { return poly_; }

 private:
  uint32_t poly_;
  bool zlib_;
  uint32_t table_[256];
};

// Something records are written to.
class byteSink {
 public:
  virtual ~byteSink() = default;
  // Writes all of data or fails.
  virtual Error Write(std::string_view data) = 0;
  // Bytes held in memory and the free room (a plain file: 0 and unlimited).
  virtual size_t Buffered() const { return 0; }
  virtual size_t Available() const { return SIZE_MAX; }
  virtual Error Flush() { return {}; }
};

// Something records are read from.
class byteSource {
 public:
  virtual ~byteSource() = default;
  virtual base::net::IoResult Read(std::span<char> buf) = 0;
  // Bytes left before the end of the input; -1 when unknown.
  virtual int64_t Remaining() { return -1; }
};

// Reads exactly buf.size() bytes: ErrEOF when nothing was there,
// ErrUnexpectedEOF when the input ended early, or the read error.
Error readFull(byteSource& src, std::span<char> buf);

// An open operating-system file. Large reads and writes and syncs go through
// base::Blocking.
class osFile : public byteSink, public byteSource {
 public:
  osFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~osFile() override;
  osFile(const osFile&) = delete;
  osFile& operator=(const osFile&) = delete;

  Error Write(std::string_view data) override;
  base::net::IoResult Read(std::span<char> buf) override;
  int64_t Remaining() override;
  // Returns the new position.
  Result<int64_t> Seek(int64_t offset, int whence);
  Error Truncate(int64_t size);
  Error Sync();
  Result<int64_t> Size();
  Error Close();
  int Fd() const { return fd_; }
  const std::string& Name() const { return name_; }

 private:
  int fd_;
  std::string name_;
};
using osFilePtr = std::unique_ptr<osFile>;

// Opens a file with these flags (0600 when created).
Result<osFilePtr> openOSFile(const std::string& path, int flags);
// An error from errno in the form "open <path>: <text>".
Error sysError(std::string_view op, const std::string& path, int err);

// A buffered writer over a file. A flush that fails keeps its bytes.
class bufWriter : public byteSink {
 public:
  bufWriter(osFile* f, size_t size) : f_(f), buf_(size) {}
  Error Write(std::string_view data) override;
  size_t Buffered() const override { return n_; }
  size_t Available() const override { return buf_.size() - n_; }
  Error Flush() override;
  size_t Size() const { return buf_.size(); }
  // The bytes held.
  std::string_view Held() const { return std::string_view(buf_.data(), n_); }
  // Drops the bytes held (after a failed write).
  void Discard() { n_ = 0; }

 private:
  osFile* f_;
  std::vector<char> buf_;
  size_t n_ = 0;
};

// A buffered reader over a file (recovery's large sequential reads).
class bufReader : public byteSource {
 public:
  bufReader(osFile* f, size_t size) : f_(f), buf_(size) {}
  base::net::IoResult Read(std::span<char> out) override;
  int64_t Remaining() override;
  // Forgets the bytes read ahead (after the file was repositioned).
  void Reset() { r_ = w_ = 0; }

 private:
  osFile* f_;
  std::vector<char> buf_;
  size_t r_ = 0, w_ = 0;
};

// Scratch buffers grow to exactly the need first, then to 1.1 times the need.
void ensureBuffer(std::vector<char>& buf, size_t needed);

// Writes one framed record. recType 0 is the typeless form. Returns the
// number of bytes written (8 + size) or the error (and 0 written).
template <typename R>
Result<size_t> writeRecord(byteSink& w, std::vector<char>& buf, uint8_t recType, const R& rec,
                           size_t size, const CRCTable& crc);

// An error with this text whose cause is DamagedRecordError.
Error damaged(std::string text);

// Reads one framed record into buf; the payload is buf[0, size).
struct recordRead {
  size_t size = 0;
  uint8_t type = 0;
};
Result<recordRead> readRecord(byteSource& r, std::vector<char>& buf, bool typed,
                              const CRCTable& crc, bool checkCRC, size_t expectedSize);

// Reads and checks the version word.
Error checkFileVersion(byteSource& r);
// Opens or creates a store file and settles its version word; the position is
// just after it (or at the end, with O_APPEND).
Result<osFilePtr> openFileWithFlags(const std::string& path, int flags);
// Sets the version word of an existing store file back to 1 when it is not
// 1, or writes it when the file is shorter than it (such a file holds no
// record). Returns what was wrong, or "" when nothing was; a file that does
// not exist or is empty is left alone.
Result<std::string> repairFileVersion(const std::string& path);
// A new file "prefix<random>" in dir, created exclusively, 0600, with its
// version word written.
Result<osFilePtr> getTempFile(const std::string& dir, const std::string& prefix);
// fsync of a directory.
Error syncDir(const std::string& dir);

// The process-wide pool of read-ahead buffers.
class bufferPool {
 public:
  static bufferPool& Default();
  std::vector<char> Get(size_t needed);
  void Put(std::vector<char> buf);

 private:
  base::Mutex mu_;
  std::vector<std::vector<char>> free_;
};

// The growable write buffer of one message or subscription file.
class bufferedWriter {
 public:
  bufferedWriter(int64_t minimum, int64_t maximum);
  bufWriter* createNewWriter(osFile* f);
  Result<bufWriter*> expand(osFile* f, int64_t required);
  Result<bufWriter*> tryShrinkBuffer(osFile* f);
  void checkShrinkRequest();
  bufWriter* buf() const { return buf_.get(); }
  int64_t bufSize() const { return bufSize_; }
  int64_t maxSize() const { return maxSize_; }
  bool shrinkReq() const { return shrinkReq_; }

 private:
  std::unique_ptr<bufWriter> buf_;
  int64_t bufSize_;
  int64_t minShrinkSize_;
  int64_t maxSize_;
  bool shrinkReq_ = false;
};

enum fileState : int32_t {
  fileOpened = 1,
  fileInUse = 2,
  fileClosing = 3,
  fileClosed = 4,
  fileRemoved = 5,
  fileManagerClosed = 6,
};

using fileID = int64_t;
using beforeFileClose = std::function<Error()>;

struct file {
  std::atomic<int32_t> state{fileClosed};
  fileID id = 0;
  osFilePtr handle;
  std::string name;  // full path
  int flags = 0;
  beforeFileClose beforeClose;
};
using filePtr = std::shared_ptr<file>;

class filesManager {
 public:
  filesManager(std::string rootDir, int64_t limit) : rootDir_(std::move(rootDir)), limit_(limit) {}

  Result<filePtr> createFile(const std::string& name, int flags, beforeFileClose cb);
  Error openFile(file* f);
  // (was open, error)
  Result<bool> lockFile(file* f);
  bool lockFileIfOpened(file* f);
  void unlockFile(file* f);
  Error closeLockedFile(file* f);
  Error closeFileIfOpened(file* f);
  Error closeLockedOrOpenedFile(file* f);
  bool remove(file* f);
  void setBeforeCloseCb(file* f, beforeFileClose cb);
  Error truncateFile(file* f, int64_t offset);
  Error close();

  int64_t openedFDs() const;
  const std::string& rootDir() const { return rootDir_; }

 private:
  Error doClose(file* f);
  void closeUnusedFiles(fileID except);
  Result<bool> trySwitchState(file* f, int32_t newState);

  mutable base::Mutex mu_;
  std::string rootDir_;
  int64_t limit_;
  int64_t openedFDs_ = 0;
  std::unordered_map<fileID, filePtr> files_;
  fileID nextID_ = 0;
  bool isClosed_ = false;
};

// ---- template bodies ----

template <typename R>
Result<size_t> writeRecord(byteSink& w, std::vector<char>& buf, uint8_t recType, const R& rec,
                           size_t size, const CRCTable& crc) {
  const size_t total = recordHeaderSize + size;
  ensureBuffer(buf, total);
  uint32_t word;
  if (recType != 0) {
    if (size > maxTypedRecordSize) storeFatal("record size too big");
    word = (static_cast<uint32_t>(recType) << 24) | static_cast<uint32_t>(size);
  } else {
    word = static_cast<uint32_t>(size);
  }
  char* b = buf.data();
  for (int i = 0; i < 4; i++) b[i] = static_cast<char>(word >> (8 * i));
  if (size > 0) rec.MarshalTo(std::span<char>(b + recordHeaderSize, size));
  uint32_t sum = crc.Checksum(std::string_view(b + recordHeaderSize, size));
  for (int i = 0; i < 4; i++) b[4 + i] = static_cast<char>(sum >> (8 * i));
  if (w.Buffered() > 0 && w.Available() < total) {
    if (auto err = w.Flush()) return base::Unexpected(err);
  }
  if (auto err = w.Write(std::string_view(b, total))) return base::Unexpected(err);
  return total;
}

}  // namespace torvan::broker::server::divo::stores
