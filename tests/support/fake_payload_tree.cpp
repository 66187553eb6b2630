/*
 * Keeps a folder tree in one map keyed by full path and serves it through the payload interfaces.
 * Trees made by sub() share that state and differ only in the prefix full() puts before a path, so
 * planted failures and the open counter reach across them. open() hands out a FakeFile with its
 * own copy of the content, which is read chunk by chunk and may wait on the shared counter. The
 * mutex guards the counter alone, so nodes and planted failures must be in place before several
 * threads use the tree.
 */
#include "support/fake_payload_tree.h"

#include <cerrno>
#include <utility>

#include "base/unique_fd.h"

namespace qv6::testing {
namespace {

// The root's key is the empty string, so a path without a slash has the root as its parent: "a/b"
// gives "a", and "a" gives "".
std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Stays outside the unnamed namespace because the friend declaration in the header names
// qv6::testing::FakeFile; a class inside it would be a different one without access to State.
class FakeFile : public PayloadFile {
 public:
  using State = FakePayloadTree::State;

  FakeFile(std::string path, std::string content, unsigned mode, bool failRead, std::shared_ptr<State> state)
      : path_(std::move(path)), content_(std::move(content)), mode_(mode), failRead_(failRead),
        state_(std::move(state)) {}

  [[nodiscard]] PayloadEntryInfo info() const override { return {baseOf(path_), content_.size(), false, mode_}; }

  Result<std::size_t> copyChunkTo(int outFd, std::size_t max) override {
    // Waiting and failing both need a nonzero offset, so the first chunk gets through. With
    // "abcdef" and max 4, the first call writes 4 bytes and the second waits or fails before the
    // last 2.
    if (offset_ > 0) waitIfHeld();
    if (failRead_ && offset_ > 0) return Error::fromErrno(EIO, "read", path_);
    std::size_t n = std::min(max, content_.size() - offset_);
    if (n == 0) return std::size_t{0};
    if (auto err = writeAll(outFd, content_.data() + offset_, n)) return err;
    offset_ += n;
    return n;
  }

 private:
  void waitIfHeld() {
    auto hold = state_->holdRead.find(path_);
    // A file waits at most once, on its second chunk, even if that wait timed out.
    if (hold == state_->holdRead.end() || held_) return;
    held_ = true;
    std::unique_lock lock(state_->mutex);
    // The count includes this file's own open. The result is dropped on purpose: after the
    // timeout, reading goes on as if enough files had been opened.
    state_->opened.wait_for(lock, hold->second.timeout, [&] { return state_->opens >= hold->second.opens; });
  }

  std::string path_;
  std::string content_;
  unsigned mode_;
  bool failRead_;
  std::shared_ptr<State> state_;
  bool held_ = false;
  std::size_t offset_ = 0;
};

// The root must exist from the start, since addDir() stops before it and the lookups treat it like
// any other node.
FakePayloadTree::FakePayloadTree() : state_(std::make_shared<State>()) { state_->nodes[""] = Node{true, {}}; }

FakePayloadTree::FakePayloadTree(std::shared_ptr<State> state, std::string prefix)
    : state_(std::move(state)), prefix_(std::move(prefix)) {}

std::string FakePayloadTree::full(std::string_view path) const {
  std::string p(path);
  // With prefix "a", "." becomes "a" and "b" becomes "a/b"; without a prefix, "." becomes "", the
  // root's key.
  if (p == ".") p.clear();
  if (prefix_.empty()) return p;
  return p.empty() ? prefix_ : prefix_ + "/" + p;
}

void FakePayloadTree::addDir(const std::string& path) {
  const std::string f = full(path);
  if (f.empty()) return;
  // Parents come first, and the recursion ends at the root. A file already stored under a parent's
  // path turns into a folder.
  addDir(parentOf(f));
  state_->nodes[f] = Node{true, {}};
}

void FakePayloadTree::addFile(const std::string& path, const std::string& content, unsigned mode) {
  const std::string f = full(path);
  addDir(parentOf(f));
  state_->nodes[f] = Node{false, content, mode};
}

int FakePayloadTree::opens() const {
  std::lock_guard lock(state_->mutex);
  return state_->opens;
}

Result<std::unique_ptr<PayloadFile>> FakePayloadTree::open(std::string_view path) const {
  const std::string f = full(path);
  {
    // Counting comes before the lookup, so a failed open also counts and can release a held
    // reader.
    std::lock_guard lock(state_->mutex);
    ++state_->opens;
  }
  state_->opened.notify_all();
  auto it = state_->nodes.find(f);
  if (state_->failOpen.count(f) || it == state_->nodes.end()) return Error::fromErrno(ENOENT, "open", f);
  if (it->second.isDir) return Error::fromErrno(EISDIR, "open", f);
  return std::unique_ptr<PayloadFile>(std::make_unique<FakeFile>(f, it->second.content, it->second.mode, state_->failRead.count(f) > 0, state_));
}

Result<std::vector<PayloadEntryInfo>> FakePayloadTree::list(std::string_view path) const {
  const std::string f = full(path);
  auto it = state_->nodes.find(f);
  if (state_->failList.count(f)) return Error::fromErrno(EIO, "readdir", f);
  if (it == state_->nodes.end()) return Error::fromErrno(ENOENT, "open", f);
  if (!it->second.isDir) return Error::fromErrno(ENOTDIR, "readdir", f);
  std::vector<PayloadEntryInfo> entries;  // std::map keeps byte order
  for (const auto& [name, node] : state_->nodes) {
    // Only direct children remain: when listing "a", "a/b" is kept, while "a/b/c" has the parent
    // "a/b" and is passed over.
    if (name.empty() || name == f || parentOf(name) != f) continue;
    // The recorded mode is left out here and in stat(); info() of an opened file carries it.
    entries.push_back({baseOf(name), node.isDir ? 0 : node.content.size(), node.isDir});
  }
  return entries;
}

Result<PayloadEntryInfo> FakePayloadTree::stat(std::string_view path) const {
  const std::string f = full(path);
  auto it = state_->nodes.find(f);
  if (it == state_->nodes.end()) return Error::fromErrno(ENOENT, "stat", f);
  return PayloadEntryInfo{f.empty() ? "." : baseOf(f), it->second.isDir ? 0 : it->second.content.size(),
                          it->second.isDir};
}

Result<std::unique_ptr<PayloadTree>> FakePayloadTree::sub(std::string_view path) const {
  const std::string f = full(path);
  auto it = state_->nodes.find(f);
  if (it == state_->nodes.end() || !it->second.isDir) return Error::fromErrno(ENOENT, "open", f);
  // std::make_unique cannot reach the private constructor, hence the plain new.
  return std::unique_ptr<PayloadTree>(new FakePayloadTree(state_, f));
}

}  // namespace qv6::testing
