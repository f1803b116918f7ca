// How much one peer user id may hold at once (connections to a socket, look-ups waiting for
// the directory): a caller without privileges cannot take what every other user needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace z7::ipc {

class PerPeerLimit {
 public:
  explicit PerPeerLimit(size_t limit) : limit_(limit) {}
  PerPeerLimit(const PerPeerLimit&) = delete;
  PerPeerLimit& operator=(const PerPeerLimit&) = delete;

  // One of the peer's places, given back when it goes. The limit outlives its slots.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : limit_(std::exchange(other.limit_, nullptr)), uid_(other.uid_) {}
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        Give();
        limit_ = std::exchange(other.limit_, nullptr);
        uid_ = other.uid_;
      }
      return *this;
    }
    ~Slot() { Give(); }

   private:
    friend class PerPeerLimit;
    Slot(PerPeerLimit* limit, std::uint32_t uid) : limit_(limit), uid_(uid) {}
    void Give() {
      if (limit_ != nullptr) std::exchange(limit_, nullptr)->Release(uid_);
    }
    PerPeerLimit* limit_;
    std::uint32_t uid_;
  };

  // A place for the peer, or none when it holds the limit already.
  std::optional<Slot> TryTake(std::uint32_t uid);
  size_t limit() const { return limit_; }

 private:
  void Release(std::uint32_t uid);

  const size_t limit_;
  std::mutex mu_;
  std::map<std::uint32_t, size_t> held_;
};

}  // namespace z7::ipc
