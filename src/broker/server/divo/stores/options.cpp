/*
 * Makes the option functions for the file and SQL store records. A factory only captures its
 * arguments; the checks run when the returned callable is applied to a record, so a bad value
 * shows up as an error at that point and not when the option is made. A checked option tests its
 * value before it writes, so a failure leaves its field alone. AllOptions is built from the single
 * options, so copying a whole record passes through the same range checks.
 */
#include "broker/server/divo/stores/options.h"

#include <utility>

namespace torvan::broker::server::divo::stores {

const FileStoreOptions& DefaultFileStoreOptions() {
  // Built on the first call and shared by later ones; C++ makes the initialisation of a local
  // static thread-safe. Callers that want other values copy the record first.
  static const FileStoreOptions d;
  return d;
}

FileStoreOption BufferSize(int64_t size) {
  return [size](FileStoreOptions& o) -> base::Error {
    // 0 passes, since it selects unbuffered writes; -1 fails.
    if (size < 0) return base::Error::New("buffer size value must be a positive number");
    o.BufferSize = size;
    return {};
  };
}

FileStoreOption ReadBufferSize(int64_t size) {
  return [size](FileStoreOptions& o) -> base::Error {
    if (size < 0) return base::Error::New("read buffer size value must be a positive number");
    o.ReadBufferSize = size;
    return {};
  };
}

FileStoreOption CompactInterval(int64_t seconds) {
  return [seconds](FileStoreOptions& o) -> base::Error {
    if (seconds <= 0) return base::Error::New("compact interval value must at least be 1 seconds");
    o.CompactInterval = seconds;
    return {};
  };
}

FileStoreOption CompactFragmentation(int64_t percent) {
  return [percent](FileStoreOptions& o) -> base::Error {
    if (percent <= 0) return base::Error::New("compact fragmentation value must at least be 1");
    o.CompactFragmentation = percent;
    return {};
  };
}

FileStoreOption CompactMinFileSize(int64_t size) {
  return [size](FileStoreOptions& o) -> base::Error {
    if (size < 0) return base::Error::New("compact minimum file size value must be a positive number");
    o.CompactMinFileSize = size;
    return {};
  };
}

FileStoreOption CRCPolynomial(int64_t polynomial) {
  return [polynomial](FileStoreOptions& o) -> base::Error {
    // The parameter is 64 bits wide, so 0x100000000 arrives whole and is refused instead of
    // wrapping to 0.
    constexpr int64_t kMax = 0xFFFFFFFF;
    if (polynomial <= 0 || polynomial > kMax)
      return base::Errorf("crc polynomial should be between 1 and {}", kMax);
    o.CRCPolynomial = polynomial;
    return {};
  };
}

FileStoreOption AutoSync(base::Duration period) {
  return [period](FileStoreOptions& o) -> base::Error {
    // No range check: zero or a negative period is a valid setting that turns the background flush
    // off.
    o.AutoSync = period;
    return {};
  };
}

FileStoreOption SliceConfig(int64_t maxMsgs, int64_t maxBytes, base::Duration maxAge, std::string script) {
  return [maxMsgs, maxBytes, maxAge, script = std::move(script)](FileStoreOptions& o) -> base::Error {
    // All three limits are checked before the first write, so a negative maxAge leaves the message
    // and byte limits unchanged too. 0 passes as no limit.
    if (maxMsgs < 0 || maxBytes < 0 || maxAge < base::Duration::zero())
      return base::Error::New("slice max values must be positive numbers");
    o.SliceMaxMsgs = maxMsgs;
    o.SliceMaxBytes = maxBytes;
    o.SliceMaxAge = maxAge;
    // Copied, not moved, out of the closure, so the same option can be applied to several records.
    o.SliceArchiveScript = script;
    return {};
  };
}

FileStoreOption FileDescriptorsLimit(int64_t limit) {
  return [limit](FileStoreOptions& o) -> base::Error {
    if (limit < 0) return base::Error::New("file descriptor limit must be a positive number");
    o.FileDescriptorsLimit = limit;
    return {};
  };
}

FileStoreOption ParallelRecovery(int64_t count) {
  return [count](FileStoreOptions& o) -> base::Error {
    if (count <= 0) return base::Error::New("parallel recovery value must be at least 1");
    o.ParallelRecovery = count;
    return {};
  };
}

FileStoreOption AllOptions(const FileStoreOptions& opts) {
  // The record is captured by value, so the option stays usable after the caller's record changes
  // or is gone.
  return [opts](FileStoreOptions& o) -> base::Error {
    // The order decides which error is reported: with BufferSize -1 and ParallelRecovery 0, the
    // buffer size error comes back and the later steps never run.
    const FileStoreOption steps[] = {
        BufferSize(opts.BufferSize),
        CompactInterval(opts.CompactInterval),
        CompactFragmentation(opts.CompactFragmentation),
        CompactMinFileSize(opts.CompactMinFileSize),
        CRCPolynomial(opts.CRCPolynomial),
        SliceConfig(opts.SliceMaxMsgs, opts.SliceMaxBytes, opts.SliceMaxAge, opts.SliceArchiveScript),
        FileDescriptorsLimit(opts.FileDescriptorsLimit),
        ParallelRecovery(opts.ParallelRecovery),
        ReadBufferSize(opts.ReadBufferSize),
        AutoSync(opts.AutoSync),
    };
    for (const FileStoreOption& step : steps)
      if (base::Error err = step(o)) return err;
    // Booleans have no invalid value, so they need no step. They are copied last, so a failed step
    // leaves them untouched.
    o.CompactEnabled = opts.CompactEnabled;
    o.DoCRC = opts.DoCRC;
    o.DoSync = opts.DoSync;
    o.TruncateUnexpectedEOF = opts.TruncateUnexpectedEOF;
    return {};
  };
}

SQLStoreOption SQLAllOptions(const SQLStoreOptions& opts) {
  return [opts](SQLStoreOptions& o) -> base::Error {
    o.NoCaching = opts.NoCaching;
    o.BulkInsertLimit = opts.BulkInsertLimit;
    o.MaxOpenConns = opts.MaxOpenConns;
    return {};
  };
}

}  // namespace torvan::broker::server::divo::stores
