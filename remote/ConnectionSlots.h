#pragma once
// Who may hold the API's connection slots. Slots are taken before a request is read, so
// without this one peer opening connections and sending nothing locks every script out.
//
// A peer (an IPv4 address, an IPv6 /64, or this machine as a whole) holds at most `perPeer`
// slots; a newcomer from a peer at its limit replaces that peer's oldest connection still
// waiting for its request, so a peer that leaves connections idle loses those, not its next
// request. The last `loopbackReserve`
// slots are kept for this machine, so a local script still gets in while the network floods.
// Plain bookkeeping, no sockets: the server acts on the verdicts.

#include <QHostAddress>
#include <QString>

#include <cstdint>
#include <vector>

namespace kv::remote {

class ConnectionSlots {
 public:
  struct Limits {
    int total = 32;
    int perPeer = 8;
    int loopbackReserve = 4;
  };
  struct Admission {
    bool accepted = false;
    std::uintptr_t evict = 0;  // a connection to close first to make room; 0 for none
  };

  explicit ConnectionSlots(Limits limits) : limits_(limits) {}

  // A connection `id` (never 0) arrives from `peer`. When accepted it holds a slot until
  // release(); the connection named in `evict` has then already lost its slot.
  Admission admit(std::uintptr_t id, const QHostAddress& peer);
  // The connection's request has arrived whole: from now on it is never evicted.
  void requestArrived(std::uintptr_t id);
  void release(std::uintptr_t id);

  int open() const { return static_cast<int>(slots_.size()); }
  int openFrom(const QHostAddress& peer) const;
  const Limits& limits() const { return limits_; }

  // What a peer is counted under: its IPv4 address (mapped into IPv6 or not), its IPv6 /64,
  // or "loopback" for every address of this machine.
  static QString peerKey(const QHostAddress& peer);

 private:
  struct Slot {
    std::uintptr_t id;
    QString peer;
    bool waiting;  // no whole request yet
  };
  // Index of the oldest waiting slot, of `peer` only when given; -1 when none.
  int oldestWaiting(const QString* peer) const;

  Limits limits_;
  std::vector<Slot> slots_;  // in order of arrival
};

}  // namespace kv::remote
