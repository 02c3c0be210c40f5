/*
 * Stores subscriptions in a tree with one level per subject token and answers which of them match
 * a subject. Match tries the cache first; on a miss it walks the tree under the shared lock and
 * stores the result before letting go of it. Insert and the removals hold the exclusive lock,
 * change the tree, then bring the cache into line and move genid_ last. Results and cache chains
 * are replaced, not edited, so a reader can keep using what it was handed. Walks over the tree use
 * explicit stacks or loops, because subject depth is set by the input. The free functions at the
 * end hold the subject grammar that the index and its callers share.
 */
#include "broker/server/vuzivo/server/sublist.h"

#include <algorithm>
#include <array>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/go.h"
#include "base/timer.h"
#include "broker/server/vuzivo/server/client.h"

namespace torvan::broker::server::vuzivo::server {

namespace {

// Together with std::equal_to<> the is_transparent tag lets the maps be searched by string_view,
// so walking a subject builds no std::string per token.
struct StrHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Tokens of a subject: the first 32 without allocation.
class Tokens {
 public:
  // Splits at each "." and keeps empty tokens: "a..b" gives "a", "", "b", and "" gives one empty
  // token. The views point into `s`, which must outlive this object.
  explicit Tokens(std::string_view s) {
    size_t st = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '.') {
        push(s.substr(st, i - st));
        st = i + 1;
      }
    }
    push(s.substr(st));
  }
  std::span<const std::string_view> span() const {
    return more_.empty() ? std::span<const std::string_view>(fixed_.data(), n_)
                         : std::span<const std::string_view>(more_);
  }

 private:
  void push(std::string_view t) {
    // The 33rd token copies the first 32 into more_, and from then on more_ holds the whole list.
    // The test on more_ must stay, since n_ stops at 32 and span() picks its source by the same
    // test.
    if (more_.empty() && n_ < fixed_.size()) {
      fixed_[n_++] = t;
      return;
    }
    if (more_.empty()) more_.assign(fixed_.begin(), fixed_.begin() + n_);
    more_.push_back(t);
  }
  std::array<std::string_view, 32> fixed_;
  size_t n_ = 0;
  std::vector<std::string_view> more_;
};

// A wildcard is a token of exactly one character, so "a*" and "foo>" are ordinary literal tokens.
bool isPwc(std::string_view t) { return t.size() == 1 && t[0] == '*'; }
bool isFwc(std::string_view t) { return t.size() == 1 && t[0] == '>'; }

// Gives -1 for a subscription without a client, so callers can compare kinds without a null check.
int clientKind(const SubPtr& s) { return s->client ? s->client->kind : -1; }

}  // namespace

bool hasProtocolBreak(std::string_view s) {
  for (char c : s)
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return true;
  return false;
}

// One token position in the tree. Wildcards sit outside the map, so `nodes` holds literal tokens
// only and collect can test both wildcard branches without hashing.
struct Sublist::Level {
  std::unordered_map<std::string, std::unique_ptr<Node>, StrHash, std::equal_to<>> nodes;
  std::unique_ptr<Node> pwc, fwc;
  size_t numNodes() const { return nodes.size() + (pwc ? 1 : 0) + (fwc ? 1 : 0); }
};

struct Sublist::Node {
  std::unique_ptr<Level> next;
  std::unordered_set<SubPtr> psubs;
  std::unordered_map<std::string, std::unordered_set<SubPtr>, StrHash, std::equal_to<>> qsubs;
  // A flat copy of psubs that is quicker to append to a result. It is valid only while hasPlist is
  // set: Insert builds it once psubs passes kPlistMin and extends it after that, and a removal
  // from psubs drops it whole. With 299 left after a removal, the next Insert makes it 300 and
  // builds the list again.
  std::vector<SubPtr> plist;
  bool hasPlist = false;
  bool isEmpty() const {
    // A level left with no nodes counts as absent, so pruning can go upward without first
    // resetting `next`.
    return psubs.empty() && qsubs.empty() && (!next || next->numNodes() == 0);
  }
};

// The match cache: a fixed table of buckets, each an immutable chain that is
// replaced as a whole. A lookup takes no index lock: it copies the bucket's
// head under the bucket's spin flag (held only for that pointer copy) and
// walks the chain unlocked.
struct Sublist::Cache {
  struct Entry {
    std::string key;
    ResultPtr res;
    std::shared_ptr<const Entry> next;
  };
  using EntryPtr = std::shared_ptr<const Entry>;
  struct Bucket {
    std::atomic<bool> busy{false};
    EntryPtr head;
    // The inner loop only reads, so waiting threads do not keep pulling the cache line away from
    // the holder. Acquire here pairs with release in unlock, which makes the holder's change of
    // `head` visible to the next one.
    void lock() {
      while (busy.exchange(true, std::memory_order_acquire))
        while (busy.load(std::memory_order_relaxed)) {
        }
    }
    void unlock() { busy.store(false, std::memory_order_release); }
    // Copying a shared_ptr while another thread assigns it is a data race, hence the flag. The
    // copy then keeps the whole chain alive even if the bucket is given a new one.
    EntryPtr load() {
      lock();
      EntryPtr h = head;
      unlock();
      return h;
    }
  };
  static constexpr size_t kBuckets = 4096;
  std::unique_ptr<Bucket[]> b{new Bucket[kBuckets]};

  // The mask works as a modulo only while kBuckets is a power of two.
  Bucket& bucket(std::string_view k) { return b[StrHash{}(k) & (kBuckets - 1)]; }

  ResultPtr get(std::string_view k) {
    EntryPtr e = bucket(k).load();
    for (const Entry* p = e.get(); p; p = p->next.get())
      if (p->key == k) return p->res;
    return nullptr;
  }
  // The chain without `k`, or the chain itself when `k` is absent.
  static EntryPtr without(const EntryPtr& head, std::string_view k, bool* found) {
    *found = false;
    // Entries are const and may be in use by readers, so those before the match are copied and the
    // rest is shared. Removing B from A, B, C gives a new A that points at the old C.
    std::vector<const Entry*> keep;
    for (const Entry* p = head.get(); p; p = p->next.get()) {
      if (p->key == k) {
        *found = true;
        // Everything after the match is shared unchanged.
        EntryPtr tail = p->next;
        for (auto it = keep.rbegin(); it != keep.rend(); ++it)
          tail = std::make_shared<const Entry>(Entry{(*it)->key, (*it)->res, tail});
        return tail;
      }
      keep.push_back(p);
    }
    // Returning the same pointer is what tells update that nothing changed, and so makes erase
    // report false.
    return head;
  }
  // Replaces the bucket's chain by fn(old chain); false when fn kept it.
  template <typename Fn>
  bool update(Bucket& bk, Fn&& fn) {
    EntryPtr old;
    bk.lock();
    // fn runs with the flag held and the flag is not reentrant, so fn must not reach for this
    // bucket again.
    EntryPtr nw = fn(bk.head);
    bool changed = nw != bk.head;
    if (changed) {
      old = std::move(bk.head);
      bk.head = std::move(nw);
    }
    bk.unlock();
    return changed;  // `old` is released outside the flag
  }
  // Adds or replaces one key and leaves cacheNum_ alone. Counting is up to the callers: Match adds
  // one after its put, while cacheInsert replaces a key that is already there and adds nothing.
  void put(std::string_view k, ResultPtr r) {
    update(bucket(k), [&](const EntryPtr& head) {
      bool found;
      EntryPtr rest = without(head, k, &found);
      return std::make_shared<const Entry>(Entry{std::string(k), r, rest});
    });
  }
  // True only if the key was present. Callers lower cacheNum_ on that answer, so a miss must not
  // report true.
  bool erase(std::string_view k) {
    return update(bucket(k), [&](const EntryPtr& head) {
      bool found;
      return without(head, k, &found);
    });
  }
  // Walks a snapshot of every cached (key, result).
  template <typename Fn>
  void forEach(Fn&& fn) {
    for (size_t i = 0; i < kBuckets; ++i) {
      // The snapshot is per bucket, not of the whole table. fn runs without the flag, and
      // returning false ends the walk over the remaining buckets too.
      EntryPtr e = b[i].load();
      for (const Entry* p = e.get(); p; p = p->next.get())
        if (!fn(p->key, p->res)) return;
    }
  }
};

const ResultPtr& Sublist::EmptyResult() {
  static const ResultPtr empty = std::make_shared<const SublistResult>();
  return empty;
}

// Without a cache, cache_ stays null and cacheNum_ holds the negative marker that CacheEnabled
// looks for. Match tests for a count above zero, so the marker also keeps it off the lookup path.
Sublist::Sublist(bool withCache) : root_(std::make_unique<Level>()) {
  if (withCache)
    cache_ = std::make_unique<Cache>();
  else
    cacheNum_.store(kCacheDisabled);
}

Sublist::~Sublist() {
  // A cache sweep still running holds a reference to the cache: let it end.
  for (int i = 0; ccSweep_.load(std::memory_order_acquire) != 0; i++) {
    if (i < 16)
      base::Yield();
    else
      base::SleepFor(std::chrono::milliseconds(1));
  }
  // Take the tree apart level by level: freeing it through the nested owners
  // would recurse once per token of the deepest subject.
  std::vector<std::unique_ptr<Level>> levels;
  levels.push_back(std::move(root_));
  while (!levels.empty()) {
    std::unique_ptr<Level> lv = std::move(levels.back());
    levels.pop_back();
    if (!lv) continue;
    // Once the child levels have been moved onto the list, `lv` dies at the end of the round with
    // only shallow nodes in it.
    for (auto& [k, n] : lv->nodes)
      if (n && n->next) levels.push_back(std::move(n->next));
    if (lv->pwc && lv->pwc->next) levels.push_back(std::move(lv->pwc->next));
    if (lv->fwc && lv->fwc->next) levels.push_back(std::move(lv->fwc->next));
  }
}

namespace {

// A copy of `r` with `sub` added.
ResultPtr addToResult(const ResultPtr& r, const SubPtr& sub) {
  // Other threads may be reading `r`, so the change goes into a copy and the caller swaps that
  // into the cache.
  auto nr = std::make_shared<SublistResult>(*r);
  if (!sub->isQueue()) {
    nr->psubs.push_back(sub);
    return nr;
  }
  // A group is known by the queue name of its first member. With a "q1" group present, a new "q1"
  // member joins it, while "q2" opens a second group.
  for (auto& g : nr->qsubs) {
    if (!g.empty() && g.front()->queue == sub->queue) {
      g.push_back(sub);
      return nr;
    }
  }
  nr->qsubs.push_back({sub});
  return nr;
}

}  // namespace

// Fails with ErrInvalidSubject before the tree, the counters or genid_ are touched. Otherwise it
// walks down, making nodes as needed, and files the subscription at the node of its last token.
base::Error Sublist::Insert(const SubPtr& sub) {
  const std::string subject = sub->subject;
  if (hasProtocolBreak(subject)) return ErrInvalidSubject;
  Tokens toks(subject);
  std::unique_lock lk(mu_);
  // Validate before changing anything, so a failure leaves no empty nodes.
  bool sawFwc = false;
  for (auto t : toks.span()) {
    // Nothing may follow ">", so "foo.>.bar" fails at "bar". An empty subject fails here as well,
    // being one empty token.
    if (t.empty() || sawFwc) return ErrInvalidSubject;
    if (isFwc(t)) sawFwc = true;
  }
  Level* l = root_.get();
  Node* n = nullptr;
  for (auto t : toks.span()) {
    // The level below a node is made when a subject goes on past it: the
    // node of a subject's last token (most of them) holds none.
    if (n) {
      if (!n->next) n->next = std::make_unique<Level>();
      l = n->next.get();
    }
    std::unique_ptr<Node>* slot;
    if (isPwc(t)) {
      slot = &l->pwc;
    } else if (isFwc(t)) {
      slot = &l->fwc;
    } else {
      auto it = l->nodes.find(t);
      // The key string is built only for a token new to this level. The null value is filled in
      // below through `slot`.
      if (it == l->nodes.end()) it = l->nodes.emplace(std::string(t), nullptr).first;
      slot = &it->second;
    }
    if (!*slot) *slot = std::make_unique<Node>();
    n = slot->get();
  }
  if (!sub->isQueue()) {
    // Sized for one entry at first (the library's first table has 13
    // slots): most subjects have one subscriber.
    if (n->psubs.bucket_count() == 1) n->psubs.reserve(1);
    n->psubs.insert(sub);
    if (n->hasPlist) {
      n->plist.push_back(sub);
    } else if (n->psubs.size() > kPlistMin) {
      n->plist.assign(n->psubs.begin(), n->psubs.end());
      n->hasPlist = true;
    }
  } else {
    n->qsubs[sub->queue].insert(sub);
  }
  ++count_;
  ++inserts_;
  cacheInsert(subject, sub);
  // Moved after the cache is updated, so a caller that sees the new GenID and matches again does
  // not get the earlier cached result.
  genid_.fetch_add(1, std::memory_order_acq_rel);
  return {};
}

// Extends the cached results that the new subscription matches, so they need not be computed
// again. The caller holds mu_ exclusively, which keeps Match and the sweep from changing the cache
// between the lookup and the put.
void Sublist::cacheInsert(std::string_view subject, const SubPtr& sub) {
  if (!cache_) return;
  // A literal subject can affect just the one key equal to it. A wildcard has to be tested against
  // every cached key, which means a walk over all 4096 buckets.
  if (subjectIsLiteral(subject)) {
    if (auto r = cache_->get(subject)) cache_->put(subject, addToResult(r, sub));
    return;
  }
  std::vector<std::pair<std::string, ResultPtr>> hits;
  cache_->forEach([&](const std::string& k, const ResultPtr& r) {
    if (matchLiteral(k, subject)) hits.emplace_back(k, r);
    return true;
  });
  for (auto& [k, r] : hits) cache_->put(k, addToResult(r, sub));
}

// Evicts the affected results instead of rewriting them; the next Match of such a subject reads
// the tree. Needs mu_ held exclusively, as cacheInsert does.
void Sublist::cacheRemove(std::string_view subject) {
  if (!cache_) return;
  if (subjectIsLiteral(subject)) {
    if (cache_->erase(subject)) cacheNum_.fetch_sub(1);
    return;
  }
  std::vector<std::string> hits;
  cache_->forEach([&](const std::string& k, const ResultPtr&) {
    if (matchLiteral(k, subject)) hits.push_back(k);
    return true;
  });
  for (auto& k : hits)
    if (cache_->erase(k)) cacheNum_.fetch_sub(1);
}

base::Error Sublist::Remove(const SubPtr& sub) {
  std::unique_lock lk(mu_);
  return removeLocked(sub);
}

// Takes the lock once for the whole batch. The first failure ends it and earlier removals stand,
// so after an error the caller must not assume the index is as it was.
base::Error Sublist::RemoveBatch(std::span<const SubPtr> subs) {
  std::unique_lock lk(mu_);
  for (auto& s : subs)
    if (auto err = removeLocked(s)) return err;
  return {};
}

// The caller holds mu_ exclusively. The walk down records each step so that emptied nodes can be
// pruned afterwards; the tree, the counters and genid_ stay as they were unless the subscription
// is found.
base::Error Sublist::removeLocked(const SubPtr& sub) {
  const std::string subject = sub->subject;
  Tokens toks(subject);
  struct Step {
    Level* l;
    Node* n;
    std::string_view t;
  };
  std::vector<Step> path;
  path.reserve(toks.span().size());
  Level* l = root_.get();
  Node* n = nullptr;
  bool sawFwc = false;
  for (auto t : toks.span()) {
    if (t.empty() || sawFwc) return ErrInvalidSubject;
    // A missing node leaves `l` null, so a subject that goes on past it ends here. One that stops
    // at the missing node is caught by the check on `n` after the loop.
    if (!l) return ErrNotFound;
    if (isPwc(t)) {
      n = l->pwc.get();
    } else if (isFwc(t)) {
      n = l->fwc.get();
      sawFwc = true;
    } else {
      auto it = l->nodes.find(t);
      n = it == l->nodes.end() ? nullptr : it->second.get();
    }
    path.push_back({l, n, t});
    l = n ? n->next.get() : nullptr;
  }
  if (!n) return ErrNotFound;
  if (!sub->isQueue()) {
    // The set compares pointers, so another Subscription object with the same subject is not
    // found.
    if (n->psubs.erase(sub) == 0) return ErrNotFound;
    // The flat copy still holds the removed entry, and addNodeToResult would go on delivering it.
    if (n->hasPlist) {
      n->plist.clear();
      n->plist.shrink_to_fit();
      n->hasPlist = false;
    }
  } else {
    auto it = n->qsubs.find(sub->queue);
    if (it == n->qsubs.end() || it->second.erase(sub) == 0) return ErrNotFound;
    if (it->second.empty()) n->qsubs.erase(it);
  }
  --count_;
  ++removes_;
  // Goes from the last token upward, because a parent becomes empty only after its child is gone.
  // Removing the lone "a.b" erases "b", which leaves the level under "a" without nodes, and so "a"
  // goes too. Each step's level is owned by a node higher up, so it is still alive when its turn
  // comes.
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    if (!it->n || !it->n->isEmpty()) continue;
    if (isPwc(it->t) && it->l->pwc.get() == it->n)
      it->l->pwc.reset();
    else if (isFwc(it->t) && it->l->fwc.get() == it->n)
      it->l->fwc.reset();
    else
      it->l->nodes.erase(std::string(it->t));
  }
  cacheRemove(subject);
  genid_.fetch_add(1, std::memory_order_acq_rel);
  return {};
}

// Depth-first, each node before the levels below it, with an explicit stack:
// the depth of the tree follows subjects from the network, never the stack.
void Sublist::visit(Level* l, const std::function<void(Node*)>& fn) const {
  if (!l) return;
  std::vector<Node*> stack;
  auto push = [&](Level* lv) {
    size_t mark = stack.size();
    for (auto& [k, n] : lv->nodes) stack.push_back(n.get());
    if (lv->pwc) stack.push_back(lv->pwc.get());
    if (lv->fwc) stack.push_back(lv->fwc.get());
    // The stack hands out the last entry first, so reversing the new part visits the literals,
    // then "*", then ">".
    std::reverse(stack.begin() + static_cast<long>(mark), stack.end());
  };
  push(l);
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    fn(n);
    if (n->next) push(n->next.get());
  }
}

// Searches the whole tree, since no list of a client's subscriptions is kept here. Cache eviction
// waits until the walk is over, and genid_ moves once for the client, or not at all if nothing was
// removed.
void Sublist::RemoveAllForClient(const Client* c) {
  std::unique_lock lk(mu_);
  uint32_t removed = 0;
  std::vector<std::string> subjects;
  visit(root_.get(), [&](Node* n) {
    for (auto it = n->psubs.begin(); it != n->psubs.end();) {
      if ((*it)->client.get() == c) {
        // Copied before the erase, which may drop the last reference to the subscription.
        subjects.push_back((*it)->subject);
        it = n->psubs.erase(it);
        ++removed;
        if (n->hasPlist) {
          n->plist.clear();
          n->hasPlist = false;
        }
      } else {
        ++it;
      }
    }
    for (auto qi = n->qsubs.begin(); qi != n->qsubs.end();) {
      auto& set = qi->second;
      for (auto it = set.begin(); it != set.end();) {
        if ((*it)->client.get() == c) {
          subjects.push_back((*it)->subject);
          it = set.erase(it);
          ++removed;
        } else {
          ++it;
        }
      }
      qi = set.empty() ? n->qsubs.erase(qi) : std::next(qi);
    }
  });
  for (auto& s : subjects) cacheRemove(s);
  count_ -= removed;
  removes_ += removed;
  if (removed) genid_.fetch_add(1, std::memory_order_acq_rel);
}

// Appends a node's subscriptions to `r`, merging queue groups by name across nodes: "foo.x" and
// "foo.*" both in queue "q1" end up as one group of two.
void Sublist::addNodeToResult(const Node* n, SublistResult& r) {
  if (n->hasPlist)
    r.psubs.insert(r.psubs.end(), n->plist.begin(), n->plist.end());
  else
    r.psubs.insert(r.psubs.end(), n->psubs.begin(), n->psubs.end());
  for (auto& [qname, set] : n->qsubs) {
    if (set.empty()) continue;
    std::vector<SubPtr>* g = nullptr;
    for (auto& eg : r.qsubs) {
      if (!eg.empty() && eg.front()->queue == qname) {
        g = &eg;
        break;
      }
    }
    if (!g) {
      r.qsubs.emplace_back();
      g = &r.qsubs.back();
      g->reserve(set.size());
    }
    // A remote member stands once; its weight is read when a member is picked.
    for (auto& s : set) g->push_back(s);
  }
}

// Walks the literal path of the tokens; at every level a "*" branch is
// matched against the rest of the tokens first (a frame on an explicit stack,
// so no input makes this recurse), then the walk goes on.
void Sublist::collect(Level* l, std::span<const std::string_view> toks, SublistResult& r) const {
  struct Frame {
    Level* l;
    size_t i;              // next token
    Node* n = nullptr;     // the node the last token led to
    Level* last = nullptr;  // the level of the last token
  };
  std::vector<Frame> stack;
  stack.push_back({l, 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.i < toks.size()) {
      if (!f.l) {
        stack.pop_back();
        continue;
      }
      Level* cur = f.l;
      size_t i = f.i;
      // Added while a token is still to be consumed, which is why "foo.>" matches "foo.bar" but
      // not "foo": the level below "foo" is not looked at once the tokens end.
      if (cur->fwc) addNodeToResult(cur->fwc.get(), r);
      f.last = cur;
      auto it = cur->nodes.find(toks[i]);
      f.n = it == cur->nodes.end() ? nullptr : it->second.get();
      f.l = f.n ? f.n->next.get() : nullptr;
      f.i = i + 1;
      // If `i` was the final token, the new frame has neither `n` nor `last` and adds nothing; the
      // "*" node itself is added by this frame through `last`. For "foo.bar", the frame at the
      // root pushes the branch for "*.bar", and "foo.*" is picked up when the "foo" frame
      // finishes.
      if (cur->pwc) stack.push_back({cur->pwc->next.get(), i + 1});  // f is not used after this
      continue;
    }
    if (f.n) addNodeToResult(f.n, r);
    if (f.last && f.last->pwc) addNodeToResult(f.last->pwc.get(), r);
    stack.pop_back();
  }
}

// Does not validate the subject: "foo..bar" has an empty middle token, which "*" matches. A cache
// hit returns the stored object itself.
ResultPtr Sublist::Match(std::string_view subject) {
  matches_.fetch_add(1, std::memory_order_relaxed);
  if (cache_ && cacheNum_.load(std::memory_order_relaxed) > 0) {
    if (auto r = cache_->get(subject)) {
      cacheHits_.fetch_add(1, std::memory_order_relaxed);
      return r;
    }
  }
  Tokens toks(subject);
  auto res = std::make_shared<SublistResult>();
  int32_t n = 0;
  ResultPtr out;
  {
    std::shared_lock lk(mu_);
    collect(root_.get(), toks.span(), *res);
    out = res->empty() ? EmptyResult() : ResultPtr(std::move(res));
    if (cache_) {
      // Stored while the shared lock is held. Writers update tree and cache under the exclusive
      // lock, so a result read from the older tree cannot land in the cache after a writer has
      // corrected it.
      cache_->put(subject, out);
      n = cacheNum_.fetch_add(1, std::memory_order_acq_rel) + 1;
    }
  }
  if (cache_ && n > kCacheMax) {
    int32_t expected = 0;
    // Only the caller that turns 0 into 1 starts a sweep, so one runs at a time. It needs mu_
    // exclusively, hence the start after the shared lock is released.
    if (ccSweep_.compare_exchange_strong(expected, 1)) base::Go([this] { sweepCache(); });
  }
  return out;
}

// Trims to one below kCacheSweepTo. From a count of 1025 it gathers 514 keys and stops at 511.
// Keys go in bucket order, regardless of age or use.
void Sublist::sweepCache() {
  {
    std::unique_lock lk(mu_);
    std::vector<std::string> keys;
    int32_t left = cacheNum_.load();
    cache_->forEach([&](const std::string& k, const ResultPtr&) {
      if (left < kCacheSweepTo) return false;
      keys.push_back(k);
      --left;
      return true;
    });
    for (auto& k : keys) {
      if (cacheNum_.load() < kCacheSweepTo) break;
      if (cache_->erase(k)) cacheNum_.fetch_sub(1);
    }
  }
  // Must stay the last access to this object, because the destructor proceeds as soon as it reads
  // 0.
  ccSweep_.store(0, std::memory_order_release);
}

// The tree holds the same object, so it needs no change. Evicting the cached results and moving
// genid_ lets holders of older results notice the update.
void Sublist::UpdateRemoteQSub(const SubPtr& sub) {
  std::unique_lock lk(mu_);
  cacheRemove(sub->subject);
  genid_.fetch_add(1, std::memory_order_acq_rel);
}

uint32_t Sublist::Count() const {
  std::shared_lock lk(mu_);
  return count_;
}

SublistStats Sublist::Stats() const {
  SublistStats st;
  {
    std::shared_lock lk(mu_);
    st.NumSubs = count_;
    st.NumInserts = inserts_;
    st.NumRemoves = removes_;
  }
  // Read outside the lock, so the cache figures may belong to a slightly later moment than the
  // counters above. The negative marker of a disabled cache is reported as 0.
  int32_t cn = cacheNum_.load();
  st.NumCache = cn > 0 ? static_cast<uint32_t>(cn) : 0;
  st.NumMatches = matches_.load();
  if (st.NumMatches) st.CacheHitRate = double(cacheHits_.load()) / double(st.NumMatches);
  if (cache_) {
    cache_->forEach([&](const std::string&, const ResultPtr& r) {
      // A queue group counts as one whatever its size: 3 plain subscriptions and 2 groups give 5.
      uint32_t f = static_cast<uint32_t>(r->psubs.size() + r->qsubs.size());
      ++st.cacheCnt;
      st.totFanout += f;
      if (f > st.MaxFanout) st.MaxFanout = f;
      return true;
    });
    if (st.totFanout > 0) st.AvgFanout = double(st.totFanout) / double(st.cacheCnt);
  }
  return st;
}

void SublistStats::add(const SublistStats& o) {
  NumSubs += o.NumSubs;
  NumCache += o.NumCache;
  NumInserts += o.NumInserts;
  NumRemoves += o.NumRemoves;
  NumMatches += o.NumMatches;
  CacheHitRate += o.CacheHitRate;
  if (o.MaxFanout > MaxFanout) MaxFanout = o.MaxFanout;
  totFanout += o.totFanout;
  cacheCnt += o.cacheCnt;
  // Worked out from the totals, not from the two averages: 10 over 5 entries plus 9 over 1 entry
  // gives 19 / 6, about 3.17.
  if (totFanout > 0) AvgFanout = double(totFanout) / double(cacheCnt);
}

std::string SublistStats::ToJSON() const {
  // The ordered type writes the keys in the order they are set here.
  nlohmann::ordered_json j;
  j["num_subscriptions"] = NumSubs;
  j["num_cache"] = NumCache;
  j["num_inserts"] = NumInserts;
  j["num_removes"] = NumRemoves;
  j["num_matches"] = NumMatches;
  j["cache_hit_rate"] = CacheHitRate;
  j["max_fanout"] = MaxFanout;
  j["avg_fanout"] = AvgFanout;
  return j.dump();
}

void Sublist::All(std::vector<SubPtr>& out) const {
  std::shared_lock lk(mu_);
  visit(root_.get(), [&](Node* n) {
    if (n->hasPlist)
      out.insert(out.end(), n->plist.begin(), n->plist.end());
    else
      out.insert(out.end(), n->psubs.begin(), n->psubs.end());
    for (auto& [q, set] : n->qsubs) out.insert(out.end(), set.begin(), set.end());
  });
}

void Sublist::localSubs(std::vector<SubPtr>& out) const {
  std::vector<SubPtr> all;
  All(all);
  for (auto& s : all) {
    int k = clientKind(s);
    // Shadow subscriptions of stream imports carry `im` and are left out.
    if ((k == CLIENT || k == SYSTEM) && !s->im) out.push_back(s);
  }
}

// ---- subject rules

bool IsValidSubject(std::string_view subject) {
  if (subject.empty() || hasProtocolBreak(subject)) return false;
  bool sfwc = false;
  Tokens toks(subject);
  for (auto t : toks.span()) {
    // Same rule as in Insert: "a.*.>" passes, "a.>.b" does not.
    if (t.empty() || sfwc) return false;
    if (isFwc(t)) sfwc = true;
  }
  return true;
}

// A wildcard character counts only when it is a whole token, so "a*" is literal and "a.*" is not.
bool subjectIsLiteral(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '*' || s[i] == '>') {
      bool startOk = i == 0 || s[i - 1] == '.';
      bool endOk = i + 1 == s.size() || s[i + 1] == '.';
      if (startOk && endOk) return false;
    }
  }
  return true;
}

bool IsValidPublishSubject(std::string_view s) { return IsValidSubject(s) && subjectIsLiteral(s); }

bool IsValidLiteralSubject(std::string_view s) {
  if (hasProtocolBreak(s)) return false;
  Tokens toks(s);
  for (auto t : toks.span())
    if (t.empty() || isPwc(t) || isFwc(t)) return false;
  return true;
}

// Compares character by character without splitting; `li` is the position in `literal`. For "a..b"
// against "a.*.b", the "*" leaves li at the second dot, having skipped an empty token, and then
// ".b" matches the rest.
bool matchLiteral(std::string_view literal, std::string_view subject) {
  size_t li = 0;
  const size_t ll = literal.size();
  for (size_t i = 0; i < subject.size(); ++i) {
    char b = subject[i];
    if (b == '*' && (i == 0 || subject[i - 1] == '.')) {
      if (i + 1 == subject.size()) {
        // A final "*" takes one token, so the rest of the literal must hold no further dot. An
        // empty rest is accepted.
        return literal.find('.', li) == std::string_view::npos;
      }
      if (subject[i + 1] == '.') {
        size_t dot = literal.find('.', li);
        if (dot == std::string_view::npos) return false;
        li = dot;
        continue;
      }
    } else if (b == '>' && (i == 0 || subject[i - 1] == '.') && i + 1 == subject.size()) {
      // The dot before ">" has already been matched, so "a" fails against "a.>" while "a." passes.
      return true;
    }
    if (li >= ll || b != literal[li]) return false;
    ++li;
  }
  return li == ll;
}

// True when `test` covers whatever `tokens` can match. "foo.*" lies within "foo.>", but "foo.>"
// does not lie within "foo.*", since it also matches longer subjects.
bool isSubsetMatch(std::span<const std::string_view> tokens, std::string_view test) {
  Tokens tt(test);
  auto t2s = tt.span();
  for (size_t i = 0; i < t2s.size(); ++i) {
    auto t2 = t2s[i];
    // `test` wants more tokens than there are, which also refuses "foo" against "foo.>".
    if (i >= tokens.size()) return false;
    if (t2.empty()) return false;
    if (isFwc(t2)) return true;
    auto t1 = tokens[i];
    if (t1.empty() || isFwc(t1)) return false;
    if (isPwc(t1)) {
      if (!isPwc(t2)) return false;
      continue;
    }
    if (!isPwc(t2) && t1 != t2) return false;
  }
  // Catches a `test` that ends early, such as "a" against "a.b".
  return tokens.size() == t2s.size();
}

bool subjectIsSubsetMatch(std::string_view subject, std::string_view test) {
  Tokens t(subject);
  return isSubsetMatch(t.span(), test);
}

}  // namespace torvan::broker::server::vuzivo::server
