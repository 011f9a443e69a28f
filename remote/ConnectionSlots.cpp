#include "remote/ConnectionSlots.h"

namespace kv::remote {

QString ConnectionSlots::peerKey(const QHostAddress& peer) {
  bool mapped = false;
  const quint32 v4 = peer.toIPv4Address(&mapped);
  // This machine may speak from any of 127.0.0.0/8 (and ::1): one peer, not 16 million.
  if ((mapped && (v4 >> 24) == 127) || (!mapped && peer.isLoopback())) return QStringLiteral("loopback");
  if (mapped) return QHostAddress(v4).toString();
  // One IPv6 host is routinely given a whole /64 and may pick any address in it.
  Q_IPV6ADDR a = peer.toIPv6Address();
  for (int i = 8; i < 16; ++i) a[i] = 0;
  return QHostAddress(a).toString() + QStringLiteral("/64");
}

int ConnectionSlots::oldestWaiting(const QString* peer) const {
  for (size_t i = 0; i < slots_.size(); ++i)
    if (slots_[i].waiting && (!peer || slots_[i].peer == *peer)) return static_cast<int>(i);
  return -1;
}

int ConnectionSlots::openFrom(const QHostAddress& peer) const {
  const QString key = peerKey(peer);
  int n = 0;
  for (const Slot& s : slots_)
    if (s.peer == key) ++n;
  return n;
}

ConnectionSlots::Admission ConnectionSlots::admit(std::uintptr_t id, const QHostAddress& peer) {
  const QString key = peerKey(peer);
  bool mapped = false;
  const quint32 v4 = peer.toIPv4Address(&mapped);
  const bool loopback = mapped ? QHostAddress(v4).isLoopback() : peer.isLoopback();

  int victim = -1;
  if (openFrom(peer) >= limits_.perPeer) {
    victim = oldestWaiting(&key);
    if (victim < 0) return {};  // all of this peer's connections are busy with real requests
  }
  const int limit = loopback ? limits_.total : limits_.total - limits_.loopbackReserve;
  const int after = open() - (victim >= 0 ? 1 : 0);
  if (after >= limit) {
    // Only this machine may push out somebody else's idle connection.
    if (victim >= 0 || !loopback) return {};
    victim = oldestWaiting(nullptr);
    if (victim < 0) return {};
  }
  Admission a;
  a.accepted = true;
  if (victim >= 0) {
    a.evict = slots_[static_cast<size_t>(victim)].id;
    slots_.erase(slots_.begin() + victim);
  }
  slots_.push_back({id, key, true});
  return a;
}

void ConnectionSlots::requestArrived(std::uintptr_t id) {
  for (Slot& s : slots_)
    if (s.id == id) s.waiting = false;
}

void ConnectionSlots::release(std::uintptr_t id) {
  for (size_t i = 0; i < slots_.size(); ++i)
    if (slots_[i].id == id) {
      slots_.erase(slots_.begin() + static_cast<long>(i));
      return;
    }
}

}  // namespace kv::remote
