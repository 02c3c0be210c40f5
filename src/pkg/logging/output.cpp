#include "pkg/logging/output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "base/go.h"

namespace torvan::pkg::logging {

namespace {

// Writes all of p to a descriptor that may wait (the writer task's, through
// base::Blocking). A descriptor someone else made non-blocking is waited on
// with poll; another failure loses the rest, as an unbuffered write would.
void WriteAll(int fd, bool socket, std::string_view p) {
  while (!p.empty()) {
    ssize_t n = socket ? ::send(fd, p.data(), p.size(), MSG_NOSIGNAL) : ::write(fd, p.data(), p.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd pfd{fd, POLLOUT, 0};
        (void)::poll(&pfd, 1, 1000);
        continue;
      }
      return;
    }
    p.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

OutputQueue::OutputQueue(int fd, NoticeFn notice) : fd_(fd), notice_(std::move(notice)) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;  // every record goes through the writer
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
    // A file takes what is written without a reader.
    direct_ = Direct::kWrite;
  } else if (S_ISSOCK(st.st_mode)) {
    direct_ = Direct::kSend;
  } else {
    // A pipe or a terminal: a description of its own, opened through the
    // process's descriptor table, can be non-blocking without changing the
    // shared one (setting O_NONBLOCK on fd would reach every process that
    // shares it, a shell's terminal included).
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    nb_fd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (nb_fd_ >= 0) direct_ = Direct::kReopened;
  }
}

OutputQueue::~OutputQueue() {
  if (nb_fd_ >= 0) ::close(nb_fd_);
}

size_t OutputQueue::TryWrite(std::string_view p) {
  size_t done = 0;
  while (done < p.size()) {
    const char* b = p.data() + done;
    size_t left = p.size() - done;
    ssize_t n = -1;
    switch (direct_) {
      case Direct::kWrite: n = ::write(fd_, b, left); break;
      case Direct::kSend: n = ::send(fd_, b, left, MSG_DONTWAIT | MSG_NOSIGNAL); break;
      case Direct::kReopened: n = ::write(nb_fd_, b, left); break;
      case Direct::kNone: return done;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return done;
      return p.size();  // the descriptor failed: the record is lost, as it was before the queue
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

void OutputQueue::Write(std::string_view rec, bool must) {
  std::lock_guard l(mu_);
  if (sealed_) return;
  if (!writing_ && q_.empty()) {
    size_t n = TryWrite(rec);
    if (n == rec.size()) return;
    // The rest of a record begun goes out whole, whatever the bound.
    if (n > 0) must = true;
    rec.remove_prefix(n);
  }
  // Once one record is dropped, so is every later one until the writer
  // takes the queue: the notice then stands where the gap is.
  if (!must && !q_.empty() && (pending_ > 0 || q_.size() + rec.size() > kQueueBytes)) {
    pending_++;
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (pending_ > 0) {
    // A record that must go out comes after the gap.
    if (notice_) q_ += notice_(pending_);
    pending_ = 0;
  }
  q_.append(rec);
  queued_.fetch_add(1, std::memory_order_relaxed);
  if (writing_) return;
  writing_ = true;
  // Without a task the records wait for the next record or Flush to try again.
  if (!base::Go([self = shared_from_this()] { self->Drain(); })) writing_ = false;
}

void OutputQueue::Seal() {
  std::lock_guard l(mu_);
  sealed_ = true;
}

void OutputQueue::Drain() {
  std::unique_lock l(mu_);
  while (!q_.empty()) {
    std::string batch;
    batch.swap(q_);
    if (pending_ > 0) {
      if (notice_) batch += notice_(pending_);
      pending_ = 0;
    }
    l.unlock();
    base::Blocking([&] { WriteAll(fd_, direct_ == Direct::kSend, batch); });
    l.lock();
  }
  writing_ = false;
  idle_.Broadcast();
}

bool OutputQueue::Flush(base::Deadline d) {
  std::unique_lock l(mu_);
  if (!writing_ && !q_.empty()) {
    writing_ = true;
    if (!base::Go([self = shared_from_this()] { self->Drain(); })) writing_ = false;
  }
  return idle_.WaitUntil(l, d, [&] { return !writing_ && q_.empty(); });
}

}  // namespace torvan::pkg::logging
