// An in-memory payload tree for tests, with failures that can be planted on
// chosen paths.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "archive/payload_tree.h"

namespace qv6::testing {

class FakePayloadTree : public PayloadTree {
 public:
  FakePayloadTree();

  // Adds a file (and its missing parent folders) with the mode the packer
  // recorded for it (0: none).
  void addFile(const std::string& path, const std::string& content, unsigned mode = 0);
  // Adds an empty folder (and its missing parents).
  void addDir(const std::string& path);

  // Opening this file fails with "open <path>: no such file or directory".
  void failOpen(const std::string& path) { state_->failOpen.insert(path); }
  // Reading this file fails after its first chunk with "read <path>: input/output error".
  void failRead(const std::string& path) { state_->failRead.insert(path); }
  // Listing this folder fails with "readdir <path>: input/output error".
  void failList(const std::string& path) { state_->failList.insert(path); }
  // Reading past the first chunk of this file waits until `opens` files have
  // been opened in all (or `timeout` has passed): lets a test make sure that
  // copies running beside it have begun. Safe to use from several threads.
  void holdRead(const std::string& path, int opens, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    state_->holdRead[path] = {opens, timeout};
  }
  // Files opened so far, successfully or not.
  [[nodiscard]] int opens() const;

  [[nodiscard]] Result<std::unique_ptr<PayloadFile>> open(std::string_view path) const override;
  [[nodiscard]] Result<std::vector<PayloadEntryInfo>> list(std::string_view path) const override;
  [[nodiscard]] Result<PayloadEntryInfo> stat(std::string_view path) const override;
  [[nodiscard]] Result<std::unique_ptr<PayloadTree>> sub(std::string_view path) const override;

 private:
  struct Node {
    bool isDir = false;
    std::string content;
    unsigned mode = 0;
  };
  struct Hold {
    int opens = 0;
    std::chrono::milliseconds timeout{};
  };
  struct State {
    std::map<std::string, Node> nodes;  // full paths from the tree's root; "" is the root
    std::set<std::string> failOpen, failRead, failList;
    std::map<std::string, Hold> holdRead;
    std::mutex mutex;  // guards opens
    std::condition_variable opened;
    int opens = 0;
  };
  friend class FakeFile;

  FakePayloadTree(std::shared_ptr<State> state, std::string prefix);
  [[nodiscard]] std::string full(std::string_view path) const;

  std::shared_ptr<State> state_;
  std::string prefix_;
};

}  // namespace qv6::testing
