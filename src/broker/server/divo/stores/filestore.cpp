/*
 * Keeps a store's server information, clients and channels in files under one root directory and
 * rebuilds them after a restart. Recovery reads server.dat first, replays clients.dat, then opens
 * the channel directories in parallel tasks and collects them into one state. Later changes go to
 * the same files under the store's mutex, with each file handle borrowed from the files manager
 * for the length of an operation and given back afterwards. Options, checksum table, log and files
 * manager live in one shared block that the channel stores use too. Damaged records are cut off
 * when TruncateUnexpectedEOF is set, and stop recovery otherwise.
 */
#include "broker/server/divo/stores/filestore.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/chan.h"
#include "base/go.h"
#include "base/text.h"

namespace torvan::broker::server::divo::stores {

namespace {
// Upper limit for the read buffer of recoverClients, which follows the file size but has at least
// 4096 bytes.
constexpr size_t kClientsReadBuf = 10 * 1024 * 1024;
constexpr size_t kClientsCompactBuf = 10 * 1024 * 1024;
// Limits how many bytes of a damaged payload reach the log.
constexpr size_t kDumpMax = 256;
const char* const kServerFile = "server.dat";
const char* const kClientsFile = "clients.dat";
// Left behind by a start with TruncateUnexpectedEOF. While it exists, another start with that
// option is refused; a start without it removes the marker.
const char* const kTruncateMarker = ".truncate.lck";
const char* const kLockFile = ".rootdir.lck";

uint32_t get32(const char* b) {
  uint32_t v = 0;
  // Little endian: bytes 01 02 00 00 give 0x201 = 513. The step through uint8_t prevents sign
  // extension, which would set the higher bits for bytes of 0x80 and up.
  for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(static_cast<uint8_t>(b[i])) << (8 * i);
  return v;
}

// mkdir -p with the store's directory mode.
Error makeDirs(const std::string& path) {
  std::string cur;
  size_t i = 0;
  // The comparison includes size() so that the last step is made too. For "/a/b" the prefixes are
  // "", "/a" and "/a/b"; the empty one is skipped.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    cur = path.substr(0, j);
    i = j + 1;
    if (cur.empty()) continue;
    // EEXIST is accepted because parents usually exist, but it is also what a plain file of that
    // name gives, hence the stat after the loop.
    if (::mkdir(cur.c_str(), storeDirMode) != 0 && errno != EEXIST)
      return sysError("mkdir", cur, errno);
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return sysError("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return Error::New(fmt::format("mkdir {}: not a directory", path));
  return {};
}

// Reads as much of buf as the file holds.
size_t readUpTo(osFile* h, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = h->Read(std::span<char>(buf + got, n - got));
    // One read may deliver less than asked for. Bytes that arrived before an error or the end
    // still count, because the caller wants to show whatever is left.
    if (r.n == 0) break;
    got += r.n;
    if (r.err) break;
  }
  return got;
}

// Channel names become directory names: no NUL or control bytes, and no
// path step that leaves the channel's own directory.
bool validDirName(const std::string& name) {
  // An empty name would make the channel's directory the root directory itself.
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return false;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string::npos) j = name.size();
    std::string_view step(name.data() + i, j - i);
    // Only whole steps are refused: "a/../b" fails, while "a..b" is an ordinary name.
    if (step == "." || step == "..") return false;
    i = j + 1;
  }
  return true;
}
// With TruncateUnexpectedEOF, store files whose version word is damaged or
// cut short (a crash or a full disk while the file was made) get it back
// before they are opened; names are relative to dir.
void repairVersions(const fileStoreShared& fs, const std::string& dir,
                    const std::vector<std::string>& names) {
  // Without the option the files are left untouched, and a damaged version word surfaces as an
  // error on opening.
  if (!fs.opts.TruncateUnexpectedEOF) return;
  for (const auto& n : names) {
    const std::string path = dir + "/" + n;
    auto r = repairFileVersion(path);
    // An error here comes back, with the file's name, when the file is opened.
    if (r && !r->empty())
      logger::Errorf(fs.log.get(), "File %s: %s, set back to %d", base::Quote(path), *r,
                     fileVersion);
  }
}

// The store files of a channel directory: subs.dat and the slices.
std::vector<std::string> channelFiles(const std::string& dir, bool* hasSubs, bool* hasSlices) {
  std::vector<std::string> out;
  std::error_code ec;
  *hasSubs = *hasSlices = false;
  // A listing error ends the loop and leaves what was found so far; the caller sees no error from
  // here.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2)) continue;
    // A slice name must have something between "msgs." and the extension. Those two take 9
    // characters, so "msgs.1.dat" with 10 is about the shortest that counts.
    const std::string n = it->path().filename().string();
    if (n == "subs.dat") {
      *hasSubs = true;
      out.push_back(n);
    } else if (n.size() > 9 && n.rfind("msgs.", 0) == 0 &&
               (n.ends_with(".dat") || n.ends_with(".idx"))) {
      *hasSlices = true;
      out.push_back(n);
    }
  }
  return out;
}
}  // namespace

// ---- diagnosis of damaged records ----

void dumpBytes(Logger* log, std::string_view b, bool withText) {
  // The cut applies to the shown bytes; the number left out is logged at the end.
  const size_t shown = std::min(b.size(), kDumpMax);
  for (size_t i = 0; i < shown; i += 20) {
    const size_t n = std::min<size_t>(20, shown - i);
    std::string line;
    for (size_t k = 0; k < n; k++) {
      if (k) line += ' ';
      line += fmt::format("{:02x}", static_cast<uint8_t>(b[i + k]));
    }
    if (withText) {
      // A full line is 20 x 2 digits and 19 spaces, 59 characters. Shorter lines are padded to
      // that width so the text column lines up: 3 bytes take 8 characters and get 51 spaces. A
      // line cannot exceed 59, so the subtraction does not wrap.
      line.append(59 - line.size(), ' ');
      line += " - ";
      for (size_t k = 0; k < n; k++) {
        unsigned char c = static_cast<unsigned char>(b[i + k]);
        line += (c >= 32 && c < 127) ? static_cast<char>(c) : '.';
      }
    }
    logger::Errorf(log, "%s", line);
  }
  if (b.size() > shown) logger::Errorf(log, "(%d more bytes not shown)", b.size() - shown);
}

// Logs the record at offset, then decides whether recovery may go on. An empty result means the
// file now ends at offset and reading can stop there as at a normal end; otherwise err comes back.
// Errors other than a cut or damaged record, such as a failed read, do not lead to truncation even
// with the option on.
Error handleUnexpectedEOF(const fileStoreShared& fs, const Error& err, file* f, int64_t offset,
                          bool typed) {
  Logger* log = fs.log.get();
  const bool cut = err == base::ErrUnexpectedEOF;
  // A record that fails its check (a flipped byte, or the rest of a write
  // that a full disk cut short) ends the readable part of the file there,
  // like a record cut short by the end of the file.
  const bool bad = err.Is(DamagedRecordError);
  if (cut) {
    logger::Errorf(log, "Unexpected EOF for file %s", base::Quote(f->name));
    if (!fs.opts.TruncateUnexpectedEOF) {
      logger::Errorf(log, "It is recommended that you make a copy of the whole datatstore %s.",
                     base::Quote(fs.rootDir));
      logger::Errorf(log,
                     "Restart with the ContinueOnUnexpectedEOF flag to truncate this file to this "
                     "offset: %d.",
                     offset);
      logger::Errorf(log, "Dataloss may occur. Details about the first corrupted record follows...");
    }
  } else {
    logger::Errorf(log, "Corrupted record in file %s: %s", base::Quote(f->name), err);
  }
  osFile* h = f->handle.get();
  auto pos = h->Seek(offset, SEEK_SET);
  if (!pos || *pos != offset)
    storeFatal(fmt::format("unable to set position of file \"{}\" to {}: {}", f->name, offset,
                           pos ? std::string("short seek") : pos.error().Text()));
  logger::Errorf(log, "Record header:");
  char hdr[recordHeaderSize];
  // A file that ends inside the header gives fewer bytes here; the sizes reported below then refer
  // to the header and not the payload.
  const size_t hn = readUpTo(h, hdr, recordHeaderSize);
  logger::Errorf(log, " Bytes:");
  dumpBytes(log, std::string_view(hdr, hn), false);
  const char* part = "record header";
  int64_t expected = recordHeaderSize;
  int64_t got = static_cast<int64_t>(hn);
  if (hn == recordHeaderSize) {
    const uint32_t word = get32(hdr);
    const uint32_t sum = get32(hdr + 4);
    // Typed files share the first word between the type, in the top byte, and the size, so the
    // type has to be masked out.
    const uint32_t size = typed ? word & maxTypedRecordSize : word;
    if (typed) logger::Errorf(log, " Type: %d", word >> 24);
    logger::Errorf(log, " Size: %d", size);
    logger::Errorf(log, " CRC : 0x%08x", sum);
    logger::Errorf(log, "Record payload:");
    // What the file still holds of the payload; only the shown part is read.
    int64_t left = 0;
    if (auto sz = h->Size()) left = std::max<int64_t>(0, *sz - offset - int64_t(recordHeaderSize));
    const int64_t have = std::min<int64_t>(size, left);
    // The size comes from a header that may itself be damaged and could claim up to 4 GiB. It is
    // therefore bounded by what the file holds and by kDumpMax before memory is reserved.
    std::string payload(static_cast<size_t>(std::min<int64_t>(have, kDumpMax)), '\0');
    payload.resize(readUpTo(h, payload.data(), payload.size()));
    dumpBytes(log, payload, true);
    if (have > static_cast<int64_t>(payload.size()))
      logger::Errorf(log, "(%d more bytes not shown)", have - static_cast<int64_t>(payload.size()));
    part = "record payload";
    expected = size;
    got = have;
  }
  // Damage other than a cut gets the details above but no truncation unless the option allows it.
  // A cut record without the option goes on to the last lines, which report how much was missing.
  if (!cut && !(bad && fs.opts.TruncateUnexpectedEOF)) return err;
  if (fs.opts.TruncateUnexpectedEOF) {
    // Starting from offset makes the dropped count 0 if the file's size cannot be read.
    int64_t size = offset;
    if (auto sz = h->Size()) size = *sz;
    if (auto terr = fs.fm->truncateFile(f, offset))
      return Error::New(fmt::format("unable to repair file \"{}\" by truncating at offset {}: {}",
                                    f->name, offset, terr.Text()));
    logger::Noticef(log, "File %s has been truncated to offset: %d", base::Quote(f->name), offset);
    logger::Noticef(log, "Dropped %d bytes of file %s, from the unreadable record to the end",
                    size - offset, base::Quote(f->name));
    logger::Noticef(log, "Recovery resumes...");
    return {};
  }
  logger::Errorf(log, "%s expected to be %d bytes, only read %d", part, expected, got);
  return err;
}

// ---- creation ----

Result<FileStorePtr> FileStore::New(LoggerPtr log, const std::string& rootDir,
                                    const StoreLimits* limits,
                                    const std::vector<FileStoreOption>& opts) {
  if (rootDir.empty())
    return base::Unexpected(Error::New(
        fmt::format("for {} stores, root directory must be specified", TypeFile)));
  FileStorePtr s(new FileStore());
  if (auto err = s->init(std::string(TypeFile), log, limits)) return base::Unexpected(err);
  auto sh = std::make_shared<fileStoreShared>();
  sh->opts = DefaultFileStoreOptions();
  // Options run in the order given, on top of the defaults, so a later one can override an earlier
  // one.
  for (const auto& o : opts)
    if (auto err = o(sh->opts)) return base::Unexpected(err);
  // Trailing slashes are removed before paths are built from the root, while a lone "/" is kept.
  sh->rootDir = rootDir;
  while (sh->rootDir.size() > 1 && sh->rootDir.back() == '/') sh->rootDir.pop_back();
  sh->fm = std::make_shared<filesManager>(sh->rootDir, sh->opts.FileDescriptorsLimit);
  sh->crc = CRCTable(static_cast<uint32_t>(sh->opts.CRCPolynomial));
  sh->log = log;
  // The option is in seconds and the clock in nanoseconds: 300 becomes 300,000,000,000.
  s->compactItvl_ = sh->opts.CompactInterval * 1'000'000'000;
  s->fs_ = sh;
  if (auto err = makeDirs(sh->rootDir))
    return base::Unexpected(Error::New(
        fmt::format("unable to create the root directory [{}]: {}", rootDir, err.Text())));
  const std::string marker = sh->rootDir + "/" + kTruncateMarker;
  if (sh->opts.TruncateUnexpectedEOF) {
    // O_EXCL makes the open fail when the marker already exists, which is how a second start in a
    // row with the option is noticed.
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, storeFileMode);
    if (fd < 0)
      return base::Unexpected(Error::New(
          "file store should not be opened consecutively with the TruncateUnexpectedEOF option "
          "set to true"));
    ::close(fd);
  } else {
    ::unlink(marker.c_str());
  }
  return s;
}

// After an explicit Close this finds the closed flag set and does nothing.
FileStore::~FileStore() { Close(); }

// ---- exclusive lock ----

Result<bool> FileStore::GetExclusiveLock() {
  std::unique_lock g(mu);
  // A lock already held by this store is reported as success; taking it a second time is not
  // attempted.
  if (lockFile_ && !lockFile_->IsClosed()) return true;
  auto lf = util::CreateLockFile(fs_->rootDir + "/" + kLockFile);
  if (!lf) {
    // A busy lock is an expected answer and not an error, so the caller can try again later.
    if (lf.error() == util::LockBusyError) return false;
    return base::Unexpected(lf.error());
  }
  lockFile_ = std::move(*lf);
  return true;
}

// ---- recovery ----

Error FileStore::openServerFile() {
  // Opened without O_APPEND because Init replaces the record right after the version word.
  auto f = fs_->fm->createFile(kServerFile, O_RDWR | O_CREAT, nullptr);
  if (!f) return f.error();
  serverFile_ = *f;
  return {};
}

Error FileStore::openClientsFile() {
  // O_APPEND puts new records at the end of the file, wherever recovery left the read position.
  auto f = fs_->fm->createFile(kClientsFile, O_RDWR | O_CREAT | O_APPEND, nullptr);
  if (!f) return f.error();
  clientsFile_ = *f;
  return {};
}

// A null pointer without an error means that there is no server record: either the file is new, or
// its damaged record was dropped.
Result<std::shared_ptr<spb::ServerInfo>> FileStore::recoverServerInfo() {
  osFile* h = serverFile_->handle.get();
  // The first 4 bytes hold the file version; the record follows.
  if (auto p = h->Seek(4, SEEK_SET); !p) return base::Unexpected(p.error());
  // A damaged record is dropped with the option on: every field of it is
  // filled again by the server from its configuration (recovery then finds
  // channels without server information and starts over once it is
  // written).
  auto damage = [&](const Error& err) -> Result<std::shared_ptr<spb::ServerInfo>> {
    logger::Errorf(fs_->log.get(), "Server file %s corrupted: %s", base::Quote(serverFile_->name),
                   err);
    if (!fs_->opts.TruncateUnexpectedEOF) {
      logger::Errorf(fs_->log.get(),
                     "Follow instructions in documentation in order to recover from this");
      return base::Unexpected(err);
    }
    // Cutting at 4 keeps the version word, so the file is again like a new one.
    if (auto terr = h->Truncate(4)) return base::Unexpected(terr);
    logger::Errorf(fs_->log.get(),
                   "Server file %s: its record is dropped, the server information is rebuilt",
                   base::Quote(serverFile_->name));
    return std::shared_ptr<spb::ServerInfo>();
  };
  auto r = readRecord(*h, tmpBuf_, false, fs_->crc, fs_->opts.DoCRC, 0);
  if (!r) {
    const Error& e = r.error();
    // Nothing after the version word means Init has not written a record yet, which is not damage.
    if (e == base::ErrEOF) return std::shared_ptr<spb::ServerInfo>();
    if (e.Is(DamagedRecordError) || e == base::ErrUnexpectedEOF || e == PaddedEOFError)
      return damage(e);
    logger::Errorf(fs_->log.get(), "Server file %s corrupted: %s", base::Quote(serverFile_->name), e);
    logger::Errorf(fs_->log.get(), "Follow instructions in documentation in order to recover from this");
    return base::Unexpected(e);
  }
  auto size = h->Size();
  if (!size) return base::Unexpected(size.error());
  // The file must hold exactly one record: 4 bytes of version, 8 of header and the payload. A
  // payload of 100 bytes requires a file of 112, and extra bytes count as damage.
  const int64_t want = static_cast<int64_t>(r->size) + 12;
  if (*size != want)
    return damage(damaged(
        fmt::format("incorrect file size, expected {} bytes, got {} bytes", want, *size)));
  auto info = std::make_shared<spb::ServerInfo>();
  // tmpBuf_ is reused and may be longer than the record, so the view is limited to the size just
  // read.
  if (auto err = info->Unmarshal(std::string_view(tmpBuf_.data(), r->size)))
    return damage(damaged(err.Text()));
  return info;
}

// Replays the file from the start: an add record sets the client, a delete record removes it, and
// what remains in clients_ is the current set. The caller clears the map and counters first, or a
// repeated recovery would add to the old figures.
Error FileStore::recoverClients() {
  osFile* h = clientsFile_->handle.get();
  auto size = h->Size();
  if (!size) return size.error();
  if (auto p = h->Seek(4, SEEK_SET); !p) return p.error();
  bufReader br(h, std::clamp<size_t>(static_cast<size_t>(*size), 4096, kClientsReadBuf));
  std::vector<char> buf(256);
  // Start of the record being read, counted from the beginning of the file. It moves on after a
  // record was decoded and applied, so a truncation here drops the bad record and what follows it,
  // and keeps those before.
  int64_t off = 4;
  for (;;) {
    auto r = readRecord(br, buf, true, fs_->crc, fs_->opts.DoCRC, 0);
    if (!r) {
      const Error& e = r.error();
      if (e == base::ErrEOF) return {};
      // This ending is cut at off with the option on or off, unlike the damage handled on the next
      // line.
      if (e == PaddedEOFError) return fs_->fm->truncateFile(clientsFile_.get(), off);
      // Returns even after a repair, since nothing is left to read beyond off.
      return handleUnexpectedEOF(*fs_, e, clientsFile_.get(), off, true);
    }
    std::string_view payload(buf.data(), r->size);
    // A record that does not decode is damaged like one that fails its
    // checksum.
    auto bad = [&](const Error& e) {
      return handleUnexpectedEOF(*fs_, damaged(e.Text()), clientsFile_.get(), off, true);
    };
    if (r->type == clientRecAdd) {
      auto c = std::make_shared<Client>();
      if (auto err = c->Unmarshal(payload)) return bad(err);
      clients_[c->ID] = c;
    } else if (r->type == clientRecDel) {
      spb::ClientDelete d;
      if (auto err = d.Unmarshal(payload)) return bad(err);
      clients_.erase(d.ID);
      // Counted even if the client was not in the map, because the record takes up room in the
      // file either way.
      cliDeleteRecs_++;
    } else {
      return bad(Error::New(fmt::format("invalid client record type: {}", r->type)));
    }
    // Leaves out the version word that off includes: after one record with a 20-byte payload,
    // cliFileSize_ is 28 and off is 32. The truncations in AddClient and DeleteClient add those 4
    // bytes back.
    cliFileSize_ += static_cast<int64_t>(recordHeaderSize + r->size);
    off += static_cast<int64_t>(recordHeaderSize + r->size);
  }
}

Result<std::vector<std::string>> FileStore::getChannelsDir() {
  std::error_code ec;
  std::vector<std::string> out;
  for (std::filesystem::directory_iterator it(fs_->rootDir, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code e2;
    if (!it->is_directory(e2)) continue;
    // Only channel directories: each gets subs.dat at creation, and holds
    // slices once it has a message. One that lost its subs.dat still has its
    // messages: they are served, and an empty subs.dat is made.
    bool subs = false, slices = false;
    (void)channelFiles(it->path().string(), &subs, &slices);
    // Directories with neither kind of store file are not treated as channels and are left alone.
    if (!subs && !slices) continue;
    if (!subs)
      logger::Errorf(fs_->log.get(),
                     "Channel directory %s has no subs.dat: its subscriptions are lost, an empty "
                     "subs.dat is created",
                     base::Quote(it->path().string()));
    out.push_back(it->path().filename().string());
  }
  if (ec)
    return base::Unexpected(
        Error::New(fmt::format("unable to list {}: {}", fs_->rootDir, ec.message())));
  // Directory listings come in no fixed order; sorting makes the order in which channels are
  // started repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

Result<RecoveredStatePtr> FileStore::Recover() {
  auto r = recoverState();
  // NoStateRecoveredError is passed up without the advice below, since no unreadable file is
  // behind it.
  if (!r && !r.error().Is(NoStateRecoveredError)) {
    // What is left cannot be read or repaired here (a file system error, or
    // damage with TruncateUnexpectedEOF off): the operator's way out.
    logger::Errorf(fs_->log.get(), "Unable to recover the store in %s: %s", base::Quote(fs_->rootDir),
                   r.error());
    logger::Errorf(fs_->log.get(),
                   "Make the file named above readable, or move it out of the store (for a channel's "
                   "file, the channel's directory, whose messages are then lost), and start again");
  }
  return r;
}

Result<RecoveredStatePtr> FileStore::recoverState() {
  std::unique_lock g(mu);
  // Gives the two files back to the files manager on every way out of the function. It is declared
  // after the mutex guard and so runs before the mutex is released. The checks cover early
  // returns, when a file is not open yet or could not be locked.
  struct giveBack {
    FileStore* s;
    ~giveBack() {
      for (file* f : {s->serverFile_.get(), s->clientsFile_.get()})
        if (f && f->state.load() == fileInUse) s->fs_->fm->unlockFile(f);
    }
  } back{this};
  auto serverErr = [](const std::string& name, const Error& e) {
    return base::Unexpected(
        Error::New(fmt::format("unable to recover server file \"{}\": {}", name, e.Text())));
  };
  auto clientErr = [](const std::string& name, const Error& e) {
    return base::Unexpected(
        Error::New(fmt::format("unable to recover client file \"{}\": {}", name, e.Text())));
  };
  // The first call opens the files; a later one finds them known and just has to lock them again.
  if (!serverFile_) {
    repairVersions(*fs_, fs_->rootDir, {kServerFile, kClientsFile});
    if (auto err = openServerFile()) return serverErr(kServerFile, err);
  } else if (auto r = fs_->fm->lockFile(serverFile_.get()); !r) {
    return serverErr(kServerFile, r.error());
  }
  if (!clientsFile_) {
    if (auto err = openClientsFile()) return clientErr(kClientsFile, err);
  } else if (auto r = fs_->fm->lockFile(clientsFile_.get()); !r) {
    return clientErr(kClientsFile, r.error());
  }
  auto info = recoverServerInfo();
  if (!info) return serverErr(serverFile_->name, info.error());
  auto dirs = getChannelsDir();
  if (!*info) {
    // Channels without server information cannot be served as recovered state, while an empty root
    // is simply a new store and gives a null state.
    if (dirs && !dirs->empty()) return base::Unexpected(NoStateRecoveredError);
    return RecoveredStatePtr();
  }
  clients_.clear();
  cliFileSize_ = cliDeleteRecs_ = 0;
  if (auto err = recoverClients()) return clientErr(clientsFile_->name, err);
  if (!dirs) return base::Unexpected(dirs.error());
  auto state = std::make_shared<RecoveredState>();
  state->Info = *info;
  for (auto& [id, c] : clients_) state->Clients.push_back(c);
  if (dirs->empty()) return state;

  using item = std::pair<std::string, RecoveredChannelPtr>;
  // At least one token is needed, or the first Recv on poolCh would wait forever.
  const int64_t parallel = std::max<int64_t>(1, fs_->opts.ParallelRecovery);
  auto poolCh = base::MakeChan<bool>(static_cast<size_t>(parallel));
  // Room for one error: the first failure is kept, and TrySend drops later ones without blocking
  // their tasks.
  auto errCh = base::MakeChan<Error>(1);
  // Has a place for each channel, so the TrySend in a task cannot fail for lack of room.
  auto recoverCh = base::MakeChan<item>(dirs->size());
  for (int64_t i = 0; i < parallel; i++) poolCh.TrySend(true);
  base::WaitGroup wg;
  for (const auto& name : *dirs) {
    // Worked out here, under the mutex, so that the tasks do not need to touch the store.
    ChannelLimits cl = getChannelLimits(name);
    // Waits until fewer than parallel tasks are running; a task returns its token when it ends.
    poolCh.Recv();
    wg.Add(1);
    // The shared block and the channels are captured by value, wg by reference. The latter holds
    // because this function does not return before wg.Wait().
    base::Go([fs = fs_, name, cl, poolCh, errCh, recoverCh, &wg] {
      Error failure;
      {
        const std::string dir = fs->rootDir + "/" + name;
        bool subs, slices;
        // Has to come before the two stores below open these files and check their versions.
        repairVersions(*fs, dir, channelFiles(dir, &subs, &slices));
      }
      auto ms = FileMsgStore::New(fs, name, cl, true);
      if (!ms) {
        failure = ms.error();
      } else {
        auto ss = FileSubStore::New(fs, name, cl, true);
        if (!ss) {
          (*ms)->Close();
          failure = ss.error();
        } else {
          auto rc = std::make_shared<RecoveredChannel>();
          rc->Channel = std::make_shared<Channel>();
          rc->Channel->Msgs = *ms;
          rc->Channel->Subs = *ss;
          rc->Subscriptions = (*ss)->Subscriptions();
          recoverCh.TrySend(item{name, std::move(rc)});
        }
      }
      // The error is queued before the token is returned, so a loop woken by that token sees it in
      // its next check.
      if (failure) errCh.TrySend(failure);
      poolCh.TrySend(true);
      wg.Done();
    });
    // Stops starting more channels after a failure; tasks already running are waited for.
    if (errCh.Len() > 0) break;
  }
  // After this no task can send any more, so an empty recoverCh really means that everything was
  // collected.
  wg.Wait();
  for (;;) {
    auto r = recoverCh.TryRecv();
    if (!r.ok() || !r.value) break;
    // Channels that did recover are registered even if another one failed, so the store still owns
    // them when the error is returned.
    channels[r.value->first] = r.value->second->Channel;
    state->Channels[r.value->first] = std::move(r.value->second);
  }
  if (auto r = errCh.TryRecv(); r.ok() && r.value) return base::Unexpected(*r.value);
  return state;
}

// ---- server information ----

Error FileStore::Init(const spb::ServerInfo& info) {
  std::unique_lock g(mu);
  if (!serverFile_) {
    if (auto err = openServerFile()) return err;
  } else if (auto r = fs_->fm->lockFile(serverFile_.get()); !r) {
    return r.error();
  }
  osFile* h = serverFile_->handle.get();
  Error err = h->Truncate(4);
  if (!err) {
    // Truncating does not move the file position. Writing from an old position past the end would
    // leave a gap of zeros before the record.
    if (auto p = h->Seek(4, SEEK_SET); !p) err = p.error();
  }
  if (!err) {
    auto n = writeRecord(*static_cast<byteSink*>(h), tmpBuf_, 0, info, info.Size(), fs_->crc);
    if (!n) err = n.error();
  }
  // Reached on failure as well, because the steps above keep their error in err and do not return.
  fs_->fm->unlockFile(serverFile_.get());
  return err;
}

// ---- clients ----

Result<ClientPtr> FileStore::AddClient(const spb::ClientInfo& info) {
  std::unique_lock g(mu);
  if (!clientsFile_) {
    if (auto err = openClientsFile()) return base::Unexpected(err);
  } else if (auto r = fs_->fm->lockFile(clientsFile_.get()); !r) {
    return base::Unexpected(r.error());
  }
  osFile* h = clientsFile_->handle.get();
  auto n = writeRecord(*static_cast<byteSink*>(h), tmpBuf_, clientRecAdd, info, info.Size(),
                       fs_->crc);
  // A write that failed part way (a full disk) leaves part of a record:
  // cut it off, or the next recovery would stop at it.
  if (!n) (void)h->Truncate(4 + cliFileSize_);  // after the version header
  fs_->fm->unlockFile(clientsFile_.get());
  if (!n) return base::Unexpected(n.error());
  cliFileSize_ += static_cast<int64_t>(*n);
  // The client is registered after its record was written, so a failed write leaves the map
  // unchanged. An ID already present is replaced.
  auto c = std::make_shared<Client>(info);
  clients_[c->ID] = c;
  return c;
}

Error FileStore::DeleteClient(const std::string& clientID) {
  std::unique_lock g(mu);
  if (!clientsFile_) {
    if (auto err = openClientsFile()) return err;
  } else if (auto r = fs_->fm->lockFile(clientsFile_.get()); !r) {
    return r.error();
  }
  // One record object is reused for deletions; the mutex held here guards it.
  delClientRec_.ID = clientID;
  osFile* h = clientsFile_->handle.get();
  auto n = writeRecord(*static_cast<byteSink*>(h), tmpBuf_, clientRecDel, delClientRec_,
                       delClientRec_.Size(), fs_->crc);
  if (!n) (void)h->Truncate(4 + cliFileSize_);  // after the version header
  // The client leaves the map even if its delete record could not be written. A compaction further
  // down writes the file anew from this map, which also makes up for the missing record; without
  // one, the write error is returned.
  clients_.erase(clientID);
  cliDeleteRecs_++;
  if (n) cliFileSize_ += static_cast<int64_t>(*n);
  if (shouldCompactClientFile()) {
    // The rename in compactClientFile puts a new file under this name, while an open handle would
    // still refer to the old one. It is closed first, and the next lockFile call has to open the
    // new file.
    if (auto err = fs_->fm->closeLockedFile(clientsFile_.get())) return err;
    return compactClientFile(clientsFile_->name);
  }
  fs_->fm->unlockFile(clientsFile_.get());
  return n ? Error() : n.error();
}

// Compaction needs the file to be large enough, a high enough share of delete records and enough
// time since the last run. A minimum size of 0 switches off the size check.
bool FileStore::shouldCompactClientFile() const {
  const auto& o = fs_->opts;
  if (!o.CompactEnabled) return false;
  if (o.CompactMinFileSize > 0 && cliFileSize_ < o.CompactMinFileSize) return false;
  const int64_t total = static_cast<int64_t>(clients_.size()) + cliDeleteRecs_;
  // With 60 clients and 40 delete records this is 40 * 100 / 100 = 40 percent. The total is 0 when
  // nothing is registered or deleted, and dividing by it has to be avoided.
  const int64_t frag = total == 0 ? 0 : cliDeleteRecs_ * 100 / total;
  return frag >= o.CompactFragmentation && nowNanos() - cliCompactTS_ >= compactItvl_;
}

// Rewrites the registered clients to a temporary file, syncs it, renames it
// over clients.dat and syncs the root directory, so a crash leaves either
// file whole.
Error FileStore::compactClientFile(const std::string& path) {
  // The temporary file is made in the root directory, so the rename stays within one file system
  // and replaces the old file in one step.
  auto tmp = getTempFile(fs_->rootDir, kClientsFile);
  if (!tmp) return tmp.error();
  osFilePtr tf = std::move(*tmp);
  const std::string tmpName = tf->Name();
  // Removes the temporary file on failure; clients.dat is still the old one at each place that
  // calls this.
  auto fail = [&](Error err) {
    tf->Close();
    std::remove(tmpName.c_str());
    return err;
  };
  int64_t total = 0;
  {
    // The live records are no more than the file holds now.
    bufWriter w(tf.get(),
                std::clamp<size_t>(static_cast<size_t>(cliFileSize_), 4096, kClientsCompactBuf));
    std::vector<char> buf(256);
    for (auto& [id, c] : clients_) {
      const spb::ClientInfo& ci = *c;
      auto n = writeRecord(w, buf, clientRecAdd, ci, ci.Size(), fs_->crc);
      if (!n) return fail(n.error());
      total += static_cast<int64_t>(*n);
    }
    // Buffered records must reach the file before Sync, and a write error has to be seen here,
    // before the rename.
    if (auto err = w.Flush()) return fail(err);
  }
  if (auto err = tf->Sync()) return fail(err);
  if (auto err = tf->Close()) return fail(err);
  if (std::rename(tmpName.c_str(), path.c_str()) != 0) return fail(sysError("rename", tmpName, errno));
  (void)syncDir(fs_->rootDir);
  // Updated after the rename, so a failed compaction leaves counters that still describe the old
  // file. Like cliFileSize_, total counts records without the version word.
  cliDeleteRecs_ = 0;
  cliFileSize_ = total;
  cliCompactTS_ = nowNanos();
  return {};
}

FileStore::clientCounters FileStore::ClientCounters() {
  std::unique_lock g(mu);
  return {cliFileSize_, cliDeleteRecs_};
}

// ---- channels ----

Result<ChannelPtr> FileStore::CreateChannel(const std::string& channel) {
  std::unique_lock g(mu);
  // The name and the limit are checked before anything is created on disk.
  if (channels.contains(channel)) return base::Unexpected(AlreadyExistsError);
  if (limits.MaxChannels > 0 && static_cast<int64_t>(channels.size()) >= limits.MaxChannels)
    return base::Unexpected(TooManyChannelsError);
  if (!validDirName(channel))
    return base::Unexpected(
        Error::New(fmt::format("invalid channel name {}", base::Quote(channel))));
  // A directory that already exists is accepted, and the names of nested channels get their parent
  // directories.
  if (auto err = makeDirs(fs_->rootDir + "/" + channel)) return base::Unexpected(err);
  ChannelLimits cl = getChannelLimits(channel);
  // The last argument is false for a new channel, where recovery passes true.
  auto ms = FileMsgStore::New(fs_, channel, cl, false);
  if (!ms) return base::Unexpected(ms.error());
  auto ss = FileSubStore::New(fs_, channel, cl, false);
  if (!ss) {
    (*ms)->Close();
    return base::Unexpected(ss.error());
  }
  auto c = std::make_shared<Channel>();
  c->Msgs = *ms;
  c->Subs = *ss;
  // Registered once both stores are open, so a half-made channel does not appear in the map.
  channels[channel] = c;
  return c;
}

Error FileStore::DeleteChannel(const std::string& channel) {
  std::unique_lock g(mu);
  // An unknown channel or another refusal returns here, before any file is removed. The mutex is
  // held to the end, so a channel of the same name cannot be created while its directory is being
  // deleted.
  if (auto err = deleteChannel(channel)) return err;
  // remove_all removes links themselves and never follows them.
  std::error_code ec;
  std::filesystem::remove_all(fs_->rootDir + "/" + channel, ec);
  if (ec) return Error::New(fmt::format("unable to remove {}: {}", channel, ec.message()));
  return {};
}

// ---- close ----

Error FileStore::Close() {
  // Keeps the first error while the remaining steps still run, so a failing channel does not leave
  // files open or the lock held.
  Error first;
  {
    std::unique_lock g(mu);
    if (closed) return {};
    // Set before the work starts; a second call, such as the one from the destructor, returns at
    // once without an error.
    closed = true;
    first = close();
  }
  // fs_ is still null when New gives up early and the half-built store is destroyed.
  if (!fs_) return first;
  if (auto err = fs_->fm->close(); err && !first) first = err;
  // The lock is released last, after the files are closed, so another process cannot take over the
  // store while this one still has files open.
  if (lockFile_) {
    if (auto err = lockFile_->Close(); err && !first) first = err;
  }
  return first;
}

}  // namespace torvan::broker::server::divo::stores
