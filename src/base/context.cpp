#include "base/context.h"

#include <atomic>
#include <mutex>

#include "base/lock_internal.h"
#include <unordered_map>

#include "base/timer.h"

namespace torvan::base {
namespace detail {

struct CtxNode : std::enable_shared_from_this<CtxNode> {
  std::shared_ptr<CtxNode> parent;
  // Cancelable nodes own a done channel; value nodes defer to the parent.
  bool cancelable = false;
  std::optional<Deadline> deadline;
  const void* key = nullptr;
  std::any value;

  FutexLock mu;
  // Made by the first Done (a context nobody waits on, such as that of each
  // of many idle streams, holds none), closed on cancel. Set under mu once;
  // doneMade tells readers it no longer changes.
  Chan<Unit> done;
  std::atomic<bool> doneMade{false};
  Error err;
  // Made with the first child, dropped with the last: most contexts (one per
  // stream or request) never have one.
  using Children = std::unordered_map<CtxNode*, std::weak_ptr<CtxNode>>;
  std::unique_ptr<Children> children;
  Timer timer;

  // A node dropped without cancel leaves its parent's list and stops its
  // timer, so neither keeps anything alive.
  ~CtxNode() {
    if (timer) timer.Stop();
    if (cancelable && parent) {
      if (CtxNode* pc = parent->CancelNode()) pc->RemoveChild(this);
    }
  }

  // Drops a child from the list; the list's table goes with its last
  // entry, so a long-lived context that once had a child (a request's
  // deadline, say) holds no table while it has none.
  void RemoveChild(CtxNode* child) {
    std::lock_guard<FutexLock> l(mu);
    if (children && children->erase(child) && children->empty()) children.reset();
  }

  // Nearest cancelable ancestor-or-self.
  CtxNode* CancelNode() {
    for (CtxNode* n = this; n; n = n->parent.get())
      if (n->cancelable) return n;
    return nullptr;
  }

  void Cancel(const Error& why, bool remove_from_parent) {
    std::unique_ptr<Children> kids;
    Timer t;
    {
      std::lock_guard<FutexLock> l(mu);
      if (err) return;
      err = why;
      if (done) done.Close();
      kids.swap(children);
      t = timer;
    }
    if (t) t.Stop();
    if (kids)
      for (auto& [p, weak] : *kids)
        if (auto child = weak.lock()) child->Cancel(why, false);
    if (remove_from_parent && parent) {
      if (CtxNode* pc = parent->CancelNode()) pc->RemoveChild(this);
    }
  }
};

}  // namespace detail

Chan<Unit> Context::Done() const {
  if (!n_) return {};
  detail::CtxNode* c = n_->CancelNode();
  if (!c) return {};
  if (c->doneMade.load(std::memory_order_acquire)) return c->done;
  std::lock_guard<detail::FutexLock> l(c->mu);
  if (!c->done) {
    c->done = MakeChan<Unit>(0);
    if (c->err) c->done.Close();
    c->doneMade.store(true, std::memory_order_release);
  }
  return c->done;
}

Error Context::Err() const {
  if (!n_) return {};
  detail::CtxNode* c = n_->CancelNode();
  if (!c) return {};
  std::lock_guard<detail::FutexLock> l(c->mu);
  return c->err;
}

std::optional<Deadline> Context::GetDeadline() const {
  for (detail::CtxNode* n = n_.get(); n; n = n->parent.get())
    if (n->deadline) return n->deadline;
  return std::nullopt;
}

const std::any* Context::Value(const void* key) const {
  for (detail::CtxNode* n = n_.get(); n; n = n->parent.get())
    if (n->key == key && key) return &n->value;
  return nullptr;
}

Error Context::SleepUntil(Deadline d) const {
  Chan<Unit> done = Done();
  if (!done) {
    SleepFor(d - Now());
    return {};
  }
  Chan<Unit>::RecvCase c(done);
  if (Select({&c}, {.deadline = d}) == kSelectTimeout) return {};
  return Err();
}

namespace {

std::shared_ptr<detail::CtxNode> NewCancelNode(const Context& parent_ctx,
                                               const std::shared_ptr<detail::CtxNode>& parent) {
  auto n = std::make_shared<detail::CtxNode>();
  n->parent = parent;
  n->cancelable = true;
  if (parent) {
    if (detail::CtxNode* pc = parent->CancelNode()) {
      std::unique_lock<detail::FutexLock> l(pc->mu);
      if (pc->err) {
        Error e = pc->err;
        l.unlock();
        n->Cancel(e, false);
      } else {
        if (!pc->children) pc->children = std::make_unique<detail::CtxNode::Children>();
        pc->children->emplace(n.get(), std::weak_ptr<detail::CtxNode>(n));
      }
    }
  }
  return n;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto n = NewCancelNode(parent, parent.n_);
  std::weak_ptr<detail::CtxNode> weak = n;
  return {Context(n), [weak] {
            if (auto s = weak.lock()) s->Cancel(ErrCanceled, true);
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Deadline d) {
  if (auto cur = parent.GetDeadline(); cur && *cur <= d) return WithCancel(parent);
  auto n = NewCancelNode(parent, parent.n_);
  n->deadline = d;
  std::weak_ptr<detail::CtxNode> weak = n;
  if (d <= Now()) {
    n->Cancel(ErrDeadlineExceeded, true);
  } else {
    Timer t = AfterFuncAt(d, [weak] {
      if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded, true);
    });
    std::lock_guard<detail::FutexLock> l(n->mu);
    n->timer = t;
    if (n->err) t.Stop();
  }
  return {Context(n), [weak] {
            if (auto s = weak.lock()) s->Cancel(ErrCanceled, true);
          }};
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  auto n = std::make_shared<detail::CtxNode>();
  n->parent = parent.n_;
  n->key = key;
  n->value = std::move(value);
  return Context(n);
}

}  // namespace torvan::base
