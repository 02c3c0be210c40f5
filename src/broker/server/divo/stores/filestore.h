// The file store ("FILE"): the streaming state in one directory tree.
//
//   root/server.dat      the server's identity: one typeless record
//   root/clients.dat     typed records: 1 ClientInfo (registered),
//                        2 ClientDelete (removed); compacted when obsolete
//   root/<channel>/      msgs.N.dat, msgs.N.idx (messages), subs.dat
//   root/.truncate.lck   present while the store is opened with
//                        TruncateUnexpectedEOF: a second such opening in a row
//                        is refused
//   root/.rootdir.lck    the exclusive lock of fault-tolerance mode
//
// Recovery takes a subdirectory of the root for a channel only when it holds
// subs.dat (every channel gets one at creation) or message slices, so
// directories that other parts keep in the root are left alone. Channels are
// recovered in parallel, ParallelRecovery at a time; the first failure wins.
//
// With TruncateUnexpectedEOF, recovery repairs what it can and logs each
// repair with the file's name: a record cut short or failing its check ends
// its file there, a damaged server.dat record is dropped (the server writes
// it again), a damaged version word is set back to 1, and a channel that lost
// subs.dat gets an empty one.
//
// Every operation runs under the store's lock held exclusively.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "broker/server/divo/stores/common.h"
#include "broker/server/divo/stores/filestore_msgs.h"
#include "broker/server/divo/stores/filestore_subs.h"
#include "broker/server/divo/stores/options.h"
#include "broker/server/divo/util/util.h"

namespace torvan::broker::server::divo::stores {

inline constexpr uint8_t clientRecAdd = 1;
inline constexpr uint8_t clientRecDel = 2;

class FileStore final : public genericStore {
 public:
  // Limits: the defaults when null. Options apply in order after the
  // defaults. Creates the root directory (0700) and settles the
  // TruncateUnexpectedEOF marker; opens no other file.
  static Result<std::shared_ptr<FileStore>> New(LoggerPtr log, const std::string& rootDir,
                                                const StoreLimits* limits,
                                                const std::vector<FileStoreOption>& opts);
  ~FileStore() override;

  Result<ClientPtr> AddClient(const spb::ClientInfo& info) override;
  Error Close() override;
  Result<ChannelPtr> CreateChannel(const std::string& channel) override;
  Error DeleteChannel(const std::string& channel) override;
  Error DeleteClient(const std::string& clientID) override;
  Result<bool> GetExclusiveLock() override;
  Error Init(const spb::ServerInfo& info) override;
  Result<RecoveredStatePtr> Recover() override;

  const FileStoreOptions& Options() const { return fs_->opts; }

  // For tests.
  struct clientCounters {
    int64_t fileSize, deleteRecs;
  };
  clientCounters ClientCounters();

 private:
  FileStore() = default;

  Result<RecoveredStatePtr> recoverState();
  Error openServerFile();
  Error openClientsFile();
  Result<std::shared_ptr<spb::ServerInfo>> recoverServerInfo();
  Error recoverClients();
  Result<std::vector<std::string>> getChannelsDir();
  bool shouldCompactClientFile() const;
  Error compactClientFile(const std::string& path);

  fileStoreSharedPtr fs_;
  filePtr serverFile_, clientsFile_;
  int64_t compactItvl_ = 0;  // ns
  std::unordered_map<std::string, ClientPtr> clients_;
  spb::ClientDelete delClientRec_;
  std::vector<char> tmpBuf_;
  int64_t cliFileSize_ = 0;
  int64_t cliDeleteRecs_ = 0;
  int64_t cliCompactTS_ = 0;  // ns; 0 until the first compaction
  std::unique_ptr<util::LockFile> lockFile_;
};
using FileStorePtr = std::shared_ptr<FileStore>;

inline Result<FileStorePtr> NewFileStore(LoggerPtr log, const std::string& rootDir,
                                         const StoreLimits* limits = nullptr,
                                         const std::vector<FileStoreOption>& opts = {}) {
  return FileStore::New(std::move(log), rootDir, limits, opts);
}

}  // namespace torvan::broker::server::divo::stores
